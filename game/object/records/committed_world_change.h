#pragma once

// One published change of authoritative state: which object changed, what happened to it and the object's
// revision after the change. Game code never tells the replication, persistence or market consumers
// directly what it changed; it records a change like this into a journal right after changing the object.

#include "definitions/format.h"
#include "definitions/types.h"
#include "engine/reflect/reflect_enum.h"

#include <string_view>

enum class CommittedWorldObjectKind : u8 {
    NONE = 0,
    BLOCK = 1,
    ITEM = 2,
    ENTITY = 3,
    TASK = 4,
    TASK_TREE = 5,
    STOCKPILE = 6,
    CRAFT_ORDER = 7,
    PLAYER_CONTRACT = 8,
    PLAYER_TIMETABLE = 9,
    EXCHANGE_ASSETS = 10,
    EXCHANGE_BID_ORDER = 11,
    EXCHANGE_ASK_ORDER = 12,
    EXCHANGE_TRANSACTION = 13,
    ECONOMIC_PRODUCTION = 14,
};
REFLECT_ENUM(CommittedWorldObjectKind, NONE, BLOCK, ITEM, ENTITY, TASK, TASK_TREE, STOCKPILE, CRAFT_ORDER,
             PLAYER_CONTRACT, PLAYER_TIMETABLE, EXCHANGE_ASSETS, EXCHANGE_BID_ORDER, EXCHANGE_ASK_ORDER,
             EXCHANGE_TRANSACTION, ECONOMIC_PRODUCTION);

// Ordered by strength where two changes of one object meet in a frame: DESTROY wins over CREATE, CREATE
// over MOVE, MOVE over UPDATE (see merge_committed_world_operation).
enum class CommittedWorldOperation : u8 {
    NONE = 0,
    CREATE = 1,
    UPDATE = 2,
    MOVE = 3,
    DESTROY = 4,
};
REFLECT_ENUM(CommittedWorldOperation, NONE, CREATE, UPDATE, MOVE, DESTROY);

// The identity of an entry is (kind, id, scope_id); operation and revision are its payload. `scope_id`
// names the object that holds this one where the id alone is not unique: the workshop's block id for a
// craft order, the exchange's block id for the four exchange kinds, the producing chunk group's id for a
// production event, and 0 for every other kind.
struct CommittedWorldChange {
    // The two hints sit beside the kind and the operation, in the padding before the id, so that an entry
    // takes 32 bytes: a frame's journals are copied and merged entry by entry, and at a full world that
    // copy is bound by memory. The constructor keeps the order in which an entry is read: what changed,
    // how, which object, its revision, its scope, then the hints.
    CommittedWorldObjectKind kind = CommittedWorldObjectKind::NONE;
    CommittedWorldOperation operation = CommittedWorldOperation::NONE;
    // The change altered only values that drift with every step: a creature's motion and walk target, an
    // animal's meal timer, a crop's growth. A consumer that keeps the object's row may let such a change
    // wait for the row's next write. False whenever the recorder cannot tell, and false once any other
    // change of the object in the frame meets it. A hint, no part of what changed.
    bool continuous_only = false;
    // For a creature: its group and its storage handle when it was recorded (`entity_place`), so that the
    // frame's consumers reach it without looking its id up; 0 when not known. A hint checked on use and no
    // part of what changed.
    u32 place = 0;
    u64 id = 0;
    u64 revision = 0;  // never 0 inside a journal
    u64 scope_id = 0;

    CommittedWorldChange() = default;
    CommittedWorldChange(CommittedWorldObjectKind kind, CommittedWorldOperation operation, u64 id, u64 revision,
                         u64 scope_id = 0, u32 place = 0, bool continuous_only = false)
        : kind(kind), operation(operation), continuous_only(continuous_only), place(place), id(id), revision(revision),
          scope_id(scope_id) {}

    bool operator==(const CommittedWorldChange& other) const {
        return kind == other.kind && operation == other.operation && id == other.id && revision == other.revision &&
               scope_id == other.scope_id;
    }
};
static_assert(sizeof(CommittedWorldChange) == 32);

// The value's name; "UNKNOWN" for a value outside the enumeration.
std::string_view committed_world_object_kind_name(CommittedWorldObjectKind kind);
std::string_view committed_world_operation_name(CommittedWorldOperation operation);
void format_value(Format_Buffer& out, CommittedWorldObjectKind kind);
void format_value(Format_Buffer& out, CommittedWorldOperation operation);
// "{ITEM CREATE id=7 revision=1 scope=0}"
void format_value(Format_Buffer& out, const CommittedWorldChange& change);
