// The resource kinds' own steps in the two-group item world, stepped the way a group steps them (through
// the chunk's acting blocks): wheat and bush growth, the depletion of trees and ores into their producer's
// yield with its records and lines, the yield that cannot be placed, and the fatal ends of a depletion
// whose records are refused. Then placing and removing beds, walls and wheat fields.

#include "definitions/logger.h"
#include "game/block/block_acting_rules.h"
#include "game/block/placed_blocks.h"
#include "game/block/resource_blocks.h"
#include "game/chunk/acting_blocks.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/world_shared_hold.h"
#include "game/economy/economy_ledger.h"
#include "game/chunk/block_lookups.h"
#include "game/chunk/committed_change_recorders.h"
#include "tests/game/item_test_world.h"
#include "tests/support/log_capture.h"

#include <limits>
#include <string>

namespace {

using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

constexpr f32 STEP = 1.0f / 240.0f;
constexpr player_id PRODUCER = 9;

struct Resource_Blocks : Item_Test_World {
    Chunk* chunk_a = nullptr;

    void SetUp() override {
        Item_Test_World::SetUp();
        economy_reset_runtime(false);
        reset_resource_block_warnings();
        // The blocks' steps alone: the carrier stands still, so only the blocks record anything.
        chunk_group_update_table = {};
        install_block_updates();
        chunk_a = get_chunk(chunk_key(0, 0));
        clear_committed_change_journal(&group_a->committed_changes);
    }

    void TearDown() override {
        chunk_group_update_table = {};
        economy_reset_runtime(false);
        Item_Test_World::TearDown();
    }

    // A complete block of the kind in chunk A, as generation and finalisation leave it, in the acting set
    // if its rule says so.
    template <class Block_Kind>
    Block_Kind* add(block_id id, world_tile tile, void (*shape)(Block_Kind&) = nullptr) {
        Block_Kind block{};
        block.block.id = id;
        block.block.pos = tile;
        if (shape) shape(block);
        EXPECT_TRUE(kind_storage_add(&chunk_a->blocks, block));
        register_block_chunk(id, chunk_a->key);
        Block_Kind* stored = find_in_storage_by_id<Block_Kind>(&chunk_a->blocks, id);
        refresh_acting_block(chunk_a, &stored->block);
        return stored;
    }

    // What the cutting or mining leaf does when its work brings the block down: health 0, the producer
    // named, the change recorded.
    template <class Resource>
    void work_down(Resource* resource, player_id producer, s32 health = 0) {
        resource->block.health = health;
        resource->economic_producer_id = producer;
        record_block_committed_change(&resource->block, Op::UPDATE);
    }

    void step() { update_chunk_group(group_a, STEP); }

    std::vector<CommittedWorldChange> of_kind(Kind kind) {
        std::vector<CommittedWorldChange> out;
        for (const CommittedWorldChange& change : entries(group_a))
            if (change.kind == kind) out.push_back(change);
        return out;
    }
    void forget_changes() { clear_committed_change_journal(&group_a->committed_changes); }

    // The live ground stacks of the kind on the tile.
    std::vector<ItemStack> ground_stacks(const TypeInfo* kind, world_tile tile) {
        std::vector<ItemStack> out;
        World_Shared_Hold hold;
        for (const ItemStack& stack : group_a->item_pool.stacks) {
            if (stack.item_type != kind || item_state_has(stack.state, ITEM_STATE::DESTROYED)) continue;
            world_tile at{};
            if (get_item_pos(stack.id, &at) && at == tile) out.push_back(stack);
        }
        return out;
    }
};

bool destroyed(const Block& block) { return (u8(block.state) & u8(BLOCK_STATE::DESTROYED)) != 0; }

TEST_F(Resource_Blocks, WheatGrowsOnlyWhileGrowingAndRecordsEachStep) {
    // Not growing: a placed field (BUILDING, NONE), an idle one and a grown one stand still and record nothing.
    struct Still {
        const char* name;
        WHEAT_STATE state;
        BLOCK_STATE block_state;
        f32 progress;
    };
    const Still still[] = {
        {"placed", WHEAT_STATE::NONE, BLOCK_STATE::BUILDING, 0.0f},
        {"none", WHEAT_STATE::NONE, BLOCK_STATE::NONE, 0.4f},
        {"idle", WHEAT_STATE::IDLE, BLOCK_STATE::NONE, 0.4f},
        {"grown", WHEAT_STATE::GROWN, BLOCK_STATE::NONE, 1.0f},
    };
    block_id id = 200;
    for (const Still& c : still) {
        Wheat* wheat = add<Wheat>(id, {1, static_cast<s64>(id - 200)});
        wheat->wheatstate = c.state;
        wheat->block.state = c.block_state;
        wheat->growthprogress = c.progress;
        refresh_acting_block(chunk_a, &wheat->block);
        EXPECT_FALSE(is_acting_block(chunk_a, &wheat->block)) << c.name;
        for (int i = 0; i < 3; ++i) update_block(wheat, 1.0f);  // called directly too: the step itself declines
        step();
        EXPECT_EQ(c.state, wheat->wheatstate) << c.name;
        EXPECT_EQ(c.progress, wheat->growthprogress) << c.name;
        EXPECT_EQ(1u, wheat->block.revision) << c.name;
        id += 1;
    }
    EXPECT_TRUE(entries(group_a).empty());

    // Sown: it acts, grows 0.1 a second, records an UPDATE every step and stops at exactly 1.0 and GROWN.
    Wheat* sown = add<Wheat>(300, {2, 2}, [](Wheat& w) { w.wheatstate = WHEAT_STATE::GROWING; });
    ASSERT_TRUE(is_acting_block(chunk_a, &sown->block));
    int steps = 0;
    while (sown->wheatstate == WHEAT_STATE::GROWING && steps < 100) {
        update_chunk_group(group_a, 1.0f);
        steps += 1;
        EXPECT_EQ(1u + static_cast<u64>(steps), sown->block.revision);
    }
    EXPECT_GE(steps, 10);
    EXPECT_LE(steps, 11);
    EXPECT_EQ(WHEAT_STATE::GROWN, sown->wheatstate);
    EXPECT_EQ(1.0f, sown->growthprogress);
    EXPECT_FALSE(is_acting_block(chunk_a, &sown->block));
    // One journal entry for all the steps, at the last revision.
    ASSERT_EQ(1u, entries(group_a).size());
    EXPECT_EQ((CommittedWorldChange{Kind::BLOCK, Op::UPDATE, 300, sown->block.revision, 0}), entries(group_a)[0]);
    const u64 grown_at = sown->block.revision;
    step();
    EXPECT_EQ(grown_at, sown->block.revision);
}

TEST_F(Resource_Blocks, BushesGrowFromIdleInTheSameStepAndRestWhenGrown) {
    Bush* idle = add<Bush>(200, {1, 1}, [](Bush& b) {
        b.bushstate = BUSH_STATE::IDLE;
        b.growthprogress = 0.7f;
    });
    Bush* grown = add<Bush>(201, {1, 2}, [](Bush& b) {
        b.bushstate = BUSH_STATE::GROWN;
        b.growthprogress = 1.0f;
    });
    Bush* none = add<Bush>(202, {1, 3}, [](Bush& b) { b.bushstate = BUSH_STATE::NONE; });
    Bush* growing = add<Bush>(203, {1, 4}, [](Bush& b) { b.growthprogress = 0.99f; });
    EXPECT_TRUE(is_acting_block(chunk_a, &idle->block));
    EXPECT_FALSE(is_acting_block(chunk_a, &grown->block));
    EXPECT_FALSE(is_acting_block(chunk_a, &none->block));

    update_chunk_group(group_a, 0.5f);
    // The idle bush starts over from 0 and grows in the same step: one change, one revision.
    EXPECT_EQ(BUSH_STATE::GROWING, idle->bushstate);
    EXPECT_FLOAT_EQ(0.05f, idle->growthprogress);
    EXPECT_EQ(2u, idle->block.revision);
    EXPECT_TRUE(is_acting_block(chunk_a, &idle->block));
    EXPECT_EQ(BUSH_STATE::GROWN, growing->bushstate);
    EXPECT_EQ(1.0f, growing->growthprogress);
    EXPECT_FALSE(is_acting_block(chunk_a, &growing->block));
    for (Bush* still : {grown, none}) EXPECT_EQ(1u, still->block.revision) << still->block.id;
    ASSERT_EQ(2u, entries(group_a).size());
    EXPECT_EQ((CommittedWorldChange{Kind::BLOCK, Op::UPDATE, 200, 2, 0}), entries(group_a)[0]);
    EXPECT_EQ((CommittedWorldChange{Kind::BLOCK, Op::UPDATE, 203, 2, 0}), entries(group_a)[1]);

    // Gathered (as the gathering leaf leaves it): IDLE, recorded, so it acts again and grows from 0.
    forget_changes();
    grown->bushstate = BUSH_STATE::IDLE;
    record_block_committed_change(&grown->block, Op::UPDATE);
    EXPECT_TRUE(is_acting_block(chunk_a, &grown->block));
    step();
    EXPECT_EQ(BUSH_STATE::GROWING, grown->bushstate);
    EXPECT_FLOAT_EQ(0.1f * STEP, grown->growthprogress);
    EXPECT_EQ(3u, grown->block.revision);
}

// The two depleting kinds side by side: what differs between them is in the row.
struct Depletion_Case {
    const char* name;
    BLOCK_TYPE type;
    const TypeInfo* yield;
    s64 material;
    ECONOMIC_PRODUCTION_KIND production;
    const char* info_line;  // the start of the information line
    bool names_operation;
};

const Depletion_Case depletion_cases[] = {
    {"tree", BLOCK_TYPE::TREE, type_of<Log>(), 64, ECONOMIC_PRODUCTION_KIND::HARVEST, "item.spawn_from_tree tree=", false},
    {"ore", BLOCK_TYPE::IRONORE, type_of<IronOreItem>(), 4, ECONOMIC_PRODUCTION_KIND::MINING, "item.spawn_from_ore ore=", true},
};

struct Depletion_Test : Resource_Blocks {
    // A tree or ore of the compiled default (owner 0, as generated) at the tile.
    Block* add_resource(BLOCK_TYPE type, block_id id, world_tile tile) {
        if (type == BLOCK_TYPE::TREE) return &add<Tree>(id, tile)->block;
        return &add<IronOre>(id, tile)->block;
    }
    void work(Block* block, player_id producer, s32 health = 0) {
        if (block->block_type == type_of<Tree>()) work_down(block_as<Tree>(block), producer, health);
        else work_down(block_as<IronOre>(block), producer, health);
    }
    // The kind's update called on the block whatever its acting rule says.
    static void direct_update(Block* block) {
        chunk_group_update_table.blocks[static_cast<std::size_t>(block_type_code(block->block_type)) - 1](block, STEP);
    }
    void set_material(Block* block, s64 material) {
        if (block->block_type == type_of<Tree>()) block_as<Tree>(block)->material = material;
        else block_as<IronOre>(block)->material = material;
    }
};

TEST_F(Depletion_Test, AWorkedDownResourceYieldsToItsProducerOnce) {
    for (const Depletion_Case& c : depletion_cases) {
        SCOPED_TRACE(c.name);
        economy_reset_runtime(false);
        const world_tile tile{6, 7};
        const block_id id = c.type == BLOCK_TYPE::TREE ? 400 : 401;
        Block* block = add_resource(c.type, id, tile);
        EXPECT_FALSE(is_acting_block(chunk_a, block));

        // Health 1 does not deplete, nor does health 0 without a producer: silent, nothing recorded.
        Log_Capture capture;
        work(block, PRODUCER, 1);
        work(block, 0, 0);
        forget_changes();
        EXPECT_FALSE(is_acting_block(chunk_a, block));
        for (int i = 0; i < 3; ++i) update_chunk_group(group_a, STEP);
        direct_update(block);  // the update itself declines, not only the step that passes the block over
        EXPECT_FALSE(destroyed(*block));
        EXPECT_TRUE(entries(group_a).empty());
        EXPECT_TRUE(capture.lines().empty()) << capture.text();
        EXPECT_TRUE(ground_stacks(c.yield, tile).empty());

        // The producer already has a stack of the yield there (from an earlier felling): the yield joins it.
        const item_id earlier = put(ground_a(), tile, 3, c.yield, PRODUCER);
        // Another player's stack of the same kind on the tile stays apart.
        put(ground_a(), tile, 5, c.yield, OWNER);
        work(block, PRODUCER, 0);
        EXPECT_TRUE(is_acting_block(chunk_a, block));
        forget_changes();
        step();
        EXPECT_TRUE(destroyed(*block));
        EXPECT_FALSE(is_acting_block(chunk_a, block));
        {
            World_Shared_Hold hold;
            ASSERT_NE(nullptr, get_item(earlier));
            EXPECT_EQ(3 + c.material, get_item(earlier)->count);
            EXPECT_EQ(PRODUCER, get_item(earlier)->owner_id);
        }
        EXPECT_EQ(2u, ground_stacks(c.yield, tile).size());

        // The records: the stack's UPDATE, the block's DESTROY and the event's CREATE, all in A.
        const std::vector<CommittedWorldChange> items = of_kind(Kind::ITEM);
        ASSERT_EQ(1u, items.size());
        EXPECT_EQ(earlier, items[0].id);
        EXPECT_EQ(Op::UPDATE, items[0].operation);
        const std::vector<CommittedWorldChange> blocks = of_kind(Kind::BLOCK);
        ASSERT_EQ(1u, blocks.size());
        EXPECT_EQ(Op::DESTROY, blocks[0].operation);
        EXPECT_EQ(id, blocks[0].id);
        ASSERT_EQ(1u, group_a->economic_events.events.size());
        const EconomicProductionEvent& event = group_a->economic_events.events[0];
        EXPECT_EQ(PRODUCER, event.producer_id);
        EXPECT_EQ(tile, event.location);
        EXPECT_EQ(c.production, event.kind);
        EXPECT_EQ(id, event.source_id);
        EXPECT_GE(event.game_created, 0.0);
        ASSERT_EQ(1, event.line_count);
        EXPECT_EQ(c.yield, event.lines[0].item_type);
        EXPECT_EQ(c.material, event.lines[0].quantity);
        EXPECT_EQ(ECONOMIC_FLOW_DIRECTION::OUTPUT, event.lines[0].direction);
        const std::vector<CommittedWorldChange> events = of_kind(Kind::ECONOMIC_PRODUCTION);
        ASSERT_EQ(1u, events.size());
        EXPECT_EQ((CommittedWorldChange{Kind::ECONOMIC_PRODUCTION, Op::CREATE, event.id, 1, group_a->id}), events[0]);

        // One information line, with the operation for the ore only.
        const std::vector<std::string> lines = capture.matching(c.info_line);
        ASSERT_EQ(1u, lines.size()) << capture.text();
        const std::string expected = std::string(c.info_line) + std::to_string(id) + " pos=(6, 7) material=" +
                                     std::to_string(c.material) + " stack=" + std::to_string(earlier) +
                                     (c.names_operation ? " operation=UPDATE" : "") +
                                     " count=" + std::to_string(3 + c.material) + " owner=1 slot_pos=(6, 7)";
        EXPECT_NE(std::string::npos, lines[0].find(expected)) << lines[0];

        // Destroyed, it never depletes again.
        forget_changes();
        direct_update(block);
        EXPECT_TRUE(entries(group_a).empty());
        EXPECT_EQ(1u, group_a->economic_events.events.size());
        group_a->economic_events.events.clear();
        EXPECT_TRUE(validate_item_pool(group_a->id));
    }
}

TEST_F(Depletion_Test, ANewYieldIsCreatedForTheProducerNotTheBlocksOwner) {
    for (const Depletion_Case& c : depletion_cases) {
        SCOPED_TRACE(c.name);
        const world_tile tile{8, static_cast<s64>(c.type == BLOCK_TYPE::TREE ? 8 : 9)};
        Block* block = add_resource(c.type, c.type == BLOCK_TYPE::TREE ? 410 : 411, tile);
        block->owner_id = OWNER;
        Log_Capture capture;
        work(block, PRODUCER);
        forget_changes();
        step();
        const std::vector<ItemStack> yield = ground_stacks(c.yield, tile);
        ASSERT_EQ(1u, yield.size());
        EXPECT_EQ(c.material, yield[0].count);
        EXPECT_EQ(PRODUCER, yield[0].owner_id);
        const std::vector<CommittedWorldChange> items = of_kind(Kind::ITEM);
        ASSERT_EQ(1u, items.size());
        EXPECT_EQ((CommittedWorldChange{Kind::ITEM, Op::CREATE, yield[0].id, yield[0].revision, 0}), items[0]);
        if (c.names_operation) {
            EXPECT_TRUE(capture.contains("operation=CREATE")) << capture.text();
        }
    }
}

TEST_F(Depletion_Test, AYieldThatCannotBePlacedWarnsAndIsTriedAgain) {
    for (const Depletion_Case& c : depletion_cases) {
        SCOPED_TRACE(c.name);
        const world_tile tile{10, static_cast<s64>(c.type == BLOCK_TYPE::TREE ? 1 : 2)};
        Block* block = add_resource(c.type, c.type == BLOCK_TYPE::TREE ? 420 : 421, tile);
        // The producer's stack there is so full that the yield would overflow its count.
        const item_id full = put(ground_a(), tile, std::numeric_limits<s64>::max() - 1, c.yield, PRODUCER);
        work(block, PRODUCER);
        forget_changes();
        const economic_event_id next_event = economy_runtime.next_event_id.peek();
        Log_Capture capture;
        step();
        step();
        const std::string failed = c.type == BLOCK_TYPE::TREE ? "item.spawn_from_tree failed tree=420 pos=(10, 1) material=64 error=4"
                                                              : "item.spawn_from_ore failed ore=421 pos=(10, 2) material=4 error=4";
        EXPECT_EQ(2u, capture.matching(failed).size()) << capture.text();
        EXPECT_FALSE(destroyed(*block));
        EXPECT_TRUE(is_acting_block(chunk_a, block));
        EXPECT_TRUE(entries(group_a).empty());
        EXPECT_TRUE(group_a->economic_events.events.empty());
        EXPECT_EQ(next_event, economy_runtime.next_event_id.peek());

        // Once the stack is hauled off (here: taken down to one), the next step succeeds.
        {
            World_Shared_Hold hold;
            get_item_raw(full)->count = 1;
        }
        step();
        EXPECT_TRUE(destroyed(*block));
        EXPECT_EQ(1u, group_a->economic_events.events.size());
        group_a->economic_events.events.clear();
    }
}

TEST_F(Depletion_Test, AYieldOfNothingWarnsOnItsFirstStepOnly) {
    struct Bad {
        BLOCK_TYPE type;
        s64 material;
        const char* line;
    };
    const Bad cases[] = {
        {BLOCK_TYPE::TREE, 0, "item.spawn_from_tree failed tree=430 pos=(12, 0) material=0 error=3"},
        {BLOCK_TYPE::IRONORE, -3, "item.spawn_from_ore failed ore=431 pos=(12, 1) material=-3 error=3"},
    };
    Log_Capture capture;
    for (const Bad& c : cases) {
        const block_id id = c.type == BLOCK_TYPE::TREE ? 430 : 431;
        Block* block = add_resource(c.type, id, {12, static_cast<s64>(id - 430)});
        set_material(block, c.material);
        work(block, PRODUCER);
    }
    forget_changes();
    for (int i = 0; i < 5; ++i) step();
    for (const Bad& c : cases) {
        EXPECT_EQ(1u, capture.matching(c.line).size()) << capture.text();
        Block* block = block_storage_find(&chunk_a->blocks, c.type == BLOCK_TYPE::TREE ? 430 : 431);
        EXPECT_FALSE(destroyed(*block));
    }
    EXPECT_TRUE(entries(group_a).empty());
    EXPECT_TRUE(group_a->economic_events.events.empty());
}

TEST_F(Depletion_Test, RefusedRecordsOfADepletionStopTheProcess) {
    // A block without an id (as generation leaves it before its id is given) cannot have its DESTROY
    // recorded; by then the yield is placed and published, so the depletion cannot be taken back.
    for (const Depletion_Case& c : depletion_cases) {
        SCOPED_TRACE(c.name);
        const std::string message = c.type == BLOCK_TYPE::TREE ? "Tree depletion commit publication failed tree=0 stack="
                                                               : "Ore depletion commit publication failed ore=0 stack=";
        EXPECT_DEATH(
            {
                install_project_logger();
                Block* block = add_resource(c.type, 0, {14, 3});
                work(block, PRODUCER);
                step();
            },
            message);
    }
}

TEST_F(Resource_Blocks, TheInstalledTableStepsTheResourceKindsOnly) {
    const auto updates = block_update_procedures();
    const auto rules = block_acting_rules();
    for (std::size_t i = 0; i < updates.size(); ++i) {
        // A kind with an update has its acting rule, and the other way round.
        EXPECT_EQ(updates[i] != nullptr, rules[i] != nullptr) << block_type_name(static_cast<u8>(i + 1));
        EXPECT_EQ(updates[i], chunk_group_update_table.blocks[i]);
        EXPECT_EQ(rules[i], chunk_group_update_table.block_acts[i]);
    }
    for (BLOCK_TYPE type : {BLOCK_TYPE::BUSH, BLOCK_TYPE::TREE, BLOCK_TYPE::WHEAT, BLOCK_TYPE::IRONORE})
        EXPECT_NE(nullptr, updates[static_cast<std::size_t>(type) - 1]) << static_cast<int>(type);
    for (BLOCK_TYPE type : {BLOCK_TYPE::BED, BLOCK_TYPE::DOOR, BLOCK_TYPE::EXCHANGE, BLOCK_TYPE::WALL, BLOCK_TYPE::WORKSHOP})
        EXPECT_EQ(nullptr, updates[static_cast<std::size_t>(type) - 1]) << static_cast<int>(type);
}

TEST_F(Resource_Blocks, PlacedBlocksStartBuildingAndAreRemovedOnlyByTheirOwnKind) {
    struct Placement {
        const char* name;
        BlockSpawnResult (*spawn)(player_id, world_tile);
        bool (*remove)(world_tile, block_id);
        BLOCK_TYPE type;
        s32 logs;
    };
    const Placement placements[] = {
        {"bed", spawn_bed, remove_bed_from_world, BLOCK_TYPE::BED, 16},
        {"wall", spawn_wall, remove_wall_from_world, BLOCK_TYPE::WALL, 16},
        {"wheat", spawn_wheat, remove_wheat_from_world, BLOCK_TYPE::WHEAT, 0},
    };
    std::vector<std::pair<const Placement*, BlockSpawnResult>> placed;
    s64 x = 20;
    for (const Placement& p : placements) {
        SCOPED_TRACE(p.name);
        const world_tile tile{x++, 20};
        const BlockSpawnResult result = p.spawn(OWNER, tile);
        ASSERT_TRUE(result.ok);
        EXPECT_NE(0u, result.id);
        Block* block = get_block_from_pos_raw(tile);
        ASSERT_NE(nullptr, block);
        EXPECT_EQ(result.id, block->id);
        EXPECT_EQ(static_cast<u8>(p.type), static_cast<u8>(block_type_code(block->block_type)));
        EXPECT_EQ(OWNER, block->owner_id);
        EXPECT_EQ(BLOCK_STATE::BUILDING, block->state);
        EXPECT_EQ(p.logs == 0 ? nullptr : type_of<Log>(), block->needed_materials[0].material);
        EXPECT_EQ(p.logs, block->needed_materials[0].amount);
        // A placed wheat field is not sown yet: it does not act.
        EXPECT_FALSE(is_acting_block(chunk_a, block));
        // The tile is taken now.
        EXPECT_FALSE(p.spawn(OWNER, tile).ok);
        placed.emplace_back(&p, result);
    }
    EXPECT_TRUE(entries(group_a).empty());

    // Each removal takes only a block of its own kind with the id: the wall's removal given the bed's id,
    // the bed's given the wheat's, the wheat's given the wall's all refuse.
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const auto& [p, result] = placed[i];
        const BlockSpawnResult& other = placed[(i + 2) % placed.size()].second;
        EXPECT_FALSE(p->remove(other.pos, other.id)) << p->name;
        EXPECT_NE(nullptr, get_block_from_pos_raw(other.pos)) << p->name;
    }
    EXPECT_FALSE(remove_wall_from_world({99, 99}, placed[1].second.id)) << "an unloaded chunk";
    for (const auto& [p, result] : placed) {
        EXPECT_TRUE(p->remove(result.pos, result.id)) << p->name;
        EXPECT_EQ(nullptr, get_block_from_pos_raw(result.pos)) << p->name;
        EXPECT_EQ(nullptr, get_block_raw(result.id)) << p->name;
        EXPECT_FALSE(p->remove(result.pos, result.id)) << p->name;
        // The tile can be taken again.
        EXPECT_TRUE(can_place_block_at(result.pos)) << p->name;
    }
    EXPECT_TRUE(entries(group_a).empty());
}

}  // namespace
