// The eight chunk-group threads on hand-built worlds: the fixed-step arithmetic, the order of one step,
// the choice of a group for a new chunk, the per-frame invariants, shutdown and a second start, and the
// shared-state hold between groups.

#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/animals.h"
#include "game/object/records/fobble.h"
#include "definitions/context.h"
#include "definitions/logger.h"
#include "game/object/records/item.h"
#include "game/item/item_spawn.h"
#include "game/object/kind_codes.h"
#include "game/item/item_store.h"
#include "game/simulation/authoritative_host.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Chunk_Groups : testing::Test {
    Test_World world;

    void SetUp() override {
        world.start();
        chunk_group_update_table = {};
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        reset_authoritative_host();
    }

    static Chunk* grouped_chunk(chunk_key key) { return Test_World::grass_chunk_in_a_group(key); }

    f64 step_seconds() const { return static_cast<f64>(world.fixed_step) * world.time_scale; }
};

// Steps counted per group through a block update: each group's chunk holds one tree whose id is the
// group's id.
std::array<std::atomic<s64>, CHUNK_GROUP_COUNT + 1> steps_of_group;
std::array<std::atomic<f32>, CHUNK_GROUP_COUNT + 1> last_dt_of_group;

void count_step(Block* tree, f32 dt) {
    steps_of_group[tree->id] += 1;
    last_dt_of_group[tree->id] = dt;
}

TEST_F(Chunk_Groups, AGroupRunsTheStepsItsAccumulatorAllowsAndCarriesTheRest) {
    chunk_group_update_table.blocks[static_cast<std::size_t>(BLOCK_TYPE::TREE) - 1] = count_step;
    Chunk* chunk = grouped_chunk(chunk_key(0, 0));
    ChunkGroup* group = chunk->group;
    kind_storage_add(&chunk->blocks, Tree{.block = {.block_type = type_of<Tree>(), .id = group->id, .pos = world_tile(1, 1)}});

    const f64 s = step_seconds();
    const struct {
        const char* what;
        f64 time_scale;
        std::vector<f64> frames;  // the last frame's steps are counted
        s64 steps;
    } cases[] = {
        {"exactly S owes S and does not step", 1.0, {s}, 0},
        {"any further step after S steps", 1.0, {s, 1e-9}, 1},
        {"2S steps once", 1.0, {2 * s}, 1},
        {"a clamped frame from empty", 1.0, {0.25}, 59},
        {"a clamped frame with S owed", 1.0, {s, 0.25}, 60},
        {"a doubled time scale doubles S", 2.0, {0.25}, 29},
    };
    for (const auto& c : cases) {
        world.time_scale = c.time_scale;
        const f64 step = static_cast<f64>(world.fixed_step) * c.time_scale;
        group->accumulator = 0;
        group->gt = 0;
        for (f64 frame : c.frames) {
            steps_of_group[group->id] = 0;
            run_chunk_groups(frame);
        }
        EXPECT_EQ(steps_of_group[group->id].load(), c.steps) << c.what;
        if (c.steps > 0) {
            EXPECT_EQ(last_dt_of_group[group->id].load(), world.fixed_step * static_cast<f32>(c.time_scale)) << c.what;
        }
        EXPECT_GT(group->accumulator, 0.0) << c.what;
        EXPECT_LE(group->accumulator, step) << c.what;
        f64 total = 0;
        for (f64 frame : c.frames) total += frame;
        EXPECT_NEAR(group->gt + group->accumulator, total, 1e-12) << c.what;
    }
    EXPECT_EQ(world.fixed_step * 1.0f, 1.0f / 240.0f);
    EXPECT_EQ(s, 0.004166666883975267);
}

// What the group thread's temporary storage held when each step began, over one frame.
std::vector<std::size_t> temporary_bytes_at_step;

void use_temporary_storage(Block*, f32) {
    Arena& storage = context().temporary_storage;
    temporary_bytes_at_step.push_back(storage.used());
    std::memset(storage.allocate(1000), 0x5a, 1000);
}

// Steps draw on their thread's temporary storage; what one frame drew is gone when the next frame steps,
// however much more than the 16384-byte block it was.
TEST_F(Chunk_Groups, AGroupsTemporaryStorageIsEmptyAgainAtEveryFrame) {
    chunk_group_update_table.blocks[static_cast<std::size_t>(BLOCK_TYPE::TREE) - 1] = use_temporary_storage;
    Chunk* chunk = grouped_chunk(chunk_key(0, 0));
    kind_storage_add(&chunk->blocks, Tree{.block = {.block_type = type_of<Tree>(), .id = 1, .pos = world_tile(1, 1)}});
    for (int frame = 0; frame < 3; ++frame) {
        temporary_bytes_at_step.clear();
        run_chunk_groups(0.1);
        const std::size_t steps = temporary_bytes_at_step.size();
        ASSERT_GE(steps, 20u) << frame;
        EXPECT_EQ(temporary_bytes_at_step.front(), 0u) << frame;
        EXPECT_GE(temporary_bytes_at_step.back(), (steps - 1) * 1000) << frame << ": a step's draw was lost";
    }
}

TEST_F(Chunk_Groups, AnInactiveGroupPassesTheBarriersWithoutStepping) {
    grouped_chunk(chunk_key(0, 0));
    for (int frame = 0; frame < 3; ++frame) run_chunk_groups(0.1);
    const ChunkGroup& inactive = world_tilemap.chunk_groups[4];
    EXPECT_FALSE(inactive.active);
    EXPECT_EQ(inactive.frame_dt, 0.1);
    EXPECT_EQ(inactive.accumulator, 0.0);
    EXPECT_EQ(inactive.gt, 0.0);
    EXPECT_GT(world_tilemap.chunk_groups[0].gt, 0.0);
}

// Each chunk-group thread of this process, by thread name: its context switches so far (a thread that
// sleeps at a barrier through a frame adds none, one that is woken adds at least one), or, with `states`,
// its scheduler state ('S' while it sleeps at a barrier, 'R' while it runs or looks at the turnstile).
std::map<std::string, long long> group_thread_switches(bool states = false) {
    std::map<std::string, long long> switches;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return switches;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (!name.starts_with("chunk_group_")) continue;
        if (states) {
            std::string stat;
            std::getline(std::ifstream(task + "/stat"), stat);
            const std::size_t close = stat.rfind(')');
            switches[name] = close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
            continue;
        }
        std::ifstream status(task + "/status");
        long long total = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                total += std::stoll(line.substr(line.find(':') + 1));
        }
        switches[name] = total;
    }
    closedir(tasks);
    return switches;
}

// With no group active a frame leaves the eight threads asleep (an idle server's CPU), and the frame's own
// work still happens: `frame_dt` is set and what groups queued is settled. A group that becomes active
// then steps from that frame on as if the threads had been woken every frame.
TEST_F(Chunk_Groups, FramesWithoutAnActiveGroupLeaveTheThreadsAsleep) {
    chunk_group_update_table.blocks[static_cast<std::size_t>(BLOCK_TYPE::TREE) - 1] = count_step;
    run_chunk_groups(0.01);
    // Just started, a thread may not have reached its sleep at the start barrier yet (on a busy machine it
    // may not have run at all): the count is taken once all eight sleep.
    const auto all_asleep = [] {
        const std::map<std::string, long long> states = group_thread_switches(true);
        return states.size() == static_cast<std::size_t>(CHUNK_GROUP_COUNT) &&
               std::all_of(states.begin(), states.end(), [](const auto& entry) { return entry.second == 'S'; });
    };
    for (int wait = 0; wait < 500 && !all_asleep(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(all_asleep());
    const std::map<std::string, long long> before = group_thread_switches();
    ASSERT_EQ(before.size(), static_cast<std::size_t>(CHUNK_GROUP_COUNT));
    for (int frame = 0; frame < 50; ++frame) run_chunk_groups(0.01);
    EXPECT_EQ(group_thread_switches(), before);
    for (const ChunkGroup& group : world_tilemap.chunk_groups) {
        EXPECT_EQ(group.frame_dt, 0.01);
        EXPECT_EQ(group.accumulator, 0.0);
    }

    Chunk* chunk = grouped_chunk(chunk_key(0, 0));
    ChunkGroup* group = chunk->group;
    kind_storage_add(&chunk->blocks, Tree{.block = {.block_type = type_of<Tree>(), .id = group->id, .pos = world_tile(1, 1)}});
    steps_of_group[group->id] = 0;
    run_chunk_groups(2 * step_seconds());
    EXPECT_EQ(steps_of_group[group->id].load(), 1);
    EXPECT_NE(group_thread_switches(), before);
    EXPECT_NEAR(group->gt + group->accumulator, 2 * step_seconds(), 1e-12);
}

// What one group's step visited, in order; only that group's thread writes it while the groups run.
std::vector<std::string> visits;

void record_entity(Entity* creature, f32) { visits.push_back(sprint("% %", type_display_name(creature->entity_type), creature->id)); }
void record_block(Block* block, f32) { visits.push_back(sprint("% %", type_display_name(block->block_type), block->id)); }

TEST_F(Chunk_Groups, AStepUpdatesCowsFobblesPigsThenEachChunksBlocksByKind) {
    for (auto& update : chunk_group_update_table.entities) update = record_entity;
    for (auto& update : chunk_group_update_table.blocks) update = record_block;
    Chunk* first = grouped_chunk(chunk_key(0, 0));
    Chunk* second = grouped_chunk(chunk_key(1, 0));
    ChunkGroup* group = first->group;
    ASSERT_EQ(second->group, group);

    auto creature = [](auto record, entity_id id, bool destroyed) {
        record.entity.id = id;
        record.entity.lifecycle_state = destroyed ? ENTITY_STATE::DESTROYED : ENTITY_STATE::NONE;
        return record;
    };
    // Added out of kind order; the step visits by kind, each kind in storage order.
    entity_storage_add(&group->entities, creature(Pig{}, 1, false));
    entity_storage_add(&group->entities, creature(Fobble{}, 2, false));
    entity_storage_add(&group->entities, creature(Cow{}, 3, false));
    entity_storage_add(&group->entities, creature(Cow{}, 4, true));
    entity_storage_add(&group->entities, creature(Cow{}, 5, false));
    entity_storage_add(&group->entities, creature(Fobble{}, 6, false));

    auto block = [](auto record, block_id id, BLOCK_STATE state) {
        record.block.id = id;
        record.block.state = state;
        return record;
    };
    kind_storage_add(&second->blocks, block(Wall{}, 20, BLOCK_STATE::NONE));
    kind_storage_add(&first->blocks, block(IronOre{}, 10, BLOCK_STATE::NONE));
    kind_storage_add(&first->blocks, block(Wheat{}, 11, BLOCK_STATE::BUILDING));
    kind_storage_add(&first->blocks, block(Bush{}, 12, BLOCK_STATE::DESTROYED));
    kind_storage_add(&first->blocks, block(Bed{}, 13, BLOCK_STATE::NONE));
    kind_storage_add(&first->blocks, block(Tree{}, 14, BLOCK_STATE::NONE));
    kind_storage_add(&first->blocks, block(Bush{}, 15, BLOCK_STATE::NONE));

    visits.clear();
    run_chunk_groups(2 * step_seconds());
    EXPECT_EQ(visits, (std::vector<std::string>{"Cow 3", "Cow 5", "Fobble 2", "Fobble 6", "Pig 1", "Bed 13", "Bush 15",
                                                "Tree 14", "Wheat 11", "IronOre 10", "Wall 20"}));
}

TEST_F(Chunk_Groups, ANewChunkJoinsTheFullestNeighbourWithRoomElseANewGroupElseTheSmallest) {
    // A group of 16 along y = 0 and a group of 3 beside (5, 1): the new chunk at (5, 1) joins the 3.
    for (s64 x = 0; x < 16; ++x) grouped_chunk(chunk_key(x, 0));
    ChunkGroup* full = get_chunk(chunk_key(0, 0))->group;
    ASSERT_EQ(full->chunks.size(), 16u);
    for (s64 x = 6; x < 9; ++x) grouped_chunk(chunk_key(x, 1));
    ChunkGroup* three = get_chunk(chunk_key(6, 1))->group;
    ASSERT_NE(three, full);
    EXPECT_EQ(full->id, 1u);
    EXPECT_EQ(three->id, 2u) << "a chunk without a neighbour with room activates the next group in id order";
    EXPECT_EQ(grouped_chunk(chunk_key(5, 1))->group, three);

    // Two groups of 5, the one below activated first: the one met first in neighbour order, above, wins.
    for (s64 y = 9; y > 4; --y) grouped_chunk(chunk_key(50, y));
    for (s64 y = 11; y < 16; ++y) grouped_chunk(chunk_key(50, y));
    ChunkGroup* below = get_chunk(chunk_key(50, 9))->group;
    ChunkGroup* above = get_chunk(chunk_key(50, 11))->group;
    ASSERT_EQ(below->chunks.size(), 5u);
    ASSERT_EQ(above->chunks.size(), 5u);
    ASSERT_LT(below->id, above->id);
    EXPECT_EQ(grouped_chunk(chunk_key(50, 10))->group, above);

    // A chunk at the end of the key range (a client may name any key) looks at its neighbours without an
    // overflow; they wrap like every coordinate.
    const s64 last = std::numeric_limits<s64>::max();
    grouped_chunk(chunk_key(std::numeric_limits<s64>::min(), 0));
    const std::array<Chunk*, 4> around = get_neighbouring_chunks(chunk_key(last, last));
    EXPECT_EQ(around[0], nullptr);
    EXPECT_EQ(around[1], nullptr);
    EXPECT_EQ(around[3], nullptr);
    EXPECT_EQ(get_neighbouring_chunks(chunk_key(last, 0))[2], get_chunk(chunk_key(std::numeric_limits<s64>::min(), 0)));
}

TEST_F(Chunk_Groups, WithAllEightActiveANewChunkJoinsTheSmallestEvenPastSixteen) {
    for (s64 g = 0; g < CHUNK_GROUP_COUNT; ++g)
        for (s64 x = 0; x < 16; ++x) grouped_chunk(chunk_key(x, 10 * g));
    ASSERT_EQ(world_tilemap.active_groups.size(), std::size_t(CHUNK_GROUP_COUNT));
    EXPECT_EQ(activate_new_group(), nullptr);
    // All hold 16: the earliest activated takes the 17th, even beside a full neighbour.
    EXPECT_EQ(grouped_chunk(chunk_key(16, 0))->group->id, 1u);
    // Now group 1 holds 17 and the others 16: the next earliest of the smallest.
    EXPECT_EQ(grouped_chunk(chunk_key(500, 500))->group->id, 2u);
    EXPECT_EQ(world_tilemap.chunk_groups[1].chunks.size(), 17u);
    run_chunk_groups(0.01);
}

struct Chunk_Groups_Death : Chunk_Groups {};

TEST_F(Chunk_Groups_Death, EachInvariantBreachStopsWithItsText) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* text;
        void (*breach)(Chunk* chunk, ChunkGroup* group);
    } cases[] = {
        {"active group 1 contains missing chunk \\(9, 9\\)", [](Chunk*, ChunkGroup* group) { group->chunks.push_back(chunk_key(9, 9)); }},
        {"chunk \\(0, 0\\) has inconsistent group ownership", [](Chunk* chunk, ChunkGroup*) { chunk->group = &world_tilemap.chunk_groups[5]; }},
        {"chunk \\(0, 0\\) has inconsistent group ownership", [](Chunk* chunk, ChunkGroup*) { chunk->chunk_group = 6; }},
        {"group chunk \\(0, 0\\) is not authoritative-ready", [](Chunk* chunk, ChunkGroup*) { chunk->generation_state = ChunkGenerationState::FINALIZING; }},
        {"active group 1 contains missing chunk \\(9, 9\\)", [](Chunk*, ChunkGroup* group) { group->chunks.back() = chunk_key(9, 9); }},
    };
    // Each breach on the first frame, and on a later one, when the chunks the previous frame found are
    // checked again without being looked up.
    for (const bool after_a_frame : {false, true}) {
        for (const auto& c : cases) {
            EXPECT_DEATH(
                {
                    install_project_logger();
                    Chunk* chunk = grouped_chunk(chunk_key(0, 0));
                    if (after_a_frame) run_chunk_groups(0.01);
                    c.breach(chunk, chunk->group);
                    run_chunk_groups(0.01);
                },
                c.text)
                << (after_a_frame ? "after a frame" : "on the first frame");
        }
    }
    // The same missing chunk met by the group's own step procedures.
    void (*const procedures[])(ChunkGroup*) = {pre_update_chunk_group, post_update_chunk_group,
                                               [](ChunkGroup* group) { update_chunk_group(group, 0.01f); }};
    for (auto procedure : procedures) {
        EXPECT_DEATH(
            {
                install_project_logger();
                ChunkGroup* group = grouped_chunk(chunk_key(0, 0))->group;
                group->chunks.push_back(chunk_key(3, 4));
                procedure(group);
            },
            "chunk group 1 contains missing chunk \\(3, 4\\)");
    }
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.insert(name);
    }
    closedir(tasks);
    return names;
}

TEST_F(Chunk_Groups, ShutdownJoinsAllEightThreadsAndASecondStartRunsFramesAgain) {
    chunk_group_update_table.blocks[static_cast<std::size_t>(BLOCK_TYPE::TREE) - 1] = count_step;
    for (int g = 1; g <= CHUNK_GROUP_COUNT; ++g) EXPECT_EQ(thread_names().count("chunk_group_" + std::to_string(g)), 1u) << g;
    grouped_chunk(chunk_key(0, 0));
    grouped_chunk(chunk_key(20, 0));
    run_chunk_groups(0.1);

    // Stop with six groups never activated, reset, rebuild and set up again, twice.
    for (int round = 0; round < 2; ++round) {
        shutdown_chunk_groups();
        for (const ChunkGroup& group : world_tilemap.chunk_groups) EXPECT_FALSE(group.thread.joinable()) << group.id;
        // A joined thread may still be listed for a moment while the kernel takes it down.
        const auto group_threads_listed = [] {
            const std::multiset<std::string> names = thread_names();
            std::size_t listed = 0;
            for (int g = 1; g <= CHUNK_GROUP_COUNT; ++g) listed += names.count("chunk_group_" + std::to_string(g));
            return listed;
        };
        for (int wait = 0; wait < 200 && group_threads_listed() > 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(group_threads_listed(), 0u);
        world.stop();
        world.start();
        // A start installs the game's own steps: the counting step goes back in, as the fixture puts it.
        chunk_group_update_table = {};
        chunk_group_update_table.blocks[static_cast<std::size_t>(BLOCK_TYPE::TREE) - 1] = count_step;
        EXPECT_EQ(world_tilemap.next_generation_serial, 1u);
        EXPECT_TRUE(world_tilemap.active_groups.empty());

        Chunk* chunk = grouped_chunk(chunk_key(0, 0));
        kind_storage_add(&chunk->blocks, Tree{.block = {.block_type = type_of<Tree>(), .id = chunk->group->id, .pos = world_tile(1, 1)}});
        steps_of_group[chunk->group->id] = 0;
        run_chunk_groups(2 * step_seconds());
        EXPECT_EQ(steps_of_group[chunk->group->id].load(), 1) << round;
    }
}

// Group A's fobble places a stack on A's ground every step, which may grow A's pool; group B's cow carries
// a stack that lives in A's pool and is published every step, which reads that pool. Both sides keep the
// shared-state hold, so the stack pointer B reads is never one into an array A is moving (a sanitized run
// reports the race otherwise).
std::atomic<s64> placed_on_a{0};

void place_on_own_ground(Entity* fobble, f32) {
    World_Shared_Hold hold;
    const s64 n = placed_on_a.fetch_add(1);
    const ItemSpawnResult result = spawn_gold(fobble->owner_id, world_tile(n % 32, (n / 32) % 32), 1);
    if (!result.ok || !record_item_spawn_committed_change(result)) std::abort();
}

void walk_and_publish(Entity* cow, f32) {
    cow->p.x += 32.0f;
    if (!record_entity_committed_change(cow, CommittedWorldOperation::UPDATE)) std::abort();
}

TEST_F(Chunk_Groups, AStackCarriedFromAnotherGroupsGrowingPoolIsPublishedUnderTheHold) {
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = place_on_own_ground;
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::COW) - 1] = walk_and_publish;
    ChunkGroup* a = grouped_chunk(chunk_key(0, 0))->group;
    ChunkGroup* b = grouped_chunk(chunk_key(10, 0))->group;
    ASSERT_NE(a, b);

    Fobble fobble{};
    fobble.entity.id = 1;
    fobble.entity.owner_id = 3;
    fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
    entity_storage_add(&a->entities, fobble);
    register_entity_in_group(1, a);
    Cow cow{};
    cow.entity.id = 2;
    cow.entity.lifecycle_state = ENTITY_STATE::NONE;
    cow.entity.p = world_pos(10 * 1024, 16);
    entity_storage_add(&b->entities, cow);
    register_entity_in_group(2, b);
    ItemStack carried{};
    carried.id = 900;
    carried.item_type = type_of<Gold>();
    carried.count = 1;
    ItemSlot slot{};
    slot.owner = {OWNER_KIND::ENTITY, 2};
    ASSERT_TRUE(item_pool_add(a->id, carried, slot));
    world.item_ids.set(1000);

    placed_on_a = 0;
    const s64 frames = 4;
    for (s64 frame = 0; frame < frames; ++frame) run_chunk_groups(0.05);

    const s64 steps = placed_on_a.load();
    ASSERT_GT(steps, 40);
    EXPECT_TRUE(validate_item_pool(a->id));
    EXPECT_EQ(static_cast<s64>(a->item_pool.stacks.size()), steps + 1);
    // The carried stack was published once per step into the journal of the pool that holds it.
    const ItemStack* stack = get_item_raw(900);
    ASSERT_NE(stack, nullptr);
    EXPECT_EQ(static_cast<s64>(stack->revision), 1 + steps);
}

}  // namespace
