#include "definitions/context.h"

Context& context() {
    thread_local Context ctx;
    return ctx;
}

Context_Handover context_handover() {
    Context& ctx = context();
    return {ctx.logger, ctx.logger_data};
}

void adopt_context(const Context_Handover& handover) {
    Context& ctx = context();
    ctx.logger = handover.logger;
    ctx.logger_data = handover.logger_data;
    ctx.log_level = NORMAL;
}

void end_thread_work_unit() {
    context().temporary_storage.reset();
}
