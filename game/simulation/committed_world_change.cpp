/*
 * Turns committed-change records into readable text. Two switch functions map an object kind and
 * an operation to constant names, and the `format_value` overloads append those names to a
 * `Format_Buffer`. The overload for a whole change builds on the other two, so a renamed kind or
 * operation shows up there as well.
 */
#include "game/simulation/committed_world_change.h"

const char* committed_world_object_kind_name(CommittedWorldObjectKind kind) {
    switch (kind) {
        case CommittedWorldObjectKind::NONE: return "NONE";
        case CommittedWorldObjectKind::BLOCK: return "BLOCK";
        case CommittedWorldObjectKind::ITEM: return "ITEM";
        case CommittedWorldObjectKind::ENTITY: return "ENTITY";
        case CommittedWorldObjectKind::TASK: return "TASK";
        case CommittedWorldObjectKind::TASK_TREE: return "TASK_TREE";
        case CommittedWorldObjectKind::STOCKPILE: return "STOCKPILE";
        case CommittedWorldObjectKind::CRAFT_ORDER: return "CRAFT_ORDER";
        case CommittedWorldObjectKind::PLAYER_CONTRACT: return "PLAYER_CONTRACT";
        case CommittedWorldObjectKind::PLAYER_TIMETABLE: return "PLAYER_TIMETABLE";
        case CommittedWorldObjectKind::EXCHANGE_ASSETS: return "EXCHANGE_ASSETS";
        case CommittedWorldObjectKind::EXCHANGE_BID_ORDER: return "EXCHANGE_BID_ORDER";
        case CommittedWorldObjectKind::EXCHANGE_ASK_ORDER: return "EXCHANGE_ASK_ORDER";
        case CommittedWorldObjectKind::EXCHANGE_TRANSACTION: return "EXCHANGE_TRANSACTION";
        case CommittedWorldObjectKind::ECONOMIC_PRODUCTION: return "ECONOMIC_PRODUCTION";
    }
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a kind added without a name. A value matching no case ends here and still yields a
    // printable string, not null.
    return "UNKNOWN";
}

const char* committed_world_operation_name(CommittedWorldOperation operation) {
    switch (operation) {
        case CommittedWorldOperation::NONE: return "NONE";
        case CommittedWorldOperation::CREATE: return "CREATE";
        case CommittedWorldOperation::UPDATE: return "UPDATE";
        case CommittedWorldOperation::MOVE: return "MOVE";
        case CommittedWorldOperation::DESTROY: return "DESTROY";
    }
    return "UNKNOWN";
}

void format_value(Format_Buffer& out, CommittedWorldObjectKind kind) { out.append(committed_world_object_kind_name(kind)); }

void format_value(Format_Buffer& out, CommittedWorldOperation operation) {
    out.append(committed_world_operation_name(operation));
}

// A BLOCK UPDATE with id 7, revision 3 and scope 0 comes out as {BLOCK UPDATE id=7 revision=3
// scope=0}. The `place` that the creature recorder fills in is not printed, so two changes
// differing only there read the same.
void format_value(Format_Buffer& out, const CommittedWorldChange& change) {
    out.push('{');
    format_value(out, change.kind);
    out.push(' ');
    format_value(out, change.operation);
    out.append(" id=");
    format_unsigned(out, change.id);
    out.append(" revision=");
    format_unsigned(out, change.revision);
    out.append(" scope=");
    format_unsigned(out, change.scope_id);
    out.push('}');
}
