// The working world in one process: 32 homes claimed on the spiral, the 5 x 5 chunks around each generated
// by the world generator (terrain, trees, ore, bushes, animals) and joined to the eight groups in the order
// a server takes them in, 800 chunks in all, stepped frame after frame by the eight group threads.
//   work:0  animals and bushes only: the world's own work, the floor the working world is measured against.
//   work:1  1 000 fobbles of 32 players, 31 or 32 in each home chunk, with work over their 5 x 5 chunks:
//           trees to cut, bushes to gather, a stockpile in the home chunk that the cut logs are hauled to.
// Reported per frame (1/60 s, four steps): the CPU of the whole process (target in the working world: at
// most 2 ms on 2 cores), the walk searches and the failed ones; over the whole run: of the walks that
// ended, the share that reached their target (target: at least 95 %); each group's CPU against the mean
// (target: no group above 2x), and how the chunks and fobbles lie over the groups; in the working world also
// the failed walks told apart by a plain search over the loaded chunks (failed_pairs, of which
// failed_pairs_with_route had a route; FOBBLES_BENCH_FAILED_WALKS=1 lists them). Run it pinned to two cores, e.g.
//
//   taskset -c 0,1 build/bench/working_world_bench

#include "bench/group_thread_cpu.h"
#include "definitions/logger.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/haul_leaves.h"
#include "game/behaviour/need_leaves.h"
#include "game/navigation/unreachable_walk_targets.h"
#include "game/behaviour/work_leaves.h"
#include "game/chunk/block_occupancy.h"
#include "game/block/resource_blocks.h"
#include "game/chunk/acting_blocks.h"
#include "game/chunk/chunk_claims.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/chunk_group_update.h"
#include "game/simulation/generated_ids.h"
#include "game/chunk/navigation_epoch.h"
#include "game/chunk/terrain.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_tile_chance.h"
#include "game/entity/animal_update.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/behaviour/fobble_update.h"
#include "game/navigation/tile_search.h"
#include "game/player/authoritative_players.h"
#include "game/object/default_objects.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/authoritative_task_constructors.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/stockpile/stockpile_world.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

constexpr s64 HOMES = 32;
constexpr s64 FOBBLES = 1000;
constexpr f64 FRAME = 1.0 / 60.0;
constexpr s64 WARM_UP_FRAMES = 120;
constexpr s64 MEASURED_FRAMES = 2400;  // 40 s of the world
// Work per chunk of a player's square: trees to cut and a bush to gather.
constexpr s64 TREES_PER_CHUNK = 3;
constexpr s64 BUSHES_PER_CHUNK = 1;
constexpr entity_id FIRST_FOBBLE = entity_id(1) << 40;

f64 process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<f64>(now.tv_sec) + static_cast<f64>(now.tv_nsec) * 1e-9;
}

// The 32 home chunks, claimed from the start of the spiral as the claims of 32 new players would be.
std::vector<chunk_key> claim_homes() {
    std::vector<chunk_key> homes;
    for (s64 index = 0; static_cast<s64>(homes.size()) < HOMES; ++index) {
        const chunk_key key = home_claim_candidate(index);
        if (!chunk_home_claim_candidate_valid(key)) continue;
        remember_chunk_claim({key, static_cast<player_id>(homes.size() + 1), index});
        homes.push_back(key);
    }
    return homes;
}

// A chunk generated as a generation worker makes it, then taken in as the server takes a finished chunk
// in: its group chosen, its creatures attached to that group, its acting blocks found, READY.
void generate_and_take_in(chunk_key key) {
    Chunk* chunk = init_chunk(key);
    if (!chunk) std::abort();
    chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
    EntityStorage creatures;
    generate_chunk(chunk, &creatures);
    assign_generated_chunk_block_ids(chunk);
    assign_generated_entity_ids(&creatures);
    chunk->generation_state = ChunkGenerationState::FINALIZING;
    add_chunk_to_a_group_or_make_a_new_one(chunk);
    ChunkGroup* group = chunk->group;
    for_each_type(Entity_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(&creatures), [&](Kind& creature) {
            if (!entity_storage_add(&group->entities, creature)) std::abort();
            register_entity_in_group(creature.entity.id, group);
        });
    });
    reset_entity_storage(&creatures);
    rebuild_acting_blocks(chunk);
    chunk->generation_state = ChunkGenerationState::READY;
    note_chunk_ready_for_navigation();
}

// Free, walkable tiles of the home's 5 x 5 chunks, nearest the home chunk's centre first (a home chunk may
// be mostly water).
std::vector<world_tile> free_tiles_near_centre(chunk_key key) {
    std::vector<world_tile> tiles;
    for (s64 y = -2 * CHUNK_TILES; y < 3 * CHUNK_TILES; ++y)
        for (s64 x = -2 * CHUNK_TILES; x < 3 * CHUNK_TILES; ++x) {
            const world_tile tile(key.x * CHUNK_TILES + x, key.y * CHUNK_TILES + y);
            if (is_traversable(tile)) tiles.push_back(tile);
        }
    const world_tile centre = chunk_tile_to_world_tile(key, vec2l{16, 16});
    std::stable_sort(tiles.begin(), tiles.end(), [&](world_tile a, world_tile b) {
        return std::max(std::abs(a.x - centre.x), std::abs(a.y - centre.y)) <
               std::max(std::abs(b.x - centre.x), std::abs(b.y - centre.y));
    });
    return tiles;
}

// A 4 x 2 rectangle of free tiles in the chunk for a stockpile; false when none is found.
bool stockpile_place(chunk_key key, world_tile* start, world_tile* end) {
    for (s64 y = 20; y < CHUNK_TILES - 2; ++y)
        for (s64 x = 20; x < CHUNK_TILES - 4; ++x) {
            bool free = true;
            for (s64 dy = 0; dy < 2 && free; ++dy)
                for (s64 dx = 0; dx < 4 && free; ++dx)
                    free = can_place_block_at(chunk_tile_to_world_tile(key, vec2l{x + dx, y + dy}));
            if (!free) continue;
            *start = chunk_tile_to_world_tile(key, vec2l{x, y});
            *end = chunk_tile_to_world_tile(key, vec2l{x + 3, y + 1});
            return true;
        }
    return false;
}

struct Generated_World {
    Test_World world;
    std::vector<chunk_key> homes;
    s64 fobbles = 0;
    s64 tasks = 0;

    explicit Generated_World(bool work) {
        world.start();
        register_default_objects();
        init_world_tile_chance();
        init_recipes();
        install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
        reset_resource_block_warnings();
        chunk_group_update_table = {};
        install_block_updates();
        install_animal_updates(&chunk_group_update_table);
        install_fobble_update(&chunk_group_update_table);
        reset_behaviour_tick_table();
        install_walk_and_work_leaves();
        install_haul_leaves();
        install_hunt_and_need_leaves();
        world.clock.rate = 0.0;  // no hunger and no night: the workers only work
        homes = claim_homes();
        for (const chunk_key home : homes)
            for (s64 dy = -2; dy <= 2; ++dy)
                for (s64 dx = -2; dx <= 2; ++dx) generate_and_take_in(chunk_key(home.x + dx, home.y + dy));
        if (work) add_work();
    }
    ~Generated_World() {
        install_chunk_lifecycle_hooks({});
        world.stop();
        chunk_group_update_table = {};
        reset_behaviour_tick_table();
        deinit_authoritative_players();
        reset_authoritative_host();
        reset_home_chunk_claims();
    }

    void add_work() {
        for (std::size_t h = 0; h < homes.size(); ++h) {
            const player_id owner = static_cast<player_id>(h + 1);
            Player* player = Test_World::add_player_with_task_manager(owner);
            const chunk_key home = homes[h];
            world_tile start, end;
            if (stockpile_place(home, &start, &end) && !create_stockpile_in_world(owner, start, end)) std::abort();
            const s64 count = FOBBLES / HOMES + (static_cast<s64>(h) < FOBBLES % HOMES ? 1 : 0);
            const std::vector<world_tile> tiles = free_tiles_near_centre(home);
            for (s64 n = 0; n < count; ++n) {
                const world_tile tile = tiles.at(static_cast<std::size_t>(n * 3));
                ChunkGroup* group = get_chunk_group(tile);
                Fobble fobble{};
                fobble.entity.id = FIRST_FOBBLE + static_cast<entity_id>(fobbles++);
                fobble.entity.owner_id = owner;
                fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
                fobble.entity.health = 100;
                fobble.entity.p = tile_to_world_center(tile);
                if (!entity_storage_add(&group->entities, fobble)) std::abort();
                register_entity_in_group(fobble.entity.id, group);
            }
            for (s64 dy = -2; dy <= 2; ++dy)
                for (s64 dx = -2; dx <= 2; ++dx) {
                    Chunk* chunk = get_chunk(chunk_key(home.x + dx, home.y + dy));
                    s64 trees = 0, bushes = 0;
                    bucket_array_for_each(&kind_array<Tree>(&chunk->blocks), [&](const Tree& tree) {
                        if (trees >= TREES_PER_CHUNK || tree.block.id == 0) return;
                        if (create_authoritative_woodcut_task(player, &tree)) trees += 1;
                    });
                    bucket_array_for_each(&kind_array<Bush>(&chunk->blocks), [&](const Bush& bush) {
                        if (bushes >= BUSHES_PER_CHUNK || bush.block.id == 0 || bush.bushstate != BUSH_STATE::GROWN) return;
                        if (create_authoritative_gather_task(player, &bush)) bushes += 1;
                    });
                    tasks += trees + bushes;
                }
            notify_idle_fobble_of_new_task(player);
        }
    }

    // One frame as the server runs it, with the haul scheduling of the frame.
    void frame() {
        world.frame(FRAME);
        schedule_stockpile_hauling();
    }
};

// Why walks failed, told apart after the run by a plain breadth-first search over the loaded chunks with the
// walk rule (eight steps inside a chunk, the four straight ones across a border): whether any route led from
// the walk's start to its target or a tile beside it, and whether one led to such a tile in the target's own
// group (a worker acts only from there). Read from the "walk path failed" lines, each (start, target) once.
struct Failed_Walk {
    std::string kind;
    world_tile start;
    world_tile target;
    bool operator==(const Failed_Walk&) const = default;
};

// The group threads log through the project logger, not the main thread's capture: in the working mode the
// lines go to this sink, as a server's go to its log ring, and the failed walks' lines are kept.
std::mutex failed_walk_lines_mutex;
std::vector<std::string> failed_walk_lines;

void keep_failed_walk_lines(std::string_view line, u32, bool) {
    if (line.find("walk path failed: ") == std::string_view::npos) return;
    std::lock_guard lock(failed_walk_lines_mutex);
    failed_walk_lines.emplace_back(line);
}

bool parse_tile(std::string_view line, std::string_view key, world_tile* out) {
    const std::size_t at = line.find(key);
    if (at == std::string_view::npos) return false;
    long long x = 0, y = 0;
    if (std::sscanf(std::string(line.substr(at + key.size())).c_str(), "(%lld, %lld)", &x, &y) != 2) return false;
    *out = world_tile(x, y);
    return true;
}

std::vector<Failed_Walk> failed_walks() {
    std::vector<Failed_Walk> out;
    std::lock_guard lock(failed_walk_lines_mutex);
    for (const std::string& line : failed_walk_lines) {
        Failed_Walk walk;
        const std::size_t type = line.find("type=");
        if (type == std::string::npos || !parse_tile(line, "start=", &walk.start) ||
            !parse_tile(line, "logical_target=", &walk.target))
            continue;
        walk.kind = line.substr(type + 5, line.find(' ', type) - type - 5);
        if (std::find(out.begin(), out.end(), walk) == out.end()) out.push_back(walk);
    }
    return out;
}

struct Route_Answer {
    bool any = false;       // to the target or a tile beside it
    bool in_group = false;  // to such a tile in the target's group
};

Route_Answer plain_route(world_tile start, world_tile target) {
    Route_Answer answer;
    if (!is_valid_pathfinding_origin(start)) return answer;
    const ChunkGroup* target_group = get_chunk_group(target);
    const auto goal = [&](world_tile tile) {
        if (std::max(std::abs(tile.x - target.x), std::abs(tile.y - target.y)) > 1) return;
        answer.any = true;
        if (get_chunk_group(tile) == target_group) answer.in_group = true;
    };
    std::unordered_set<world_tile, Vec2l_Hash> seen{start};
    std::deque<world_tile> open{start};
    goal(start);
    while (!open.empty() && !answer.in_group) {
        const world_tile at = open.front();
        open.pop_front();
        const chunk_key here = world_tile_to_chunk_key(at);
        for (s64 dy = -1; dy <= 1; ++dy)
            for (s64 dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0) continue;
                const world_tile next(at.x + dx, at.y + dy);
                if (dx != 0 && dy != 0 && !(world_tile_to_chunk_key(next) == here)) continue;
                if (seen.contains(next) || !is_traversable(next)) continue;
                seen.insert(next);
                open.push_back(next);
                goal(next);
            }
    }
    return answer;
}

// Counters of the failed walks by what the search finds, and with FOBBLES_BENCH_FAILED_WALKS set, the counts
// per task kind and one line per failed walk whose route exists, for turning into a test.
void classify_failed_walks(benchmark::State& state) {
    s64 total = 0, routed = 0, routed_in_group = 0;
    std::map<std::string, std::array<s64, 3>> by_kind;
    const bool print = std::getenv("FOBBLES_BENCH_FAILED_WALKS") != nullptr;
    for (const Failed_Walk& walk : failed_walks()) {
        const Route_Answer answer = plain_route(walk.start, walk.target);
        total += 1;
        routed += answer.any;
        routed_in_group += answer.in_group;
        std::array<s64, 3>& kind = by_kind[walk.kind];
        kind[0] += 1;
        kind[1] += answer.any;
        kind[2] += answer.in_group;
        if (print && answer.any)
            std::fprintf(stderr, "failed walk with a route: %s start=(%lld, %lld) target=(%lld, %lld) in_group=%d\n",
                         walk.kind.c_str(), static_cast<long long>(walk.start.x), static_cast<long long>(walk.start.y),
                         static_cast<long long>(walk.target.x), static_cast<long long>(walk.target.y), answer.in_group);
    }
    state.counters["failed_pairs"] = static_cast<double>(total);
    state.counters["failed_pairs_with_route"] = static_cast<double>(routed);
    state.counters["failed_pairs_with_route_in_group"] = static_cast<double>(routed_in_group);
    if (print)
        for (const auto& [kind, counts] : by_kind)
            std::fprintf(stderr, "failed walks of %s: %lld pairs, %lld with a route, %lld with one in the target's group\n",
                         kind.c_str(), static_cast<long long>(counts[0]), static_cast<long long>(counts[1]),
                         static_cast<long long>(counts[2]));
}

void BM_WorkingWorldFrame(benchmark::State& state) {
    const bool work = state.range(0) != 0;
    Log_Capture quiet;  // the world's own lines are not what is measured
    if (work) {
        failed_walk_lines.clear();
        log_async_sink = keep_failed_walk_lines;
    }
    Generated_World generated(work);
    // The walks are counted from the first frame: a walk across a home's 5 x 5 chunks takes many seconds.
    const WalkCounts walks_before = walk_counts();
    for (s64 f = 0; f < WARM_UP_FRAMES; ++f) generated.frame();

    std::array<f64, CHUNK_GROUP_COUNT> group_cpu_before{};
    for (s64 g = 0; g < CHUNK_GROUP_COUNT; ++g)
        group_cpu_before[g] = group_thread_cpu_seconds(&world_tilemap.chunk_groups[static_cast<std::size_t>(g)]);
    const WalkCounts searches_before = walk_counts();
    const f64 cpu_before = process_cpu_seconds();
    s64 frames = 0;
    for (auto _ : state) {
        for (s64 f = 0; f < MEASURED_FRAMES; ++f) generated.frame();
        frames += MEASURED_FRAMES;
    }
    const f64 cpu = process_cpu_seconds() - cpu_before;
    const WalkCounts walks = walk_counts();

    f64 group_cpu_sum = 0, group_cpu_max = 0;
    s64 chunks_min = 1 << 30, chunks_max = 0, fobbles_min = 1 << 30, fobbles_max = 0;
    for (s64 g = 0; g < CHUNK_GROUP_COUNT; ++g) {
        ChunkGroup& group = world_tilemap.chunk_groups[static_cast<std::size_t>(g)];
        const f64 used = group_thread_cpu_seconds(&group) - group_cpu_before[g];
        group_cpu_sum += used;
        group_cpu_max = std::max(group_cpu_max, used);
        const s64 chunks = static_cast<s64>(group.chunks.size());
        s64 group_fobbles = 0;
        bucket_array_for_each(&kind_array<Fobble>(&group.entities), [&](const Fobble&) { group_fobbles += 1; });
        chunks_min = std::min(chunks_min, chunks);
        chunks_max = std::max(chunks_max, chunks);
        fobbles_min = std::min(fobbles_min, group_fobbles);
        fobbles_max = std::max(fobbles_max, group_fobbles);
        state.counters["g" + std::to_string(g + 1) + "_cpu_share"] = used;  // filled in below as a share
        state.counters["g" + std::to_string(g + 1) + "_fobbles"] = static_cast<double>(group_fobbles);
    }
    for (s64 g = 0; g < CHUNK_GROUP_COUNT; ++g) {
        auto& share = state.counters["g" + std::to_string(g + 1) + "_cpu_share"];
        share = group_cpu_sum > 0 ? share.value / (group_cpu_sum / CHUNK_GROUP_COUNT) : 0;
    }
    const f64 per_frame = 1.0 / static_cast<f64>(std::max<s64>(frames, 1));
    state.counters["cpu_ms_per_frame"] = cpu * 1e3 * per_frame;
    state.counters["group_cpu_max_over_mean"] = group_cpu_sum > 0 ? group_cpu_max / (group_cpu_sum / CHUNK_GROUP_COUNT) : 0;
    state.counters["searches_per_frame"] = static_cast<double>(walks.searches - searches_before.searches) * per_frame;
    state.counters["failed_searches_per_frame"] =
        static_cast<double>(walks.failed_searches - searches_before.failed_searches) * per_frame;
    state.counters["skipped_searches_per_frame"] =
        static_cast<double>(walks.skipped_searches - searches_before.skipped_searches) * per_frame;
    // Of the walks that ended, those that arrived; a walk ends otherwise when it cannot be planned (searched
    // or remembered). Walks still under way at the end count neither way.
    const s64 arrived = walks.arrived - walks_before.arrived;
    const s64 failed = walks.failed_searches - walks_before.failed_searches + walks.skipped_searches -
                       walks_before.skipped_searches;
    // Work that no walk reaches, found out by the seek and passed over instead of walked to and failed.
    state.counters["work_refused_no_route"] = static_cast<double>(walks.unreachable_work - walks_before.unreachable_work);
    state.counters["walks_started"] = static_cast<double>(walks.started - walks_before.started);
    state.counters["walks_arrived"] = static_cast<double>(arrived);
    state.counters["walks_failed"] = static_cast<double>(failed);
    state.counters["walks_reached_share"] =
        arrived + failed > 0 ? static_cast<double>(arrived) / static_cast<double>(arrived + failed) : 0;
    s64 loaded = 0;
    for_each_loaded_chunk([&](Chunk&) { loaded += 1; });
    state.counters["chunks"] = static_cast<double>(loaded);
    state.counters["group_chunks_min"] = static_cast<double>(chunks_min);
    state.counters["group_chunks_max"] = static_cast<double>(chunks_max);
    state.counters["group_fobbles_min"] = static_cast<double>(fobbles_min);
    state.counters["group_fobbles_max"] = static_cast<double>(fobbles_max);
    state.counters["fobbles"] = static_cast<double>(generated.fobbles);
    state.counters["tasks"] = static_cast<double>(generated.tasks);
    if (work) {
        classify_failed_walks(state);
        log_async_sink = nullptr;
    }
}
BENCHMARK(BM_WorkingWorldFrame)->ArgName("work")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
