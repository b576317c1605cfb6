#include "game/simulation/authoritative_host.h"

#include "definitions/logger.h"
#include "game/chunk/tilemap.h"
#include "game/simulation/player_creature_limit.h"
#include "game/task/exchange_task_reach.h"
#include "game/task/task_manager.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_area_commands.h"
#include "game/simulation/authoritative_construction.h"
#include "game/simulation/authoritative_contract_command.h"
#include "game/simulation/authoritative_craft_orders.h"
#include "game/simulation/authoritative_exchange_command.h"
#include "game/simulation/authoritative_spawn_entity.h"
#include "game/simulation/authoritative_stockpile_command.h"
#include "game/simulation/authoritative_target_commands.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/simulation/player_timetable.h"
#include "game/world_runtime/world_runtime_binding.h"

#include <optional>

AuthoritativeHost authoritative_host;

Committed_World_Change_Consumer committed_world_change_consumer = nullptr;
Command_Result_Consumer authoritative_command_result_consumer = nullptr;
Timetable_Persist_Port authoritative_timetable_persist_port = nullptr;

namespace {

// A new timetable takes effect in the same command: the player's fobbles are brought to the hour's activity
// at once, not at the next frame's pass. A refused write keeps the change in memory (the write was queued
// for a retry) and says so to the actor.
AuthoritativeCommandResult execute_set_player_timetable(const QueuedPlayerCommand& queued) {
    if (queued.actor == 0) return make_command_failure_result(queued, AuthoritativeCommandError::INVALID_ACTOR);
    Player* player = get_player(queued.actor);
    if (!player) return make_command_failure_result(queued, AuthoritativeCommandError::MISSING_PLAYER);
    const PlayerTimetable& timetable = queued.command.set_player_timetable.timetable;
    if (!player_timetable_valid(timetable))
        return make_command_failure_result(queued, AuthoritativeCommandError::INVALID_TIMETABLE);
    player->timetable = timetable;
    player->timetable_revision += 1;
    if (player->timetable_revision == 0) player->timetable_revision = 1;
    if (!record_player_timetable_committed_change(player))
        fatal_assertion("player timetable publication failed player=%", player->id);
    reconcile_player_timetable(player, world_clock_seconds());
    const bool stored = authoritative_timetable_persist_port ? authoritative_timetable_persist_port(player) : true;
    if (!stored) return make_command_failure_result(queued, AuthoritativeCommandError::PERSISTENCE_FAILED);
    return make_command_success_result(queued, player->id, 1);
}

}  // namespace

bool enqueue_authoritative_game_command(player_id actor, const PlayerCommand& command) {
    if (command.kind == PlayerCommandKind::NONE) return false;
    QueuedPlayerCommand& queued = authoritative_host.pending_commands.emplace_back();
    queued.actor = actor;
    queued.command = command;
    return true;
}

s64 drain_authoritative_game_commands() {
    std::vector<QueuedPlayerCommand>& queue = authoritative_host.pending_commands;
    const s64 queued_at_start = static_cast<s64>(queue.size());
    // Nothing but the spawns of this drain changes what a player owns meanwhile (the groups are parked).
    const Player_Creature_Counts creature_counts;
    const Fobble_Reach_Memo fobble_reach;
    // The commands' wake-ups run once, after the last command: a frame of many selections costs each woken
    // fobble one seek, not one per selection.
    std::optional<Gathered_Wakeups> wakeups(std::in_place);
    for (std::size_t index = 0; index < queue.size(); ++index) {
        // A copy: a command that queues another may move the queue's storage while it runs.
        const QueuedPlayerCommand queued = queue[index];
        authoritative_host.last_result = execute_authoritative_game_command(queued);
        // A refusal is not logged here: the consumer answers or logs what the actor's kind calls for.
        if (authoritative_command_result_consumer)
            authoritative_command_result_consumer(queued, authoritative_host.last_result);
    }
    // The storage stays for the next frame's requests: a command record is several kilobytes, and taking
    // it from the allocator anew for every request (and giving it back every frame) cost more than all
    // the rest of reading and queueing one.
    queue.clear();
    wakeups.reset();
    return queued_at_start;
}

AuthoritativeCommandResult execute_authoritative_game_command(const QueuedPlayerCommand& queued) {
    switch (queued.command.kind) {
    case PlayerCommandKind::SET_PLAYER_TIMETABLE: return execute_set_player_timetable(queued);
    case PlayerCommandKind::SPAWN_BED: return execute_authoritative_place_bed(queued);
    case PlayerCommandKind::SPAWN_WORKSHOP: return execute_authoritative_place_workshop(queued);
    case PlayerCommandKind::SPAWN_WALL: return execute_authoritative_place_wall(queued);
    case PlayerCommandKind::SPAWN_EXCHANGE: return execute_authoritative_place_exchange(queued);
    case PlayerCommandKind::SPAWN_WHEATS: return execute_authoritative_sow_wheat_area(queued);
    case PlayerCommandKind::GATHER: return execute_authoritative_gather_berry_area(queued);
    case PlayerCommandKind::SELECT_ORE: return execute_authoritative_mine_ore_target(queued);
    case PlayerCommandKind::REAP_WHEATS: return execute_authoritative_reap_wheat_area(queued);
    case PlayerCommandKind::SELECT_TREE: return execute_authoritative_cut_tree_target(queued);
    case PlayerCommandKind::SELECT_HUNT_TARGET: return execute_authoritative_hunt_target(queued);
    case PlayerCommandKind::SPAWN_STOCKPILE: return execute_authoritative_create_stockpile(queued);
    case PlayerCommandKind::CRAFT_ORDER: return execute_authoritative_add_craft_order(queued);
    case PlayerCommandKind::REMOVE_CRAFT_ORDER: return execute_authoritative_cancel_craft_order(queued);
    case PlayerCommandKind::SPAWN_ENTITY: return execute_authoritative_spawn_entity(queued);
    case PlayerCommandKind::PROPOSE_PLAYER_CONTRACT:
    case PlayerCommandKind::ACCEPT_PLAYER_CONTRACT:
    case PlayerCommandKind::REJECT_PLAYER_CONTRACT:
    case PlayerCommandKind::BREAK_PLAYER_CONTRACT: return execute_authoritative_player_contract_command(queued);
    case PlayerCommandKind::EXCHANGE_DEPOSIT:
    case PlayerCommandKind::EXCHANGE_WITHDRAW:
    case PlayerCommandKind::BID_ORDER:
    case PlayerCommandKind::ASK_ORDER:
    case PlayerCommandKind::CANCEL_ORDER: return execute_authoritative_exchange_command(queued);
    // The other kinds are answered as a kind without an executor until theirs exists.
    default: return make_command_failure_result(queued, AuthoritativeCommandError::INVALID_COMMAND);
    }
}

s64 commit_authoritative_world_changes() {
    CommittedChangeJournal* host = &authoritative_host.committed_changes;
    for (ChunkGroup& group : world_tilemap.chunk_groups) {
        merge_committed_change_journal(host, &group.committed_changes);
        clear_committed_change_journal(&group.committed_changes);
    }
    s64 handed = 0;
    if (!host->changes.empty() && committed_world_change_consumer) {
        handed = static_cast<s64>(host->changes.size());
        committed_world_change_consumer(*host);
    }
    clear_committed_change_journal(host);
    return handed;
}

void reset_authoritative_host() {
    std::vector<QueuedPlayerCommand>().swap(authoritative_host.pending_commands);
    reset_committed_change_journal(&authoritative_host.committed_changes);
    authoritative_host.last_result = {};
    for (ChunkGroup& group : world_tilemap.chunk_groups) {
        reset_committed_change_journal(&group.committed_changes);
        EconomicEventList().swap(group.economic_events.events);
    }
}
