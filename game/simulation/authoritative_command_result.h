#pragma once

// How the host answers each executed game command: success with the id it created or addressed, or the
// first check that failed.

#include "game/economy/exchange_action_result.h"
#include "game/simulation/player_command.h"

enum class AuthoritativeCommandError : u8 {
    NONE = 0,
    INVALID_COMMAND = 1,
    INVALID_ACTOR = 2,
    INVALID_WORKSHOP_TYPE = 3,
    MISSING_PLAYER = 4,
    MISSING_TASK_MANAGER = 5,
    MISSING_CHUNK = 6,
    CHUNK_NOT_READY = 7,
    POSITION_OCCUPIED = 8,
    BLOCK_SPAWN_FAILED = 9,
    BLOCK_LOOKUP_FAILED = 10,
    BUILD_TASK_CREATION_FAILED = 11,
    HAUL_TASK_CREATION_FAILED = 12,
    INVALID_AREA = 13,
    NO_VALID_TARGETS = 14,
    SOW_TASK_CREATION_FAILED = 15,
    GATHER_TASK_CREATION_FAILED = 16,
    INVALID_RESOURCE_TARGET = 17,
    TARGET_ALREADY_ASSIGNED = 18,
    PERSISTENCE_FAILED = 19,
    MINE_TASK_CREATION_FAILED = 20,
    REAP_TASK_CREATION_FAILED = 21,
    WOODCUT_TASK_CREATION_FAILED = 22,
    HUNT_TASK_CREATION_FAILED = 23,
    STOCKPILE_CREATION_FAILED = 24,
    INVALID_CRAFT_ORDER = 25,
    WORKSHOP_NOT_OWNED = 26,
    CRAFT_ORDER_NOT_FOUND = 27,
    CRAFT_TASK_CREATION_FAILED = 28,  // no command yields it; the value stays reserved
    ENTITY_SPAWN_FAILED = 29,
    INVALID_PLAYER_CONTRACT = 30,
    INVALID_TIMETABLE = 31,
    EXCHANGE_ACTION_REJECTED = 32,
    ROLLBACK_FAILED = 33,  // an undo after a failed step failed in its turn
};
REFLECT_ENUM(AuthoritativeCommandError, NONE, INVALID_COMMAND, INVALID_ACTOR, INVALID_WORKSHOP_TYPE, MISSING_PLAYER,
             MISSING_TASK_MANAGER, MISSING_CHUNK, CHUNK_NOT_READY, POSITION_OCCUPIED, BLOCK_SPAWN_FAILED,
             BLOCK_LOOKUP_FAILED, BUILD_TASK_CREATION_FAILED, HAUL_TASK_CREATION_FAILED, INVALID_AREA,
             NO_VALID_TARGETS, SOW_TASK_CREATION_FAILED, GATHER_TASK_CREATION_FAILED, INVALID_RESOURCE_TARGET,
             TARGET_ALREADY_ASSIGNED, PERSISTENCE_FAILED, MINE_TASK_CREATION_FAILED, REAP_TASK_CREATION_FAILED,
             WOODCUT_TASK_CREATION_FAILED, HUNT_TASK_CREATION_FAILED, STOCKPILE_CREATION_FAILED,
             INVALID_CRAFT_ORDER, WORKSHOP_NOT_OWNED, CRAFT_ORDER_NOT_FOUND, CRAFT_TASK_CREATION_FAILED,
             ENTITY_SPAWN_FAILED, INVALID_PLAYER_CONTRACT, INVALID_TIMETABLE, EXCHANGE_ACTION_REJECTED,
             ROLLBACK_FAILED);
inline void format_value(Format_Buffer& out, AuthoritativeCommandError value) { format_protocol_enum(out, value); }

// The all-zero result (not ok, kind NONE, actor 0, error NONE) is the host's result before any command.
struct AuthoritativeCommandResult {
    bool ok = false;
    PlayerCommandKind kind = PlayerCommandKind::NONE;  // of the command answered
    player_id actor = 0;                               // of the command answered
    u64 value = 0;  // the id the command created or addressed; 0 on most failures
    u64 count = 0;  // objects the command produced; 0 on failure
    EXCHANGE_ACTION_RESULT exchange_result = EXCHANGE_ACTION_RESULT::OK;  // exchange commands only
    AuthoritativeCommandError error = AuthoritativeCommandError::NONE;     // NONE when ok
    bool operator==(const AuthoritativeCommandResult&) const = default;
};

// The builders take kind and actor from the queued command.
AuthoritativeCommandResult make_command_failure_result(const QueuedPlayerCommand& queued,
                                                       AuthoritativeCommandError error);
AuthoritativeCommandResult make_command_success_result(const QueuedPlayerCommand& queued, u64 value, u64 count);
// Value the contract id either way; count 1 and no error when ok, else count 0 and INVALID_PLAYER_CONTRACT.
AuthoritativeCommandResult make_player_contract_command_result(const QueuedPlayerCommand& queued, bool ok,
                                                               player_contract_id contract);
// Ok exactly for OK and TASK_CREATED; value the exchange's block id either way; the action result is kept so
// that the reply can name the reason of a refusal (EXCHANGE_ACTION_REJECTED).
AuthoritativeCommandResult make_exchange_command_result(const QueuedPlayerCommand& queued, block_id exchange,
                                                        EXCHANGE_ACTION_RESULT action);
