// A felled tree's logs announced in a world of three players at work, each with a busy fobble, a queue of 20
// wood cuts and a build-site haul waiting for logs (woken by every announcement), among 3 accounts in all
// and among 20 003: the accounts that never had a task are to cost the announcement nothing. Both sizes run
// in one run; the larger reports its time per announcement as a multiple of the smaller's
// (`x_of_3_accounts`, target: close to 1).
//
// WholeWalkAnchor: the same announcement when a storage that no player holds keeps a haul, which sends it
// down the walk over every account, as every announcement went before: the cost the accounts had.

#include "bench/bench_world.h"
#include "definitions/context.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>

namespace {

constexpr s64 WORKING_PLAYERS = 3;
constexpr s64 ROOTS = 20;

struct Announcement_World {
    Test_World world;
    TaskManager outsider{};
    bool with_outsider = false;

    Announcement_World(s64 accounts, bool outsider_haul) : with_outsider(outsider_haul) {
        ::context().logger = [](Context&, std::string_view, void*, const Log_Info&) {};
        world.start();
        ChunkGroup* group = add_grass_groups(1, 2)[0];
        for (player_id owner = 1; owner <= WORKING_PLAYERS; ++owner) {
            TaskManager* manager = Test_World::add_player_with_task_manager(owner)->task_manager;
            Fobble* fobble = add_bench_fobble(group, static_cast<s64>(owner), owner);
            fobble->assigned = true;
            fobble->taskid = 1;
            for (s64 n = 0; n < ROOTS; ++n) {
                WoodCutTask cut{};
                init_task_header(&cut.task, manager, owner, 0);
                cut.task.location = {n % 32, 5};
                if (!task_add_root(manager, cut)) std::abort();
            }
            if (!add_build_task(manager, {static_cast<s64>(owner), 9}, static_cast<block_id>(1000 + owner), owner, true))
                std::abort();
        }
        for (s64 n = WORKING_PLAYERS; n < accounts; ++n)
            Test_World::add_player_with_task_manager(static_cast<player_id>(100000 + n));
        if (with_outsider) {
            init_task_manager(&outsider);
            CraftTask craft{};
            init_task_header(&craft.task, &outsider, 999999999, 0);
            const task_id root = task_add_root(&outsider, craft)->task.id;
            CraftHaulTask haul{};
            init_task_header(&haul.task, &outsider, 999999999, root);
            haul.item_type = type_of<Flour>();
            if (!task_add_child(&outsider, root, haul)) std::abort();
        }
    }
    ~Announcement_World() {
        if (with_outsider) deinit_task_manager(&outsider);
        deinit_authoritative_players();
        world.stop();
    }
};

// The time per announcement of each run, by its kind and its accounts.
std::map<std::pair<bool, s64>, double> ns_per_announcement;

void announce(benchmark::State& state, bool walk) {
    const s64 accounts = state.range(0);
    Announcement_World world(accounts, walk);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) notify_idle_fobbles_of_available_item(type_of<Log>());
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                      static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    ns_per_announcement[{walk, accounts}] = ns;
    state.counters["ns_per_announcement"] = ns;
    state.counters["accounts"] = static_cast<double>(accounts);
    if (auto few = ns_per_announcement.find({walk, WORKING_PLAYERS}); few != ns_per_announcement.end() && few->second > 0)
        state.counters["x_of_3_accounts"] = ns / few->second;
}

void BM_LogsAnnouncedAmongAccounts(benchmark::State& state) { announce(state, false); }
void BM_LogsAnnouncedAmongAccountsWholeWalkAnchor(benchmark::State& state) { announce(state, true); }
BENCHMARK(BM_LogsAnnouncedAmongAccounts)->Arg(WORKING_PLAYERS)->Arg(20003)->ArgName("accounts");
BENCHMARK(BM_LogsAnnouncedAmongAccountsWholeWalkAnchor)->Arg(WORKING_PLAYERS)->Arg(20003)->ArgName("accounts");

}  // namespace
