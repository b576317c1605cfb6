// The blocks a group step hands to their kind's update: the chunk's set of acting blocks, kept by the
// kinds' acting rules, gives a step the very journal a walk of every block gives, while blocks start and
// stop acting in the middle of a frame.

#include "definitions/format.h"
#include "game/block/block_acting_rules.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/acting_blocks.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tilemap.h"
#include "game/object/records/fobble.h"
#include "game/block/block_removal.h"
#include "game/object/kind_codes.h"
#include "game/object/type_info.h"
#include "game/simulation/authoritative_host.h"
#include "game/chunk/committed_change_recorders.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

std::size_t kind_index(BLOCK_TYPE type) { return static_cast<std::size_t>(type) - 1; }

template <class Kind>
Kind* stored(chunk_key key, block_id id) {
    Chunk* chunk = get_chunk(key);
    return chunk ? find_in_storage_by_id<Kind>(&chunk->blocks, id) : nullptr;
}

void publish(Block* block, CommittedWorldOperation operation) {
    if (!record_block_committed_change(block, operation)) std::abort();
}

// The test's own step rules, shaped like the resource kinds' (growth by a fixed amount per step so that a
// few steps make a difference); each does nothing unless its kind's acting rule holds.
void grow_bush(Block* block, f32) {
    Bush* bush = block_as<Bush>(block);
    if (bush->bushstate == BUSH_STATE::IDLE) {
        bush->bushstate = BUSH_STATE::GROWING;
        bush->growthprogress = 0;
    }
    if (bush->bushstate != BUSH_STATE::GROWING) return;
    bush->growthprogress += 0.25f;
    if (bush->growthprogress >= 1.0f) {
        bush->bushstate = BUSH_STATE::GROWN;
        bush->growthprogress = 1.0f;
    }
    publish(block, CommittedWorldOperation::UPDATE);
}

void grow_wheat(Block* block, f32) {
    Wheat* wheat = block_as<Wheat>(block);
    if (wheat->wheatstate != WHEAT_STATE::GROWING) return;
    wheat->growthprogress += 0.25f;
    if (wheat->growthprogress >= 1.0f) {
        wheat->wheatstate = WHEAT_STATE::GROWN;
        wheat->growthprogress = 1.0f;
    }
    publish(block, CommittedWorldOperation::UPDATE);
}

block_id sown_by_tree = 0;    // a wheat field of a later kind, met later in the same pass
block_id woken_by_ore = 0;    // a bush of an earlier kind, met only in the next step

template <class Kind>
void deplete(Block* block, f32) {
    Kind* resource = block_as<Kind>(block);
    if (resource->block.health > 0 || resource->economic_producer_id == 0) return;
    resource->block.state = static_cast<BLOCK_STATE>(static_cast<u8>(resource->block.state) | static_cast<u8>(BLOCK_STATE::DESTROYED));
    publish(block, CommittedWorldOperation::DESTROY);
    const chunk_key key = world_tile_to_chunk_key(block->pos);
    if (std::is_same_v<Kind, Tree> && sown_by_tree != 0) {
        if (Wheat* wheat = stored<Wheat>(key, sown_by_tree)) {
            wheat->wheatstate = WHEAT_STATE::GROWING;
            publish(&wheat->block, CommittedWorldOperation::UPDATE);
        }
    }
    if (std::is_same_v<Kind, IronOre> && woken_by_ore != 0) {
        if (Bush* bush = stored<Bush>(key, woken_by_ore)) {
            bush->bushstate = BUSH_STATE::IDLE;
            publish(&bush->block, CommittedWorldOperation::UPDATE);
        }
    }
}

// The fobble of group 1 works: on its 2nd step it fells tree 201, on its 4th it gathers the grown bush 102,
// on its 6th it fells tree 211 in the group's second chunk. Creatures step before blocks, so each block
// starts to act in the same step.
std::atomic<int> fobble_steps{0};

void work(Entity*, f32) {
    const int step = ++fobble_steps;
    if (step == 2 || step == 6) {
        Tree* tree = step == 2 ? stored<Tree>(chunk_key(0, 0), 201) : stored<Tree>(chunk_key(1, 0), 211);
        tree->block.health = 0;
        tree->economic_producer_id = 7;
        publish(&tree->block, CommittedWorldOperation::UPDATE);
    }
    if (step == 4) {
        Bush* bush = stored<Bush>(chunk_key(0, 0), 102);
        bush->bushstate = BUSH_STATE::IDLE;
        bush->growthprogress = 0;
        publish(&bush->block, CommittedWorldOperation::UPDATE);
    }
}

template <class Kind>
Kind* add(Chunk* chunk, block_id id, s64 tile, auto&& adjust) {
    Kind block{};
    block.block.id = id;
    block.block.pos = chunk_tile_to_world_tile(chunk->key, vec2l{tile % 32, tile / 32});
    adjust(block);
    if (!insert_block_into_world_storage(chunk, block)) std::abort();
    return find_in_storage_by_id<Kind>(&chunk->blocks, id);
}

struct Acting_Blocks : testing::Test {
    Test_World world;

    void SetUp() override {
        reset_authoritative_host();
        world.start();
        chunk_group_update_table = {};
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        committed_world_change_consumer = nullptr;
        reset_authoritative_host();
    }
};

std::vector<std::vector<CommittedWorldChange>> committed_frames;

void keep_frame(CommittedChangeJournal& host) { committed_frames.push_back(host.changes); }

// Builds the world (two chunks in group 1 with the fobble, one in group 2), runs frames, and returns what
// each frame committed together with every block's final state.
struct Run_Result {
    std::vector<std::vector<CommittedWorldChange>> frames;
    std::vector<std::string> blocks;
};

Run_Result run_world(Test_World& world, bool with_acting_rules) {
    world.stop();
    world.start();
    reset_authoritative_host();
    chunk_group_update_table = {};
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = work;
    chunk_group_update_table.blocks[kind_index(BLOCK_TYPE::BUSH)] = grow_bush;
    chunk_group_update_table.blocks[kind_index(BLOCK_TYPE::WHEAT)] = grow_wheat;
    chunk_group_update_table.blocks[kind_index(BLOCK_TYPE::TREE)] = deplete<Tree>;
    chunk_group_update_table.blocks[kind_index(BLOCK_TYPE::IRONORE)] = deplete<IronOre>;
    if (with_acting_rules) chunk_group_update_table.block_acts = block_acting_rules();
    fobble_steps = 0;
    sown_by_tree = 302;
    woken_by_ore = 104;

    Chunk* home = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
    Chunk* beside = Test_World::grass_chunk_in_a_group(chunk_key(1, 0));
    Chunk* far = Test_World::grass_chunk_in_a_group(chunk_key(10, 0));
    // Added out of kind order and with gaps, so storage order, kind order and id order all differ.
    add<Wall>(home, 401, 1, [](Wall&) {});
    add<Bush>(home, 101, 2, [](Bush& b) { b.growthprogress = 0.5f; });
    add<Tree>(home, 203, 3, [](Tree& t) { t.block.health = 0; t.economic_producer_id = 9; });
    add<Bush>(home, 102, 4, [](Bush& b) { b.bushstate = BUSH_STATE::GROWN; b.growthprogress = 1; });
    add<Bush>(home, 103, 5, [](Bush& b) { b.bushstate = BUSH_STATE::IDLE; });
    add<Bush>(home, 104, 6, [](Bush& b) { b.bushstate = BUSH_STATE::NONE; });
    add<Bush>(home, 105, 7, [](Bush& b) { b.block.state = BLOCK_STATE::DESTROYED; });
    add<Tree>(home, 201, 8, [](Tree&) {});
    add<Tree>(home, 202, 9, [](Tree& t) { t.block.health = 0; });
    add<Wheat>(home, 301, 10, [](Wheat& w) { w.wheatstate = WHEAT_STATE::GROWING; w.growthprogress = 0.5f; });
    add<Wheat>(home, 302, 11, [](Wheat&) {});
    add<Bed>(home, 402, 12, [](Bed&) {});
    add<IronOre>(home, 501, 13, [](IronOre& o) { o.block.health = -3; o.economic_producer_id = 4; });
    add<Bush>(beside, 111, 1, [](Bush&) {});
    add<Tree>(beside, 211, 2, [](Tree&) {});
    add<IronOre>(beside, 511, 3, [](IronOre& o) { o.block.health = 0; });
    add<Bush>(far, 121, 1, [](Bush& b) { b.growthprogress = 0.75f; });
    add<Tree>(far, 221, 2, [](Tree& t) { t.block.health = 0; t.economic_producer_id = 3; });
    // The blocks came in without recorded changes, as a generated or loaded chunk's do.
    for (Chunk* chunk : {home, beside, far}) rebuild_acting_blocks(chunk);

    Fobble fobble{};
    fobble.entity.id = 1;
    fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
    entity_storage_add(&home->group->entities, fobble);
    register_entity_in_group(1, home->group);

    committed_frames.clear();
    committed_world_change_consumer = keep_frame;
    const f64 s = static_cast<f64>(world.fixed_step) * world.time_scale;
    for (int frame = 0; frame < 5; ++frame) {
        run_chunk_groups(2.5 * s);
        commit_authoritative_world_changes();
    }
    committed_world_change_consumer = nullptr;

    Run_Result result{committed_frames, {}};
    for (Chunk* chunk : {home, beside, far}) {
        for_each_type(Block_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&chunk->blocks), [&](Kind& record) {
                const Block& block = family_base<Block>(record);
                std::string line = sprint("% % state=% health=% revision=%", type_display_name(block.block_type), block.id,
                                          static_cast<int>(block.state), block.health, block.revision);
                if constexpr (std::is_same_v<Kind, Bush>) line += sprint(" bush=% growth=%", static_cast<int>(record.bushstate), record.growthprogress);
                if constexpr (std::is_same_v<Kind, Wheat>) line += sprint(" wheat=% growth=%", static_cast<int>(record.wheatstate), record.growthprogress);
                result.blocks.push_back(line);
            });
        });
    }
    return result;
}

TEST_F(Acting_Blocks, AStepOverTheActingBlocksCommitsTheJournalOfAWalkOverEveryBlock) {
    const Run_Result walked = run_world(world, false);
    const Run_Result acting = run_world(world, true);

    // Everything has settled after the third frame; quiet frames hand nothing to the consumer.
    ASSERT_EQ(walked.frames.size(), 3u);
    EXPECT_EQ(acting.frames, walked.frames);
    EXPECT_EQ(acting.blocks, walked.blocks);

    // The world did what it was built for, so the comparison covers it: trees and ores depleted (also
    // the ones felled mid-frame), bushes grew and stopped, a gathered bush and a woken one grew again, and
    // the wheat sown by a depletion grew in the same pass.
    std::vector<std::string> destroyed;
    std::vector<block_id> updated;
    for (const auto& frame : walked.frames) {
        for (const CommittedWorldChange& change : frame) {
            if (change.kind != CommittedWorldObjectKind::BLOCK) continue;
            if (change.operation == CommittedWorldOperation::DESTROY) destroyed.push_back(std::to_string(change.id));
            else updated.push_back(change.id);
        }
    }
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (std::vector<std::string>{"201", "203", "211", "221", "501"}));
    for (block_id id : {101, 102, 103, 104, 111, 121, 301, 302}) EXPECT_NE(std::find(updated.begin(), updated.end(), id), updated.end()) << id;
    for (block_id id : {105, 202, 401, 402, 511}) EXPECT_EQ(std::find(updated.begin(), updated.end(), id), updated.end()) << id;
}

TEST_F(Acting_Blocks, BlocksJoinAndLeaveByIdAndAreVisitedInStorageOrder) {
    chunk_group_update_table.block_acts = block_acting_rules();
    Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
    // Two full buckets of bushes, so that a freed place is the one the next bush takes.
    for (block_id id = 1; id <= 40; ++id) add<Bush>(chunk, id, static_cast<s64>(id), [](Bush& b) { b.bushstate = BUSH_STATE::GROWN; });
    add<Wall>(chunk, 90, 100, [](Wall&) {});

    auto visited = [&] {
        std::vector<block_id> ids;
        for_each_acting_block<Bush>(chunk, [&](Bush& bush) { ids.push_back(bush.block.id); });
        return ids;
    };
    EXPECT_TRUE(visited().empty());
    // Joined out of order, visited in storage order (across two buckets); joining twice changes nothing.
    for (block_id id : {22, 3, 17, 3, 1}) EXPECT_TRUE(join_acting_blocks(chunk, id));
    EXPECT_EQ(visited(), (std::vector<block_id>{1, 3, 17, 22}));
    EXPECT_EQ(chunk->acting_blocks.count, 4);
    EXPECT_TRUE(leave_acting_blocks(chunk, 17));
    EXPECT_FALSE(join_acting_blocks(chunk, 999));
    EXPECT_FALSE(leave_acting_blocks(chunk, 999));
    EXPECT_EQ(visited(), (std::vector<block_id>{1, 3, 22}));

    // A recorded change asks the rule: a bush that starts to grow joins, one that is grown leaves; a wall
    // has no rule and never acts.
    Bush* five = stored<Bush>(chunk->key, 5);
    five->bushstate = BUSH_STATE::GROWING;
    publish(&five->block, CommittedWorldOperation::UPDATE);
    Bush* three = stored<Bush>(chunk->key, 3);
    publish(&three->block, CommittedWorldOperation::UPDATE);
    EXPECT_EQ(visited(), (std::vector<block_id>{1, 5, 22}));
    EXPECT_TRUE(join_acting_blocks(chunk, 90));
    refresh_acting_block(chunk, block_storage_find(&chunk->blocks, 90));
    EXPECT_FALSE(is_acting_block(chunk, block_storage_find(&chunk->blocks, 90)));

    // A removed block leaves with its place; the next bush stored there does not inherit it.
    Bush* first = stored<Bush>(chunk->key, 1);
    const world_tile tile = first->block.pos;
    ASSERT_TRUE(remove_block_from_world(tile, 1));
    EXPECT_EQ(visited(), (std::vector<block_id>{5, 22}));
    Bush* reused = add<Bush>(chunk, 60, 1, [](Bush& b) { b.bushstate = BUSH_STATE::GROWN; });
    EXPECT_EQ(reused, first) << "the new bush takes the freed place";
    EXPECT_FALSE(is_acting_block(chunk, &reused->block));
    EXPECT_EQ(visited(), (std::vector<block_id>{5, 22}));

    // A rebuild asks every block the rule afresh.
    rebuild_acting_blocks(chunk);
    EXPECT_EQ(visited(), (std::vector<block_id>{5}));
    EXPECT_EQ(chunk->acting_blocks.count, 1);
    reset_authoritative_host();
}

TEST_F(Acting_Blocks, TheKindsRulesFollowTheirStepRules) {
    struct Case {
        const char* what;
        Block_Acting_Rule rule;
        std::function<Block*()> make;
        bool acts;
    };
    static Bush bush;
    static Wheat wheat;
    static Tree tree;
    static IronOre ore;
    auto bush_in = [](BUSH_STATE state, BLOCK_STATE block_state = BLOCK_STATE::NONE) {
        bush = Bush{};
        bush.bushstate = state;
        bush.block.state = block_state;
        return &bush.block;
    };
    auto wheat_in = [](WHEAT_STATE state) {
        wheat = Wheat{};
        wheat.wheatstate = state;
        return &wheat.block;
    };
    auto tree_at = [](s32 health, player_id producer) {
        tree = Tree{};
        tree.block.health = health;
        tree.economic_producer_id = producer;
        return &tree.block;
    };
    auto ore_at = [](s32 health, player_id producer) {
        ore = IronOre{};
        ore.block.health = health;
        ore.economic_producer_id = producer;
        return &ore.block;
    };
    const Case cases[] = {
        {"idle bush starts to grow", bush_acts, [&] { return bush_in(BUSH_STATE::IDLE); }, true},
        {"growing bush", bush_acts, [&] { return bush_in(BUSH_STATE::GROWING); }, true},
        {"grown bush", bush_acts, [&] { return bush_in(BUSH_STATE::GROWN); }, false},
        {"bush in NONE", bush_acts, [&] { return bush_in(BUSH_STATE::NONE); }, false},
        {"destroyed growing bush", bush_acts, [&] { return bush_in(BUSH_STATE::GROWING, BLOCK_STATE::DESTROYED); }, false},
        {"growing wheat", wheat_acts, [&] { return wheat_in(WHEAT_STATE::GROWING); }, true},
        {"unsown wheat", wheat_acts, [&] { return wheat_in(WHEAT_STATE::NONE); }, false},
        {"grown wheat", wheat_acts, [&] { return wheat_in(WHEAT_STATE::GROWN); }, false},
        {"tree at 0 with a producer", tree_acts, [&] { return tree_at(0, 5); }, true},
        {"tree below 0 with a producer", tree_acts, [&] { return tree_at(-4, 5); }, true},
        {"tree at 1 with a producer", tree_acts, [&] { return tree_at(1, 5); }, false},
        {"tree at 0 without a producer", tree_acts, [&] { return tree_at(0, 0); }, false},
        {"ore at 0 with a producer", iron_ore_acts, [&] { return ore_at(0, 5); }, true},
        {"ore at 0 without a producer", iron_ore_acts, [&] { return ore_at(0, 0); }, false},
        {"a bush asked by the tree rule", tree_acts, [&] { return bush_in(BUSH_STATE::GROWING); }, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rule(c.make()), c.acts) << c.what;
    const auto rules = block_acting_rules();
    for (BLOCK_TYPE none : {BLOCK_TYPE::BED, BLOCK_TYPE::DOOR, BLOCK_TYPE::EXCHANGE, BLOCK_TYPE::WALL, BLOCK_TYPE::WORKSHOP})
        EXPECT_EQ(rules[kind_index(none)], nullptr) << static_cast<int>(none);
}

}  // namespace
