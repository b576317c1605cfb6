// The exchange branches of the hauling leaves on the real item store and custody: a deposit's pickup takes
// only its owner's stack, its drop puts the whole stack or a part into custody, a withdrawal puts its
// reserved amount down beside the exchange, and a withdrawal whose put-down failed leaves the owner's
// resting orders their reservations when the task is then cancelled.

#include "game/behaviour/haul_leaves.h"
#include "game/economy/exchange_custody.h"
#include "game/economy/exchange_deposits.h"
#include "game/economy/exchange_orders.h"
#include "game/item/item_hold.h"
#include "game/item/item_names.h"
#include "game/item/item_transfer.h"
#include "game/chunk/block_lookups.h"
#include "game/task/task_cancel.h"
#include "tests/game/leaf_test_world.h"

#include <gtest/gtest.h>

namespace {

using enum BehaviourReturnType;
using enum BEHAVIOUR_NODE_TYPE;

// Runs the hauling leaves one tick at a time against hand-built tasks, so each test picks the
// task's fields and the worker's cargo itself. Worker A stands in group A while the exchange's
// changes are journaled in group B, so the drops here work across the group border.
struct Exchange_Leaf : Leaf_World {
    static constexpr world_tile SPOT{3, 3};  // beside worker A, in group A

    void SetUp() override {
        Leaf_World::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be asked
        // for here before the world is used.
        if (HasFatalFailure()) return;
        install_haul_leaves();
        stand(a(), SPOT);
    }

    static Exchange* market() { return get_kind_globally_raw<Exchange>(EXCHANGE); }
    static ItemOwner hands() { return make_entity_item_owner(WORKER_A); }
    // Marks a stack the way a live deposit's stack is marked. The hold covers just the state write
    // and ends when the helper returns, before a leaf is ticked on the same stack.
    static item_id reserved(item_id id) {
        Item_Hold hold({id});
        item_state_set(&get_item(id)->state, ITEM_STATE::RESERVED);
        return id;
    }
    static const ItemStack* stack_of(item_id id) { return get_item_raw(id); }
    // Free and reserved custody are counted apart: with 20 in custody and 15 of it reserved, true
    // gives 15 and false gives 5.
    static s64 custody(player_id player, const TypeInfo* kind, bool reserved_part) {
        return exchange_asset_amount(market(), player, kind, reserved_part);
    }
    // Builds a deposit that is already under way, skipping the request. The stack must exist,
    // since the kind's name is read from it. The task's owner is BOB unless given, whoever owns
    // the stack, which lets a test pair a task with another player's stack.
    static ExchangeDepositTask* deposit_of(item_id stack, s64 amount, player_id owner = BOB) {
        ExchangeDepositTask value = fresh<ExchangeDepositTask>(owner);
        value.task.location = EXCHANGE_TILE;
        value.exchangeid = EXCHANGE;
        value.itemid = stack;
        value.item_type_name = std::string(get_item_raw(stack)->item_type->name);
        value.amount = amount;
        value.haul_state = HAUL_STATE::HAULING;
        return task_add_root(manager(owner), value);
    }
    // The request's two steps without telling the idle workers, so that the test runs the task itself.
    static ExchangeWithdrawTask* withdrawal_of(const TypeInfo* kind, s64 amount) {
        // Reservation comes first: if free custody is short, no task is made, and a task that does
        // exist has its amount reserved behind it.
        if (!reserve_exchange_asset(market(), BOB, kind, amount)) return nullptr;
        return create_exchange_withdraw_task_unpublished(manager(BOB), market(), kind, amount, BOB);
    }
    // Counts the group's journaled changes that match on kind, operation and id together. For
    // EXCHANGE_ASSETS the id is the player's, not the exchange's. The journal is settled before it
    // is read.
    static s64 changes(ChunkGroup* group, CommittedWorldObjectKind kind, CommittedWorldOperation operation, u64 id) {
        settle_committed_change_journal(&group->committed_changes);
        s64 n = 0;
        for (const CommittedWorldChange& change : group->committed_changes.changes)
            n += change.kind == kind && change.operation == operation && change.id == id;
        return n;
    }
    // The live ground stacks of the player and kind in group B, as their counts.
    s64 ground_b_amount(player_id player, const TypeInfo* kind) const {
        s64 total = 0;
        // Stacks and placements are parallel arrays, so one index gives both a stack and where it
        // lies. Destroyed stacks can still be in the pool and must not be summed.
        for (std::size_t i = 0; i < group_b->item_pool.stacks.size(); ++i) {
            const ItemStack& stack = group_b->item_pool.stacks[i];
            if (group_b->item_pool.placements[i].owner.kind == OWNER_KIND::CHUNK_GROUP && stack.owner_id == player &&
                stack.item_type == kind && !item_state_has(stack.state, ITEM_STATE::DESTROYED))
                total += stack.count;
        }
        return total;
    }
};

TEST_F(Exchange_Leaf, ADepositPickupTakesOnlyItsOwnersStack) {
    // Both stacks are reserved and alike in kind, count and place, so the owner is the only thing
    // that can make the first pickup fail.
    const item_id theirs = reserved(put(ground_a(), SPOT, 5, type_of<Berry>(), ADA));
    const item_id own = reserved(put(ground_a(), SPOT, 5, type_of<Berry>(), BOB));
    ExchangeDepositTask* foreign = deposit_of(theirs, 5);
    EXPECT_EQ(tick(node(ITEM_PICKUP), &foreign->task), FAILURE) << "another player's stack";
    EXPECT_EQ(owner_of(theirs), ground_a());

    // The Log in the worker's hands blocks a Berry stack the task could otherwise take. Once it is
    // dropped, the same task succeeds, so the refused tick did not spoil the task.
    const item_id cargo = put(hands(), SPOT, 1, type_of<Log>(), BOB);
    ExchangeDepositTask* deposit = deposit_of(own, 5);
    EXPECT_EQ(tick(node(ITEM_PICKUP), &deposit->task), FAILURE) << "other cargo in its hands";
    EXPECT_EQ(owner_of(own), ground_a());
    ASSERT_TRUE(drop_entity_item_to_world(cargo, SPOT));
    EXPECT_EQ(tick(node(ITEM_PICKUP), &deposit->task), SUCCESS);
    EXPECT_EQ(owner_of(own), hands());
    EXPECT_EQ(a()->state, FOBBLE_STATE::HAULING);
}

TEST_F(Exchange_Leaf, ADepositDropPutsTheWholeStackOrAPartIntoCustody) {
    // The whole stack: it moves into custody as it is, unreserved.
    const item_id whole = reserved(put(hands(), SPOT, 4, type_of<Berry>(), BOB));
    ExchangeDepositTask* all = deposit_of(whole, 4);
    ASSERT_EQ(tick(node(ITEM_DROP), &all->task), SUCCESS);
    EXPECT_EQ(owner_of(whole), exchange());
    EXPECT_FALSE(item_state_has(stack_of(whole)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(4, custody(BOB, type_of<Berry>(), false));
    // The task lets go of the stack once it is custody, so nothing later treats it as cargo still
    // to be carried.
    EXPECT_EQ(0u, all->itemid);
    EXPECT_EQ(HAUL_STATE::START, all->haul_state);
    EXPECT_EQ(1, changes(group_b, CommittedWorldObjectKind::EXCHANGE_ASSETS, CommittedWorldOperation::UPDATE, BOB));

    // A part: 5 of 8 become a new custody stack, published; 3 are put down at the fobble's feet.
    const item_id eight = reserved(put(hands(), SPOT, 8, type_of<Gold>(), BOB));
    ExchangeDepositTask* part = deposit_of(eight, 5);
    ASSERT_EQ(tick(node(ITEM_DROP), &part->task), SUCCESS);
    EXPECT_EQ(5, custody(BOB, type_of<Gold>(), false));
    // The original stack keeps its id and goes to the ground with the rest, 8 - 5 = 3, its
    // reservation lifted; the 5 in custody are a stack with a new id.
    EXPECT_EQ(owner_of(eight), ground_a());
    EXPECT_EQ(3, stack_of(eight)->count);
    EXPECT_FALSE(item_state_has(stack_of(eight)->state, ITEM_STATE::RESERVED));
    item_id added = 0;
    // The new id is not handed back by the leaf, so it is looked up in the exchange's slots. The
    // earlier deposit was Berries, so a Gold stack there can only be the new one.
    for (const ItemSlot& slot : market()->item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (stack && stack->item_type == type_of<Gold>()) added = stack->id;
    }
    ASSERT_NE(0u, added);
    EXPECT_EQ(1, changes(group_b, CommittedWorldObjectKind::ITEM, CommittedWorldOperation::CREATE, added))
        << "the chunk's subscribers see the new custody stack";
}

TEST_F(Exchange_Leaf, ADepositDropRefusesAStackThatDoesNotMatchItsTask) {
    const item_id berries = reserved(put(hands(), SPOT, 4, type_of<Berry>(), BOB));
    const item_id foreign = reserved(put(hands(), SPOT, 4, type_of<Berry>(), ADA));
    // Each case breaks one condition and leaves the others valid, so a refusal points at that
    // condition.
    struct Case {
        const char* name;
        item_id stack;
        s64 amount;
        const char* kind;
        block_id exchange;
    } cases[] = {
        {"more than the stack holds", berries, 5, "Berry", EXCHANGE},
        {"nothing", berries, 0, "Berry", EXCHANGE},
        {"another kind named", berries, 2, "Log", EXCHANGE},
        {"another owner's stack", foreign, 2, "Berry", EXCHANGE},
        {"no such exchange", berries, 2, "Berry", EXCHANGE + 1},
    };
    for (const Case& c : cases) {
        ExchangeDepositTask* task = deposit_of(c.stack, c.amount);
        // Overwrites the matching values deposit_of filled in; in the cases about amount or owner
        // these stay right.
        task->item_type_name = c.kind;
        task->exchangeid = c.exchange;
        EXPECT_EQ(tick(node(ITEM_DROP), &task->task), FAILURE) << c.name;
        // The cases share the two stacks, so each refusal must leave its stack held, whole at 4
        // and still reserved, or the next case would start from something else.
        EXPECT_EQ(owner_of(c.stack), hands()) << c.name;
        EXPECT_EQ(4, stack_of(c.stack)->count) << c.name;
        EXPECT_TRUE(item_state_has(stack_of(c.stack)->state, ITEM_STATE::RESERVED)) << c.name;
        EXPECT_EQ(0, custody(BOB, type_of<Berry>(), false) + custody(ADA, type_of<Berry>(), false)) << c.name;
    }
}

TEST_F(Exchange_Leaf, AWithdrawalPutsItsReservedAmountDownBesideTheExchange) {
    put(exchange(), EXCHANGE_TILE, 20, type_of<Gold>(), BOB);
    // Of the 20 Gold, 15 become reserved for the task and 5 stay free.
    ExchangeWithdrawTask* withdrawal = withdrawal_of(type_of<Gold>(), 15);
    ASSERT_NE(nullptr, withdrawal);

    // Short of reserved custody: nothing moves.
    withdrawal->amount = 16;
    // 16 is within the 20 in custody but above the 15 reserved: the drop does not top itself up
    // from free custody.
    EXPECT_EQ(tick(node(ITEM_DROP), &withdrawal->task), FAILURE);
    EXPECT_EQ(15, custody(BOB, type_of<Gold>(), true));
    withdrawal->amount = 15;

    ASSERT_EQ(tick(node(ITEM_DROP), &withdrawal->task), SUCCESS);
    EXPECT_EQ(0, custody(BOB, type_of<Gold>(), true));
    EXPECT_EQ(5, custody(BOB, type_of<Gold>(), false));
    // The Gold lands on group B's ground, the exchange's side, although the worker stands in group
    // A.
    EXPECT_EQ(15, ground_b_amount(BOB, type_of<Gold>()));
    EXPECT_EQ(0, withdrawal->amount) << "the claim is consumed";
    EXPECT_EQ(1, changes(group_b, CommittedWorldObjectKind::EXCHANGE_ASSETS, CommittedWorldOperation::UPDATE, BOB));
    EXPECT_EQ(FAILURE, tick(node(ITEM_DROP), &withdrawal->task)) << "nothing is put down twice";
    EXPECT_EQ(15, ground_b_amount(BOB, type_of<Gold>()));
}

// The put-down refused (the new stack's id is stored already): the amount is credited back as free
// custody, and the task's cancellation then releases nothing, so the resting ask keeps its 30 reserved.
TEST_F(Exchange_Leaf, AFailedPutDownThenACancellationLeavesTheRestingOrdersReservationsWhole) {
    put(exchange(), EXCHANGE_TILE, 50, type_of<Berry>(), BOB);
    // The ask reserves 30 of the 50 and the withdrawal below the other 20, so all 50 are reserved,
    // and custody does not show which part belongs to which.
    ASSERT_EQ(EXCHANGE_ACTION_RESULT::OK, exchange_place_ask(market(), BOB, type_of<Berry>(), 7, 30));
    ASSERT_EQ(30, custody(BOB, type_of<Berry>(), true));
    ExchangeWithdrawTask* withdrawal = withdrawal_of(type_of<Berry>(), 20);
    ASSERT_NE(nullptr, withdrawal);
    const task_id id = withdrawal->task.id;
    ASSERT_EQ(50, custody(BOB, type_of<Berry>(), true));

    // The probe is never stored; it only shows where the id counter stands. No other stack may be
    // created between here and the tick, or the blocker would hold the wrong id.
    const ItemStack probe = create_item_stack(type_of<Log>(), 1, 0, BOB);
    ItemStack blocker = probe;
    blocker.id = probe.id + 1;  // the id the put-down will take
    ItemSlot slot;
    slot.owner = ground_a();
    slot.pos = SPOT;
    ASSERT_TRUE(item_pool_add(group_a->id, blocker, slot));

    EXPECT_EQ(tick(node(ITEM_DROP), &withdrawal->task), FAILURE);
    // The withdrawal's 20 left reserved custody and came back as free: 50 - 20 = 30 reserved,
    // which is the ask's share.
    EXPECT_EQ(30, custody(BOB, type_of<Berry>(), true));
    EXPECT_EQ(20, custody(BOB, type_of<Berry>(), false)) << "credited back";
    EXPECT_EQ(0, ground_b_amount(BOB, type_of<Berry>()));

    // Worker and task are linked from both sides by hand, as they would be while the worker runs
    // it, so the cancellation meets a running task.
    a()->taskid = id;
    withdrawal->task.assigned_fobble_id = WORKER_A;
    withdrawal->task.state = TASK_STATE::RUNNING;
    // Had the task kept its amount of 20, the cancellation would release that much from the ask's
    // share, leaving 10 reserved and 40 free.
    task_cancel(get_task(id), "drop failed", WORKER_A);
    EXPECT_EQ(30, custody(BOB, type_of<Berry>(), true)) << "the ask's hold";
    EXPECT_EQ(20, custody(BOB, type_of<Berry>(), false));
}

}  // namespace
