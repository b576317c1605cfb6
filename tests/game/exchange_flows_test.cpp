// Deposits, withdrawals and trades with workers on the real group threads: the market's random run with
// three players' workers carrying stacks into and out of an exchange that lies across a group border from
// half of them. Every frame's end keeps each kind's sum, the reserved custody of each player and the claims
// of the RESERVED stacks; a sanitized run (thread) reports the races the item hold would let through.

#include "tests/game/exchange_flows.h"

namespace {

using Exchange_Flows = Exchange_Flows_Run;

TEST_F(Exchange_Flows, WorkersOfTwoGroupsCarryDepositsAndWithdrawalsThroughARandomMarket) {
    ASSERT_NO_FATAL_FAILURE(set_up_the_run());
    ASSERT_NO_FATAL_FAILURE(run_frames(300, 400));

    // Each kind of request was made and refused, tasks were called off, and the workers carried both ways.
    EXPECT_GT(deposits_made, 20);
    EXPECT_GT(withdrawals_made, 20);
    EXPECT_GT(requests_refused, 10);
    EXPECT_GT(tasks_cancelled, 5);
    EXPECT_GT(fills, 20);
    EXPECT_GT(custody_grew, 15);
    EXPECT_GT(custody_shrank, 10);
    // The quiet frames let every task end: what is reserved now is only what the books hold.
    EXPECT_EQ(live_exchange_tasks(), 0);
    for (ChunkGroup* group : world_tilemap.active_groups) EXPECT_TRUE(validate_item_pool(group->id)) << group->id;
}

}  // namespace
