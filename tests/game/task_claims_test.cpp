// What a task gives back when it is cancelled, succeeds or delivers: the claimed tool, the haul's stack
// (carried or lying reserved), food, a bed, and the members that named them, with one ITEM UPDATE for each
// stack whose reservation ended and nothing for stacks that are gone.

#include "definitions/logger.h"
#include "game/block/bed_sleep_claim.h"
#include "game/chunk/thread_roles.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/task/task_claims.h"
#include "tests/game/task_test_world.h"

#include <gtest/gtest.h>

namespace {

// Drives the release functions directly on tasks whose members are filled in by hand, without a
// fobble ever working on them. Each test places stacks or a bed, writes their ids into a task,
// calls the cancel, success, delivery or single release function, and then reads back the stack,
// the task and the journals. A release shows in three places that must agree: the state returns to
// NONE, the revision rises by one, and one ITEM change is recorded. Revisions and journal sizes
// are read after the setup and before the call, because the checks count from there.
struct TaskClaims : Task_Test_World {
    // A stack of the kind at the holder, with the state given.
    static item_id stack(ItemOwner owner, world_tile tile, const TypeInfo* kind, ITEM_STATE state) {
        // Neither the put nor the direct write of the state adds to the journal, so a test may
        // expect journal_size() to be 0 or 1 straight after calling this. The raw lookup also
        // serves stacks that are given a destroyed state.
        const item_id id = put(owner, tile, 1, kind);
        get_item_raw(id)->state = state;
        return id;
    }
    static u64 revision_of(item_id id) { return get_item_raw(id)->revision; }
    static s64 item_changes(item_id id) {
        // Sums the host journal and the journals of all chunk groups, so a change is counted
        // wherever it was filed. A result of 1 therefore also rules out a second record in another
        // journal.
        s64 total = changes_of(host()->changes, CommittedWorldObjectKind::ITEM, id);
        for (ChunkGroup& group : world_tilemap.chunk_groups)
            total += changes_of(group.committed_changes.changes, CommittedWorldObjectKind::ITEM, id);
        return total;
    }
};

TEST_F(TaskClaims, ACancelledCutGivesItsAxeBackOnce) {
    const item_id axe = stack(ground_b(), GROUND_B, type_of<Axe>(), ITEM_STATE::RESERVED);
    const u64 before = revision_of(axe);
    WoodCutTask* cut = root<WoodCutTask>(ADA);
    cut->task.claimed_tool_id = axe;
    task_cancel_payload(&cut->task);
    EXPECT_EQ(get_item(axe)->state, ITEM_STATE::NONE);
    EXPECT_EQ(revision_of(axe), before + 1);
    // The record belongs in group B's journal because the axe lies on B's ground. Together with
    // the journal size of 1 below, it shows that giving the tool back records the axe and nothing
    // about the task.
    EXPECT_EQ(changes_of(entries(group_b), CommittedWorldObjectKind::ITEM, axe), 1);
    EXPECT_EQ(journal_size(), 1);
    EXPECT_EQ(cut->task.claimed_tool_id, 0u);

    // Released again: nothing is left to give back.
    cut->task.claimed_tool_id = axe;
    // The id is put back by hand, but the axe is already in state NONE. The release finds no
    // reservation to end, so the journal stays at 1, while the member is cleared all the same.
    task_release_tool_claim(&cut->task);
    EXPECT_EQ(journal_size(), 1);
    EXPECT_EQ(cut->task.claimed_tool_id, 0u);
}

TEST_F(TaskClaims, AToolThatIsGoneIsSkippedAndTheClaimForgotten) {
    const struct {
        const char* what;
        item_id tool;
    } cases[] = {
        {"destroyed meanwhile", stack(ground_a(), GROUND_A, type_of<Axe>(), ITEM_STATE::DESTROYED_AND_RESERVED)},
        {"no such stack", 9999},
        {"no claim", 0},
    };
    // The member must become 0 in all three rows, whether the id names a destroyed stack, no stack
    // or nothing, and none of them may record a change.
    for (const auto& c : cases) {
        MineOreTask* mine = root<MineOreTask>(ADA);
        mine->task.claimed_tool_id = c.tool;
        task_release_tool_claim(&mine->task);
        EXPECT_EQ(mine->task.claimed_tool_id, 0u) << c.what;
        EXPECT_EQ(journal_size(), 0) << c.what;
    }
    // The destroyed stack keeps its state: writing NONE here would make a stack that is gone look
    // like a free one.
    EXPECT_EQ(get_item_raw(cases[0].tool)->state, ITEM_STATE::DESTROYED_AND_RESERVED);
    task_release_tool_claim(nullptr);
}

TEST_F(TaskClaims, ACancelledHaulPutsACarriedLogDownAndUnreservesOneLyingThere) {
    const item_id carried = stack(carrier(), CARRIER_TILE, type_of<Log>(), ITEM_STATE::RESERVED);
    const item_id lying = stack(ground_b(), GROUND_B, type_of<Log>(), ITEM_STATE::RESERVED);
    const item_id gone = stack(ground_a(), GROUND_A, type_of<Log>(), ITEM_STATE::DESTROYED_AND_RESERVED);
    const u64 lying_before = revision_of(lying);
    const u64 gone_before = revision_of(gone);

    struct Case {
        const char* what;
        item_id item;
    };
    for (const Case& c : {Case{"carried", carried}, Case{"lying reserved", lying}, Case{"destroyed", gone}}) {
        // The haul is a local value that is never added to a task storage, so the cancel has to
        // work from the task it is handed and not from a lookup by id.
        BuildsiteHaulTask haul = fresh<BuildsiteHaulTask>(ADA);
        haul.task.location = world_tile(60, 60);  // no chunk there: the carrier's own tile must be taken
        haul.itemid = c.item;
        haul.has_found_item = true;
        haul.haul_state = HAUL_STATE::HAULING;
        task_cancel_payload(&haul.task);
        EXPECT_EQ(haul.itemid, 0u) << c.what;
        EXPECT_FALSE(haul.has_found_item) << c.what;
        EXPECT_EQ(haul.haul_state, HAUL_STATE::START) << c.what;
    }
    // The log was owned by the carrier and is now owned by the ground of group A, at the tile
    // where the carrier stands and not at the haul's location (60, 60).
    EXPECT_TRUE(owner_of(carried) == ground_a());
    world_tile at;
    ASSERT_TRUE(get_item_pos(carried, &at));
    EXPECT_EQ(at, CARRIER_TILE);
    EXPECT_EQ(get_item(carried)->state, ITEM_STATE::NONE);

    EXPECT_TRUE(owner_of(lying) == ground_b()) << "a stack lying elsewhere only loses its reservation";
    EXPECT_EQ(get_item(lying)->state, ITEM_STATE::NONE);
    EXPECT_EQ(revision_of(lying), lying_before + 1);
    EXPECT_EQ(item_changes(lying), 1);

    EXPECT_EQ(get_item_raw(gone)->state, ITEM_STATE::DESTROYED_AND_RESERVED);
    // An unchanged revision and no record in any journal show that the destroyed stack was not
    // touched, although the haul still forgot its id.
    EXPECT_EQ(revision_of(gone), gone_before);
    EXPECT_EQ(item_changes(gone), 0);

    // A stack without the flag is left alone.
    const item_id free_log = stack(ground_a(), GROUND_A, type_of<Log>(), ITEM_STATE::NONE);
    task_release_carried_or_reserved_item(free_log, GROUND_A);
    EXPECT_EQ(item_changes(free_log), 0);
}

TEST_F(TaskClaims, FoodAndBedsAreGivenBackAndAWithdrawalWithoutCustodyReleasesNothing) {
    const item_id bread = stack(ground_a(), GROUND_A, type_of<Bread>(), ITEM_STATE::RESERVED);
    EatTask* eat = root<EatTask>(ADA);
    eat->itemid = bread;
    task_cancel_payload(&eat->task);
    EXPECT_EQ(get_item(bread)->state, ITEM_STATE::NONE);
    EXPECT_EQ(eat->itemid, 0u);

    Bed* bed = get_kind_globally_raw<Bed>(BED);
    ASSERT_NE(bed, nullptr);
    bed->sleeping_fobble_id = CARRIER;
    SleepTask* other = root<SleepTask>(ADA);
    other->bedid = BED;
    // The bed is held by CARRIER while this task sleeps for WORKER_B. The release compares the
    // two, leaves the bed taken, and still clears the task's own bedid.
    other->target_fobble_id = WORKER_B;
    task_cancel_payload(&other->task);
    EXPECT_EQ(bed->sleeping_fobble_id, CARRIER) << "another fobble's claim stays";
    EXPECT_EQ(other->bedid, 0u);
    SleepTask* sleep = root<SleepTask>(ADA);
    sleep->bedid = BED;
    sleep->target_fobble_id = CARRIER;
    // Here the task's fobble is the one holding the bed, so the claim ends. This goes through the
    // success path, which gives beds back just as a cancel does.
    task_finalize_success_payload(&sleep->task);
    EXPECT_EQ(bed->sleeping_fobble_id, 0u) << "the bed is free for other fobbles";
    EXPECT_EQ(sleep->bedid, 0u);
    bed->sleeping_fobble_id = WORKER_B;
    release_bed_sleep_claim(BED, 0);
    EXPECT_EQ(bed->sleeping_fobble_id, 0u) << "fobble 0 frees the bed whoever holds it";
    // No bed has this id; the call has to return quietly.
    release_bed_sleep_claim(4444, CARRIER);

    // The bread's release above has already been recorded, so the withdrawal is measured against
    // this size and not against 0.
    const s64 before = journal_size();
    ExchangeWithdrawTask* withdraw = root<ExchangeWithdrawTask>(ADA);
    withdraw->exchangeid = EXCHANGE;
    withdraw->item_type_name = "Log";
    // Zero, negative and positive amounts are treated alike: a withdrawal task names an exchange
    // and an amount but holds no stack, so cancelling it changes no member and records nothing.
    for (s64 amount : {s64{0}, s64{-2}, s64{5}}) {
        withdraw->amount = amount;
        task_cancel_payload(&withdraw->task);
        EXPECT_EQ(withdraw->amount, amount) << "the withdrawal keeps its members";
    }
    withdraw->exchangeid = 4242;  // removed
    task_cancel_payload(&withdraw->task);
    EXPECT_EQ(journal_size(), before);
}

TEST_F(TaskClaims, SuccessGivesBackOnlyWhatDeliveryDidNotHandOver) {
    const item_id carried = stack(carrier(), CARRIER_TILE, type_of<Log>(), ITEM_STATE::RESERVED);
    BuildsiteHaulTask* haul = task_add_child(manager(ADA), 0, fresh<BuildsiteHaulTask>(ADA));
    haul->itemid = carried;
    haul->has_found_item = true;
    // The haul still names its log because no delivery cleared the members. Success therefore has
    // to put the log down, or it would stay reserved in the carrier's hands.
    task_finalize_success_payload(&haul->task);
    EXPECT_TRUE(owner_of(carried) == ground_a());
    EXPECT_FALSE(haul->has_found_item);

    StockpileHaulTask stock = fresh<StockpileHaulTask>(ADA);
    stock.itemid = 1234;
    stock.haul_state = HAUL_STATE::HAULING;
    task_finalize_success_payload(&stock.task);
    EXPECT_EQ(stock.itemid, 1234u) << "a stockpile haul gave its stack away at delivery";
}

TEST_F(TaskClaims, ADeliveryClearsTheHaulsItemAndIsFatalForOtherKinds) {
    CraftHaulTask craft = fresh<CraftHaulTask>(ADA);
    craft.has_found_item = true;
    craft.itemid = 66;
    craft.haul_state = HAUL_STATE::HAULING;
    task_mark_delivered_item(&craft.task);
    EXPECT_FALSE(craft.has_found_item) << "a later seek searches anew";
    EXPECT_EQ(craft.itemid, 0u);
    EXPECT_EQ(craft.haul_state, HAUL_STATE::START);
    ExchangeDepositTask deposit = fresh<ExchangeDepositTask>(ADA);
    deposit.itemid = 67;
    deposit.haul_state = HAUL_STATE::GRABBING;
    task_mark_delivered_item(&deposit.task);
    EXPECT_EQ(deposit.itemid, 0u);
    EXPECT_EQ(deposit.haul_state, HAUL_STATE::START);
    EXPECT_EQ(journal_size(), 0) << "the delivering node records the task";
    task_mark_delivered_item(nullptr);

    BuildTask build = fresh<BuildTask>(ADA);
    // In this style the child process runs the test again from its start up to the death
    // statement. The task id in the expected text comes from the parent process, so both runs must
    // give the task the same id.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            install_project_logger();
            task_mark_delivered_item(&build.task);
        },
                 sprint("task % type BuildTask cannot commit a delivered item", build.task.id));
}

TEST_F(TaskClaims, OnAGroupThreadOnlyAFobbleOfThatGroupPutsDownWhatItCarries) {
    const item_id carried = stack(carrier(), CARRIER_TILE, type_of<Log>(), ITEM_STATE::RESERVED);  // group A
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The thread is marked as group B's inside the statement, so the mark exists in the child
    // process alone and later tests keep their thread role. The carrier belongs to group A, which
    // is what makes the release fatal.
    EXPECT_DEATH(
        {
            install_project_logger();
            mark_group_thread(group_b->id);
            task_release_carried_or_reserved_item(carried, GROUND_B);
        },
        "carried stack release");
}

}  // namespace
