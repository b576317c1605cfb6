/*
 * Works out whether any live fobble of a player has a route by chunk to a tile, and uses the
 * answer to cancel queued exchange tasks that nobody can carry out. Ids to check are gathered
 * under a mutex from any thread; one later call takes the whole list and judges each id against
 * the world as it then stands. Answers about reach may be kept for as long as a guard object
 * lives.
 */
#include "game/task/exchange_task_reach.h"

#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/tilemap.h"
#include "game/object/records/fobble.h"
#include "game/navigation/chunk_components.h"
#include "game/object/entity_storage.h"
#include "game/object/type_info.h"
#include "game/task/task_cancel.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_lookup.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// These two have no lock of their own; `player_fobbles_reach` checks that it is not on a group
// thread before it touches them.
bool memo_kept = false;
std::map<std::pair<player_id, std::pair<s64, s64>>, bool> kept_answers;

std::mutex asked_mutex;
std::vector<task_id> asked;

bool walk_fobbles_reach(player_id owner, chunk_key target) {
    // Five fobbles standing in two chunks cost at most two route searches.
    std::vector<chunk_key> tried;
    bool reached = false;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        bucket_array_for_each(&kind_array<Fobble>(&group->entities), [&](Fobble& fobble) {
            // The return leaves only this callback, so after a success the group's other fobbles
            // are still visited but skipped by the `reached` test.
            if (reached || fobble.entity.owner_id != owner || entity_is_destroyed(fobble.entity)) return;
            const chunk_key from = world_tile_to_chunk_key(world_to_tile(fobble.entity.p));
            // Fobbles of one chunk share their answer: the route is by chunk.
            if (std::find(tried.begin(), tried.end(), from) != tried.end()) return;
            tried.push_back(from);
            reached = chunks_joined(from, target);
        });
        if (reached) return true;
    }
    return reached;
}

bool is_exchange_task(const Task* task) {
    return task->task_type == type_of<ExchangeDepositTask>() || task->task_type == type_of<ExchangeWithdrawTask>();
}

block_id exchange_of(Task* task) {
    if (task->task_type == type_of<ExchangeDepositTask>()) return task_as<ExchangeDepositTask>(task)->exchangeid;
    return task_as<ExchangeWithdrawTask>(task)->exchangeid;
}

}  // namespace

bool player_fobbles_reach(player_id owner, world_tile tile) {
    require_off_group_threads("the reach of a player's fobbles");
    const chunk_key target = world_tile_to_chunk_key(tile);
    if (!memo_kept) return walk_fobbles_reach(owner, target);
    const auto key = std::make_pair(owner, std::make_pair(target.x, target.y));
    // The false stored here is a placeholder; `added` tells a new key from a kept "no", so a
    // negative answer is not searched for again.
    auto [at, added] = kept_answers.try_emplace(key, false);
    if (added) at->second = walk_fobbles_reach(owner, target);
    return at->second;
}

Fobble_Reach_Memo::Fobble_Reach_Memo() {
    memo_kept = true;
    kept_answers.clear();
}

Fobble_Reach_Memo::~Fobble_Reach_Memo() {
    memo_kept = false;
    kept_answers.clear();
}

void request_exchange_task_reach_check(task_id id) {
    std::lock_guard lock(asked_mutex);
    // Several fobbles may report the same task; its id is listed once.
    if (std::find(asked.begin(), asked.end(), id) == asked.end()) asked.push_back(id);
}

s64 cancel_unreachable_exchange_tasks() {
    require_off_group_threads("the end of unreachable exchange tasks");
    std::vector<task_id> checking;
    {
        std::lock_guard lock(asked_mutex);
        // Swapping keeps the lock short: ids asked for during the loop below land in the emptied
        // list and wait for the next call.
        checking.swap(asked);
    }
    s64 cancelled = 0;
    const Fobble_Reach_Memo memo;
    for (task_id id : checking) {
        Task* task = get_task(id);
        if (!task || !is_exchange_task(task) || task->state != TASK_STATE::QUEUED) continue;
        // An exchange in a chunk not loaded now cannot be told from one that is gone; either may be
        // reached later (or the task fails at the exchange), so only a standing one is judged.
        if (!get_block_from_chunk(task->location, exchange_of(task))) continue;
        if (player_fobbles_reach(task->owner_id, task->location)) continue;
        task_cancel(task, "exchange unreachable", 0);
        cancelled += 1;
    }
    return cancelled;
}
