#include "game/chunk/thread_roles.h"

#include "definitions/logger.h"

namespace {

thread_local chunk_group_id running_group = 0;

}  // namespace

void mark_group_thread(chunk_group_id id) { running_group = id; }

chunk_group_id current_group_thread() { return running_group; }

void require_shared_hold(std::string_view what) {
    if (!world_shared_hold_is_held()) fatal_assertion("% outside the shared-state hold", what);
}

void require_off_group_threads(std::string_view what) {
    if (running_group != 0) fatal_assertion("% on the thread of chunk group %", what, running_group);
}
