// GATHER over a whole chunk of 1 024 ripe bushes, with no other gather task in the world and beside 10 000
// active gather tasks of eight other players on other bushes. The duplicate test gathers every player's
// covered bushes once per command instead of scanning all gather tasks per tile, so the second case should
// cost at most twice the first (compare the two times per command in one run).

#include "definitions/context.h"
#include "game/object/records/block_kinds.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk.h"
#include "game/chunk/tilemap.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

constexpr player_id ACTOR = 1;
constexpr player_id OTHERS = 8;

void add_player(player_id id) {
    Player player;
    init_player_defaults(&player);
    player.id = id;
    player.task_manager = new TaskManager;
    init_task_manager(player.task_manager);
    authoritative_players[id] = player;
}

void BM_GatherWholeChunk(benchmark::State& state) {
    const s64 other_tasks = state.range(0);
    // The tasks' create lines are formatted as in the server, and then dropped.
    ::context().logger = [](Context&, std::string_view, void*, const Log_Info&) {};
    Test_World world;
    world.start();
    Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
    for (s64 y = 0; y < 32; ++y) {
        for (s64 x = 0; x < 32; ++x) {
            Bush bush{};
            bush.block.id = static_cast<block_id>(1 + y * 32 + x);
            bush.block.pos = {x, y};
            bush.bushstate = BUSH_STATE::GROWN;
            if (!insert_block_into_world_storage(chunk, bush)) std::abort();
        }
    }
    world.block_ids.raise_past(2000);
    for (player_id id = 1; id <= 1 + OTHERS; ++id) add_player(id);
    for (s64 n = 0; n < other_tasks; ++n) {
        const player_id owner = 2 + static_cast<player_id>(n % OTHERS);
        TaskManager* manager = get_player(owner)->task_manager;
        GatherTask gather{};
        init_task_header(&gather.task, manager, owner, 0);
        gather.bushid = static_cast<block_id>(100000 + n);
        if (!task_add_root(manager, gather)) std::abort();
    }
    reset_authoritative_host();
    const QueuedPlayerCommand queued{ACTOR, make_gather_command({0, 0}, {31, 31})};
    TaskManager* actor = get_player(ACTOR)->task_manager;

    for (auto _ : state) {
        const AuthoritativeCommandResult result = execute_authoritative_game_command(queued);
        if (result.count != 1024) state.SkipWithError("not every bush got its task");
        benchmark::DoNotOptimize(result);
        state.PauseTiming();
        reset_task_storage(actor->tasks);
        actor->taskqueue.clear();
        reset_authoritative_host();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1024);
    deinit_authoritative_players();
    world.stop();
}
BENCHMARK(BM_GatherWholeChunk)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
