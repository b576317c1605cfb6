// The hauling leaves on the real item store, stockpiles, blocks and workshops: what a pickup refuses, the
// three drops with their warnings, and what the haul's cancellation does with a load it could not deliver.

#include "game/behaviour/haul_leaves.h"

#include "game/item/item_hold.h"
#include "game/item/item_transfer.h"
#include "game/block/block_removal.h"
#include "game/object/specialization_json.h"
#include "game/task/task_cancel.h"
#include "tests/game/leaf_test_world.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using enum BehaviourReturnType;
using enum BEHAVIOUR_NODE_TYPE;
using Op = CommittedWorldOperation;

// The tests tick the pickup and drop leaves with a haul task and then read the result from the
// stores. A stack goes from the ground into worker A's hands and on to a stockpile tile, a
// building wall or a workshop, and its RESERVED flag and the haul's itemid have to follow it. Each
// step is checked against the stack's owner, the receiving slot or block, and the change entries
// of the chunk groups. Refusals are checked by their exact warning and by the load staying where
// it was.
struct Haul_Leaf : Leaf_World {
    static constexpr world_tile SPOT{3, 3};  // beside worker A, in group A

    void SetUp() override {
        Leaf_World::SetUp();
        // A failed assertion in the base SetUp only returns from that function, so without this
        // check the set-up would go on with a half-built world.
        if (HasFatalFailure()) return;
        install_haul_leaves();
        stand(a(), SPOT);
    }

    static ItemOwner hands() { return make_entity_item_owner(WORKER_A); }
    // Flags the stack and hands its id back, so that it can wrap a put call. The hold spans the
    // raw access to the record.
    static item_id reserved(item_id id) {
        Item_Hold hold({id});
        item_state_set(&get_item(id)->state, ITEM_STATE::RESERVED);
        return id;
    }
    // A missing stack also gives false, so a test that expects false has to prove by other means,
    // such as the owner, that the stack still exists.
    static bool is_reserved(item_id id) {
        Item_Hold hold({id});
        const ItemStack* stack = get_item_raw(id);
        return stack && item_state_has(stack->state, ITEM_STATE::RESERVED);
    }
    // The -1 for a missing stack keeps it apart from a used-up stack, whose record can remain with
    // count 0.
    static s64 count_of(item_id id) {
        Item_Hold hold({id});
        const ItemStack* stack = get_item_raw(id);
        return stack ? stack->count : -1;
    }
    // Builds a haul that is already under way and queues it. It does not reserve the target tile:
    // a test that needs a reserved slot sets it itself. The returned pointer is to the stored
    // task, so edits through it are what the leaves see.
    static StockpileHaulTask* stockpile_haul(item_id stack, world_tile tile = STOCKPILE_IN_A,
                                             stockpile_id target = STOCKPILE) {
        StockpileHaulTask value = fresh<StockpileHaulTask>(BOB);
        value.task.location = tile;
        value.itemid = stack;
        value.stockpileid = target;
        value.haul_state = HAUL_STATE::HAULING;
        StockpileHaulTask* stored = task_add_to_storage(manager(BOB), value);
        task_queue_append(manager(BOB), stored->task.id);
        return stored;
    }
    // Adds up both groups, so it does not matter which one logged the change. Entries from earlier
    // in the test count too, so callers use a fresh stack or compare with an earlier reading.
    s64 item_changes(item_id id, Op operation) {
        s64 count = 0;
        for (ChunkGroup* group : {group_a, group_b})
            for (const CommittedWorldChange& change : entries(group))
                count += change.kind == CommittedWorldObjectKind::ITEM && change.id == id && change.operation == operation;
        return count;
    }
};

TEST_F(Haul_Leaf, PickupTakesTheStackOnlyIntoEmptyHands) {
    const item_id tool = put(hands(), SPOT, 1, type_of<Axe>(), BOB);
    // Being the equipped tool is what exempts the axe from the empty-hands rule; the berry below
    // is owned by the same hands and blocks the pickup.
    a()->equipped_tool_id = tool;
    const item_id log = reserved(put(ground_a(), SPOT, 3, type_of<Log>(), BOB));
    StockpileHaulTask* haul = stockpile_haul(log);

    a()->state = FOBBLE_STATE::WALKING;
    EXPECT_EQ(tick(node(ITEM_PICKUP), &root_at<HuntTask>(SPOT)->task), FAILURE) << "not a haul";
    // The leaf sets the state before it refuses, so even a failed pickup leaves the worker in
    // HAULING.
    EXPECT_EQ(a()->state, FOBBLE_STATE::HAULING);

    const item_id cargo = put(hands(), SPOT, 1, type_of<Berry>(), BOB);
    EXPECT_EQ(tick(node(ITEM_PICKUP), &haul->task), FAILURE) << "other cargo in its hands";
    EXPECT_EQ(owner_of(log), ground_a());
    ASSERT_TRUE(drop_entity_item_to_world(cargo, SPOT));

    ASSERT_EQ(tick(node(ITEM_PICKUP), &haul->task), SUCCESS) << "only its tool in its hands";
    EXPECT_EQ(owner_of(log), hands());
    EXPECT_TRUE(is_reserved(log)) << "the reservation lasts until the drop";
    EXPECT_EQ(a()->equipped_tool_id, tool);

    Log_Capture capture;
    // The log from the successful pickup is still in its hands, so a missing stack is reported
    // even when the worker carries something.
    haul->itemid = 999999;
    EXPECT_EQ(tick(node(ITEM_PICKUP), &haul->task), FAILURE);
    EXPECT_TRUE(capture.contains(
        sprint("haul.pickup failed: missing stack task=% stack=999999 type=StockpileHaulTask", haul->task.id)));
}

TEST_F(Haul_Leaf, StockpileDropFillsTheReservedTileAndForgetsTheStack) {
    const item_id log = reserved(put(hands(), SPOT, 2, type_of<Log>(), BOB));
    // The slot is reserved by hand, as stockpile_haul does not do it, and the recount brings the
    // pile's current count into line with the slots.
    pile_slot(STOCKPILE_IN_A).state = ITEM_SLOT_STATE::RESERVED;
    stockpile_recount_current(pile());
    StockpileHaulTask* haul = stockpile_haul(log);

    ASSERT_EQ(tick(node(ITEM_DROP), &haul->task), SUCCESS);
    EXPECT_EQ(a()->state, FOBBLE_STATE::HAULING);
    EXPECT_EQ(owner_of(log), stockpile());
    EXPECT_FALSE(is_reserved(log));
    const ItemSlot& slot = pile_slot(STOCKPILE_IN_A);
    EXPECT_EQ(slot.state, ITEM_SLOT_STATE::OCCUPIED);
    EXPECT_EQ(slot.stack_id, log);
    EXPECT_EQ(pile()->current, 1);
    // With no stack named and the state back at START, the finished haul no longer refers to the
    // delivered log, so nothing done to the task later can reach the log through it.
    EXPECT_EQ(haul->itemid, 0u);
    EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
    EXPECT_GE(changes_of(entries(group_a), CommittedWorldObjectKind::STOCKPILE, STOCKPILE), 1);
}

TEST_F(Haul_Leaf, AStockpileHaulReadBackFromItsStoredTextFindsItsStackAndDelivers) {
    const item_id log = reserved(put(ground_a(), SPOT, 2, type_of<Log>(), BOB));
    pile_slot(STOCKPILE_IN_A).state = ITEM_SLOT_STATE::RESERVED;
    stockpile_recount_current(pile());
    StockpileHaulTask* haul = stockpile_haul(log);
    // What a restart makes of it: its stored text read into a fresh record, the haul from its start.
    StockpileHaulTask back{};
    ASSERT_TRUE(specialization_from_json(task_specialization_to_json(&haul->task), back));
    // The steps below move whatever this id names, so a wrong id ends the test here.
    ASSERT_EQ(back.itemid, log);
    EXPECT_EQ(back.stockpileid, STOCKPILE);
    // The fields are copied onto the stored haul because the record read back is a local that the
    // task manager does not know. From here the haul runs on the values that survived the text.
    haul->itemid = back.itemid;
    haul->stockpileid = back.stockpileid;
    haul->haul_state = back.haul_state;

    ASSERT_EQ(tick(node(ITEM_PICKUP), &haul->task), SUCCESS);
    EXPECT_EQ(owner_of(log), hands());
    ASSERT_EQ(tick(node(ITEM_DROP), &haul->task), SUCCESS);
    EXPECT_EQ(owner_of(log), stockpile());
    EXPECT_EQ(pile_slot(STOCKPILE_IN_A).stack_id, log);
    EXPECT_EQ(pile_slot(STOCKPILE_IN_A).state, ITEM_SLOT_STATE::OCCUPIED);
    EXPECT_FALSE(is_reserved(log));
}

TEST_F(Haul_Leaf, StockpileDropRefusesAnythingButALog) {
    const struct {
        const char* what;
        const TypeInfo* kind;  // null: no stack at all
        const char* got;
    } cases[] = {{"a berry", type_of<Berry>(), "Berry"}, {"no stack", nullptr, "Empty"}};
    for (const auto& c : cases) {
        // The id 888888 is never put into the store, so the drop meets a task whose stack does not
        // exist and names its type as Empty in the warning.
        const item_id id = c.kind ? reserved(put(hands(), SPOT, 1, c.kind, BOB)) : 888888;
        StockpileHaulTask* haul = stockpile_haul(id);
        Log_Capture capture;
        EXPECT_EQ(tick(node(ITEM_DROP), &haul->task), FAILURE) << c.what;
        EXPECT_TRUE(capture.contains(sprint("stockpile.drop failed: invalid stack task=% stack=% expected=Log got=%",
                                            haul->task.id, id, c.got)))
            << c.what;
        // A refused load stays in hand and stays reserved: the leaf itself cleans nothing up.
        if (c.kind) {
            EXPECT_EQ(owner_of(id), hands()) << c.what;
            EXPECT_TRUE(is_reserved(id)) << c.what;
            // Empties the hands, so that the next case meets only its own stack.
            ASSERT_TRUE(drop_entity_item_to_world(id, SPOT));
        }
    }
    EXPECT_EQ(pile()->current, 0);
}

TEST_F(Haul_Leaf, AMissingStockpileFailsAndTheCancellationPutsTheLogDownUnreserved) {
    const item_id log = reserved(put(hands(), SPOT, 2, type_of<Log>(), BOB));
    // No stockpile has the id 4711, while the log and the tile are valid, so the stockpile lookup
    // is the one thing that can fail.
    StockpileHaulTask* haul = stockpile_haul(log, STOCKPILE_IN_A, 4711);
    const task_id id = haul->task.id;
    // Worker and task have to point at each other, and the task has to be running, for the
    // cancellation to look like one in the middle of a haul.
    a()->taskid = id;
    haul->task.assigned_fobble_id = WORKER_A;
    haul->task.state = TASK_STATE::RUNNING;
    {
        Log_Capture capture;
        EXPECT_EQ(tick(node(ITEM_DROP), &haul->task), FAILURE);
        EXPECT_TRUE(capture.contains(
            sprint("stockpile.drop failed: missing stockpile task=% stockpile=4711 stack=%", id, log)));
    }
    EXPECT_EQ(owner_of(log), hands()) << "still carried";
    // The reading is taken just before the cancellation, so changes logged by the set-up or the
    // failed drop are not counted. Either an UPDATE or a MOVE is accepted as publication.
    const s64 updates_before = item_changes(log, Op::UPDATE) + item_changes(log, Op::MOVE);
    task_cancel(get_task(id), "drop failed", WORKER_A);
    EXPECT_EQ(owner_of(log), ground_a());
    EXPECT_FALSE(is_reserved(log));
    EXPECT_GT(item_changes(log, Op::UPDATE) + item_changes(log, Op::MOVE), updates_before) << "published";
}

TEST_F(Haul_Leaf, BuildSiteDropConsumesWhatTheSiteNeedsAndKeepsTheRest) {
    const struct {
        // Each case carries 10 logs. A need of 6 leaves 4 in hand, a need of 10 uses them up
        // exactly, and a need of 12 uses them up and leaves the site still wanting 2.
        s32 needed;
        s64 carried_after;  // -1: the stack is used up
    } cases[] = {{6, 4}, {10, -1}, {12, -1}};
    for (const auto& c : cases) {
        Wall* wall = place<Wall>(SPOT, BLOCK_STATE::BUILDING);
        wall->block.needed_materials[0] = {type_of<Log>(), c.needed};
        const block_id wall_id = wall->block.id;
        const item_id log = reserved(put(hands(), SPOT, 10, type_of<Log>(), BOB));
        BuildTask* build = build_with_haul(SPOT, wall_id);
        auto* haul = task_as<BuildsiteHaulTask>(first_child(&build->task));
        haul->itemid = log;
        ASSERT_EQ(tick(node(ITEM_DROP), &haul->task), SUCCESS) << c.needed;
        // The wall is looked up again by id, so the check reads what the chunk holds after the
        // drop.
        Wall* after = get_kind_from_chunk_raw<Wall>(SPOT, wall_id);
        EXPECT_EQ(after->block.needed_materials[0].amount, std::max<s32>(0, c.needed - 10)) << c.needed;
        // Unlike the stockpile and craft drops, this one does not clear itemid, not even when the
        // stack is used up.
        EXPECT_EQ(haul->itemid, log) << "the task keeps its stack";
        Item_Hold hold({log});
        const ItemStack* stack = get_item_raw(log);
        // A used-up stack is still readable here: its record remains with count 0 and the
        // DESTROYED flag in place of RESERVED.
        ASSERT_NE(stack, nullptr);
        if (c.carried_after > 0) {
            EXPECT_EQ(stack->count, c.carried_after);
            EXPECT_TRUE(item_state_has(stack->state, ITEM_STATE::RESERVED)) << "state unchanged";
            EXPECT_FALSE(item_state_has(stack->state, ITEM_STATE::DESTROYED));
            EXPECT_EQ(owner_of(log), hands());
            // The stack is new in each case, so exact counts work: one UPDATE for a partly used
            // stack, one DESTROY for a used-up one.
            EXPECT_EQ(item_changes(log, Op::UPDATE), 1);
        } else {
            EXPECT_EQ(stack->count, 0) << c.needed;
            EXPECT_TRUE(item_state_has(stack->state, ITEM_STATE::DESTROYED)) << c.needed;
            EXPECT_FALSE(item_state_has(stack->state, ITEM_STATE::RESERVED)) << c.needed;
            EXPECT_EQ(item_changes(log, Op::DESTROY), 1) << c.needed;
        }
        EXPECT_GE(changes_of(entries(group_a), CommittedWorldObjectKind::BLOCK, wall_id), 1);
        // Cleared for the next case: the tile and the hands.
        remove_block_from_world(SPOT, wall_id);
        // A used-up stack leaves nothing to put down; the rest of 4 has to leave the hands before
        // the next case puts 10 more there.
        if (c.carried_after > 0) {
            ASSERT_TRUE(drop_entity_item_to_world(log, SPOT));
        }
    }
}

TEST_F(Haul_Leaf, BuildSiteDropWarnsOfAStackNotInItsHandsOrAGoneBlock) {
    Wall* wall = place<Wall>(SPOT, BLOCK_STATE::BUILDING);
    wall->block.needed_materials[0] = {type_of<Log>(), 5};
    BuildTask* build = build_with_haul(SPOT, wall->block.id);
    auto* haul = task_as<BuildsiteHaulTask>(first_child(&build->task));

    // The type is right and only the owner is wrong. The warning is the one for a wrong type,
    // which is why it reads expected=Log got=Log.
    const item_id lying = put(ground_a(), SPOT, 4, type_of<Log>(), BOB);
    haul->itemid = lying;
    {
        Log_Capture capture;
        EXPECT_EQ(tick(node(ITEM_DROP), &haul->task), FAILURE);
        EXPECT_TRUE(capture.contains(sprint("buildsite.drop failed: invalid stack task=% stack=% expected=Log got=Log",
                                            haul->task.id, lying)));
    }
    const item_id carried = put(hands(), SPOT, 4, type_of<Log>(), BOB);
    // Now the stack is valid and the block id is not, so the failure moves on to the block lookup.
    haul->itemid = carried;
    haul->blockid = 31337;
    {
        Log_Capture capture;
        EXPECT_EQ(tick(node(ITEM_DROP), &haul->task), FAILURE);
        EXPECT_TRUE(capture.contains(sprint("buildsite.drop failed: missing block task=% block=31337 location=% stack=%",
                                            haul->task.id, SPOT, carried)));
    }
    // Neither refusal took anything: the stack keeps its 4 logs and the wall its need of 5.
    EXPECT_EQ(count_of(carried), 4);
    EXPECT_EQ(wall->block.needed_materials[0].amount, 5);
}

TEST_F(Haul_Leaf, CraftDropHandsTheStackToTheWorkshop) {
    stand(a(), {5, 4});
    CraftHaulTask value = fresh<CraftHaulTask>(BOB);
    value.task.location = WORKSHOP_TILE;
    value.workshopid = WORKSHOP;
    // The accepted type comes from the task here, while the stockpile drop above expects Log.
    value.item_type = type_of<Flour>();
    CraftHaulTask* haul = task_add_to_storage(manager(BOB), value);

    const item_id wheat = reserved(put(hands(), {5, 4}, 2, type_of<ItemWheat>(), BOB));
    haul->itemid = wheat;
    {
        Log_Capture capture;
        EXPECT_EQ(tick(node(ITEM_DROP), &haul->task), FAILURE);
        EXPECT_TRUE(capture.contains(sprint("craft.drop failed: wrong stack type task=% stack=% expected=Flour got=ItemWheat",
                                            haul->task.id, wheat)));
    }
    // The stack is still the wrong type, yet the warning is now about the missing reference, so
    // the workshop is looked up before the type is compared.
    haul->workshopid = 4040;
    {
        Log_Capture capture;
        EXPECT_EQ(tick(node(ITEM_DROP), &haul->task), FAILURE);
        EXPECT_TRUE(capture.contains(sprint("craft.drop failed: missing reference task=% workshop=4040 stack=% location=%",
                                            haul->task.id, wheat, WORKSHOP_TILE)));
    }
    haul->workshopid = WORKSHOP;
    // The wheat goes down first, so that the flour is the only load in hand for the drop that must
    // succeed.
    ASSERT_TRUE(drop_entity_item_to_world(wheat, {5, 4}));
    const item_id flour = reserved(put(hands(), {5, 4}, 2, type_of<Flour>(), BOB));
    haul->itemid = flour;
    ASSERT_EQ(tick(node(ITEM_DROP), &haul->task), SUCCESS);
    EXPECT_EQ(owner_of(flour), workshop());
    EXPECT_FALSE(is_reserved(flour));
    EXPECT_EQ(haul->itemid, 0u);
    EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
    EXPECT_GE(changes_of(entries(group_a), CommittedWorldObjectKind::BLOCK, WORKSHOP), 1);
}

TEST_F(Haul_Leaf, ExchangeKindsAndOtherKindsFailTheDrop) {
    const item_id log = reserved(put(hands(), SPOT, 1, type_of<Log>(), BOB));
    ExchangeDepositTask deposit = fresh<ExchangeDepositTask>(BOB);
    deposit.itemid = log;
    // This haul names a log that really is in the worker's hands and still fails, so it is the
    // kind of task that decides and not the state of the stack.
    ExchangeDepositTask* stored = task_add_root(manager(BOB), deposit);
    EXPECT_EQ(tick(node(ITEM_DROP), &stored->task), FAILURE);
    EXPECT_EQ(tick(node(ITEM_DROP), &root_at<ExchangeWithdrawTask>(SPOT)->task), FAILURE);
    EXPECT_EQ(tick(node(ITEM_DROP), &root_at<BuildTask>(SPOT)->task), FAILURE);
    // A null task fails like an unsupported kind.
    EXPECT_EQ(tick(node(ITEM_DROP), nullptr), FAILURE);
    EXPECT_EQ(owner_of(log), hands());
}

// A restart brings a fobble back without its task but with the load it carried: with nothing to deliver it
// to, its next step puts the load down where it stands, unreserved and published, so that a haul can find it.
// A stack that a haul read back with it still names stays reserved for that haul: unreserved, the stockpile
// scheduling would give it a second haul while the first keeps its tile.
TEST_F(Haul_Leaf, AFobbleWithoutATaskPutsDownWhatItCarriesButItsTool) {
    struct Load {
        const TypeInfo* kind;
        bool reserved;
        // A named stack must end up reserved, whatever its flag was at the start.
        bool named = false;  // a queued haul names the stack
    };
    const struct {
        const char* what;
        bool tool;
        std::vector<Load> loads;
    } cases[] = {
        {"a reserved log beside its tool", true, {{type_of<Log>(), true}}},
        {"two stacks and no tool", false, {{type_of<Log>(), false}, {type_of<Berry>(), false}}},
        {"only its tool", true, {}},
        {"a log its queued haul names beside one no task names",
         false,
         {{type_of<Log>(), true, true}, {type_of<Log>(), true, false}}},
        {"a log its queued haul names that lost its flag", true, {{type_of<Log>(), false, true}}},
    };
    const world_tile feet{3, 2};
    for (const auto& c : cases) {
        stand(a(), feet);
        // Puts the worker in the state of one restored without a task: no task id, not assigned
        // and idle.
        a()->taskid = 0;
        a()->assigned = false;
        a()->state = FOBBLE_STATE::IDLE;
        const item_id tool = c.tool ? put(hands(), feet, 1, type_of<Axe>(), BOB) : 0;
        a()->equipped_tool_id = tool;
        std::vector<item_id> carried;
        std::vector<StockpileHaulTask*> hauls;
        for (const Load& load : c.loads) {
            const item_id id = put(hands(), feet, 2, load.kind, BOB);
            carried.push_back(load.reserved ? reserved(id) : id);
            if (!load.named) continue;
            hauls.push_back(stockpile_haul(id));
            // The helper makes a haul that is under way, so it is set back to one that waits in
            // the queue from its start, with no worker.
            hauls.back()->task.state = TASK_STATE::QUEUED;
            hauls.back()->haul_state = HAUL_STATE::START;
        }
        // One step is enough: the checks below allow no second update for the load to come down.
        update(a(), STEP);
        for (std::size_t i = 0; i < carried.size(); ++i) {
            const item_id id = carried[i];
            EXPECT_EQ(owner_of(id), ground_a()) << c.what;
            world_tile at{};
            {
                Item_Hold hold({id});
                EXPECT_TRUE(get_item_pos(id, &at)) << c.what;
            }
            EXPECT_EQ(at, feet) << c.what << ": under the fobble";
            // The flag has to equal named in both directions. The unnamed log loses the flag it
            // had, and in the last case the named log gains the flag it lacked.
            EXPECT_EQ(is_reserved(id), c.loads[i].named) << c.what << ": stack " << i;
            // Exactly one MOVE, so the load is put down once. Ids are new in each case, so earlier
            // cases do not add to the count.
            EXPECT_EQ(item_changes(id, Op::MOVE), 1) << c.what << ": published";
        }
        for (StockpileHaulTask* haul : hauls) {
            EXPECT_EQ(haul->task.state, TASK_STATE::QUEUED) << c.what << ": the haul waits for a fobble";
            // Left queued, this haul would still be waiting when the next case updates the same
            // worker. Setting the state directly does not touch the stack.
            haul->task.state = TASK_STATE::CANCELLED;
        }
        if (tool != 0) {
            EXPECT_EQ(owner_of(tool), hands()) << c.what << ": the tool stays in hand";
            EXPECT_EQ(a()->equipped_tool_id, tool) << c.what;
            EXPECT_EQ(item_changes(tool, Op::MOVE), 0) << c.what;
            // The tool stays in hand by design, so the test has to take it away itself before the
            // next case, which may start without one.
            ASSERT_TRUE(drop_entity_item_to_world(tool, feet));
        }
        a()->equipped_tool_id = 0;
    }
}

}  // namespace
