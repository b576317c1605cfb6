// Deposit and withdrawal requests at an exchange: which stacks a deposit takes and in what order, the all
// or nothing of both requests (no refusal leaves a flag, a task or a reservation), what they publish and in
// which order, and the exchange executor's answers for them.

#include "game/economy/exchange_deposits.h"
#include "game/entity/entity_lookups.h"
#include "game/task/task_storage.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_ids.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_lookup.h"
#include "game/chunk/world_shared_hold.h"
#include "game/task/exchange_task_reach.h"
#include "game/task/task_cancel.h"
#include "game/task/task_manager.h"
#include "game/task/player_task_limit.h"
#include "tests/game/exchange_test_world.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace {

using enum EXCHANGE_ACTION_RESULT;

// Adds to the exchange test world what a request needs to make tasks: a task manager for A and for
// B, and a fobble of A's that stands in group A.
struct Deposits : Exchange_Test_World {
    void SetUp() override {
        Exchange_Test_World::SetUp();
        for (player_id id : {A, B}) {
            Player* player = get_player(id);
            // The fixture owns these managers. TearDown frees each one and clears the pointer
            // before the base fixture's TearDown, while the players can still be looked up.
            player->task_manager = new TaskManager;
            init_task_manager(player->task_manager);
        }
        // The world's worker belongs to nobody here, so that the new tasks stay in the queue to be looked at;
        // A's own worker is busy, which does not keep it from reaching the exchange.
        get_fobble_raw(CARRIER)->entity.owner_id = C;
        Fobble busy{};
        busy.entity.id = A_WORKER;
        busy.entity.owner_id = A;
        busy.entity.lifecycle_state = ENTITY_STATE::NONE;
        busy.entity.p = tile_to_world_center({4, 6});
        busy.assigned = true;
        ASSERT_TRUE(entity_storage_add(&group_a->entities, busy));
        register_entity_in_group(A_WORKER, group_a);
    }
    // The reach test below finds this fobble by its id and moves it about, so the id must stay
    // apart from CARRIER and from the 61 that another test gives to a worker of B.
    static constexpr entity_id A_WORKER = 60;
    void TearDown() override {
        for (player_id id : {A, B}) {
            Player* player = get_player(id);
            deinit_task_manager(player->task_manager);
            delete player->task_manager;
            player->task_manager = nullptr;
        }
        Exchange_Test_World::TearDown();
    }

    static Player* player(player_id id) { return get_player(id); }

    // The player's deposit tasks as "stack:amount", in queue order.
    static std::vector<std::string> deposit_tasks(player_id id) {
        std::vector<std::string> lines;
        // Queue entries without a task behind them and tasks of other kinds are passed over, so
        // this list can be shorter than queued_tasks, which counts every id in the queue.
        for (task_id queued : player(id)->task_manager->taskqueue) {
            const Task* task = get_task(queued);
            if (!task || task->task_type != type_of<ExchangeDepositTask>()) continue;
            // The cast relies on the task_type check above: the Task is the leading part of an
            // ExchangeDepositTask only when the type says so.
            const auto* deposit = reinterpret_cast<const ExchangeDepositTask*>(task);
            lines.push_back(sprint("%:%", deposit->itemid, deposit->amount));
        }
        return lines;
    }
    static s64 queued_tasks(player_id id) { return static_cast<s64>(player(id)->task_manager->taskqueue.size()); }
    static bool reserved(item_id id) { return item_state_has(get_item_raw(id)->state, ITEM_STATE::RESERVED); }
    static u64 revision(item_id id) { return get_item_raw(id)->revision; }
    // Settles each of the three journals before reading it, so that a record still waiting to be
    // settled cannot be mistaken for no record. Nothing is cleared here, so a record left by one
    // request also fails the later checks of the same test.
    bool journals_empty() {
        settle_committed_change_journal(&group_a->committed_changes);
        settle_committed_change_journal(journal());
        settle_committed_change_journal(host());
        return group_a->committed_changes.changes.empty() && journal()->changes.empty() && host()->changes.empty();
    }
    // Called after a test has laid out its stacks and custody, whose own records would otherwise
    // mix with those of the request under test.
    void clear_journals() {
        reset_committed_change_journal(&group_a->committed_changes);
        clear_journal();
        reset_committed_change_journal(host());
    }

    // The host journal's entries as "KIND OPERATION id".
    static std::vector<std::string> host_lines() {
        settle_committed_change_journal(host());
        std::vector<std::string> lines;
        for (const CommittedWorldChange& change : host()->changes) lines.push_back(sprint("% % %", change.kind, change.operation, change.id));
        return lines;
    }

    // Stores a task of player B under the id the next task would take, so that its creation is refused.
    static void block_next_task_id(s64 ahead) {
        // This call uses up an id itself, so the request's first task gets the one after it. If it
        // returns 10, the request draws 11, 12 and so on: ahead 1 blocks the first task, ahead 2
        // the second.
        const task_id next = allocate_task_id();
        SowTask blocker{};
        blocker.task.id = next + static_cast<task_id>(ahead);
        blocker.task.owner_id = B;
        // The blocker goes into B's task store and into no queue, so it changes neither A's task
        // count nor the queue that the tests look at.
        ASSERT_TRUE(task_storage_add(player(B)->task_manager->tasks, blocker));
    }
};

// The stacks are put down in the order in which the deposit is expected to take them, group A and
// group B mixed. Between them lie stacks that must be passed over, each for one reason: flagged
// already, another player's, another kind, carried, or in custody.
TEST_F(Deposits, ADepositTakesFreeLooseAndStockpiledStacksOfThePlayerInPoolOrder) {
    const item_id on_ground_a = put(Item_Test_World::ground_a(), GROUND_A, 7, type_of<Berry>(), A);
    // Flagged before the request, so its 6 Berries do not count towards what A can deposit and no
    // task may name it.
    const item_id reserved_a = put(Item_Test_World::ground_a(), GROUND_A, 6, type_of<Berry>(), A);
    item_state_set(&get_item(reserved_a)->state, ITEM_STATE::RESERVED);
    const item_id piled = put(stockpile(), STOCKPILE_IN_A, 5, type_of<Berry>(), A);
    const item_id others = put(Item_Test_World::ground_a(), GROUND_A, 9, type_of<Berry>(), B);
    const item_id logs = put(Item_Test_World::ground_a(), GROUND_A, 9, type_of<Log>(), A);
    const item_id carried = put(carrier(), CARRIER_TILE, 9, type_of<Berry>(), A);
    const item_id in_custody = give(A, type_of<Berry>(), 9);
    const item_id on_ground_b = put(Item_Test_World::ground_b(), GROUND_B, 4, type_of<Berry>(), A);
    const item_id untouched_b = put(Item_Test_World::ground_b(), GROUND_B, 3, type_of<Berry>(), A);
    clear_journals();

    // 17 > 7 + 5 + 4 + 3: refused, with nothing flagged, queued or recorded.
    EXPECT_EQ(INSUFFICIENT_ITEMS, exchange_request_deposit(market(), player(A), type_of<Berry>(), 20));
    // The stack flagged by hand above is left out of this list, since it is reserved from the
    // start.
    for (item_id id : {on_ground_a, piled, others, logs, carried, in_custody, on_ground_b, untouched_b}) EXPECT_FALSE(reserved(id)) << id;
    EXPECT_EQ(0, queued_tasks(A));
    EXPECT_TRUE(journals_empty());

    // 14 = 7 + 5 + 2: the group-B stack is flagged whole, its task delivers 2.
    const u64 before = revision(on_ground_b);
    EXPECT_EQ(TASK_CREATED, exchange_request_deposit(market(), player(A), type_of<Berry>(), 14));
    // Each stack gives all it has until the amount is met: 14 - 7 leaves 7, 7 - 5 leaves 2, and
    // the stack of 4 gives those 2. The stack of 3 behind it is not needed.
    EXPECT_THAT(deposit_tasks(A), testing::ElementsAre(sprint("%:7", on_ground_a), sprint("%:5", piled), sprint("%:2", on_ground_b)));
    for (item_id id : {on_ground_a, piled, on_ground_b}) EXPECT_TRUE(reserved(id)) << id;
    for (item_id id : {others, logs, carried, in_custody, untouched_b}) EXPECT_FALSE(reserved(id)) << id;
    // The stack is not split when the request is made. It keeps its 4 Berries, and the 2 to
    // deliver stand in the task alone; flagging it raises its revision exactly once.
    EXPECT_EQ(4, get_item(on_ground_b)->count);
    EXPECT_EQ(before + 1, revision(on_ground_b));
    // The trees in the host journal, which the frame's merge puts before the groups' stack updates.
    const std::vector<task_id>& queue = player(A)->task_manager->taskqueue;
    // Asserted rather than expected, because the next check indexes the first three entries.
    ASSERT_EQ(3u, queue.size());
    EXPECT_THAT(host_lines(), testing::ElementsAre(sprint("TASK_TREE CREATE %", queue[0]), sprint("TASK_TREE CREATE %", queue[1]),
                                                   sprint("TASK_TREE CREATE %", queue[2])));
    // One of the three flagged stacks lies in group B, so this journal has one stack update. The
    // other two, on group A's ground and in its stockpile, are counted in group A's journal below.
    EXPECT_THAT(journal_lines(), testing::ElementsAre(sprint("ITEM UPDATE % Berry", A)));
    settle_committed_change_journal(&group_a->committed_changes);
    EXPECT_EQ(2u, group_a->committed_changes.changes.size());
    const Task* task = get_task(player(A)->task_manager->taskqueue.front());
    const auto* deposit = reinterpret_cast<const ExchangeDepositTask*>(task);
    // The task's place is the exchange, where the haul ends, and not the tile of the stack to be
    // fetched.
    EXPECT_EQ(EXCHANGE_TILE, task->location);
    EXPECT_EQ(A, task->owner_id);
    // Each stack's task stands on its own with no parent, which is why the host journal shows
    // three trees and not one.
    EXPECT_EQ(0u, task->parent_id);
    EXPECT_EQ(EXCHANGE, deposit->exchangeid);
    EXPECT_EQ("Berry", deposit->item_type_name);
    EXPECT_EQ(HAUL_STATE::START, deposit->haul_state);

    // What is flagged no longer counts: 3 are left, so 4 is refused and 3 is the last stack.
    clear_journals();
    // The flag covers the whole stack, so the 2 Berries of on_ground_b that no task delivers are
    // out of reach as well.
    EXPECT_EQ(INSUFFICIENT_ITEMS, exchange_request_deposit(market(), player(A), type_of<Berry>(), 4));
    EXPECT_EQ(TASK_CREATED, exchange_request_deposit(market(), player(A), type_of<Berry>(), 3));
    EXPECT_TRUE(reserved(untouched_b));
}

TEST_F(Deposits, RequestsRefuseWhatTheyCannotDoAndLeaveNothingBehind) {
    // Enough Gold and an Axe lie on the ground, so the refusals of a zero amount and of the Axe
    // come from the request itself and not from a lack of goods.
    put(Item_Test_World::ground_a(), GROUND_A, 50, type_of<Gold>(), A);
    put(Item_Test_World::ground_a(), GROUND_A, 5, type_of<Axe>(), A);
    give(A, type_of<Gold>(), 20);
    // Reserved Gold must not help a withdrawal: 30 is less than the 35 that A has in custody but
    // more than the 20 that are free, so it is refused.
    give(A, type_of<Gold>(), 15, true);
    give(A, type_of<Berry>(), 2);
    clear_journals();
    // A player object local to this test, with C's id and no task manager. Its requests get the
    // answer for a shortage and not INVALID_REQUEST.
    Player without_manager{};
    without_manager.id = C;
    struct Case {
        const char* name;
        bool deposit;
        Exchange* exchange;
        Player* player;
        const TypeInfo* kind;
        s64 amount;
        EXCHANGE_ACTION_RESULT result;
    };
    // The code for a shortage depends on the request as well as the kind. A deposit that finds too
    // little answers INSUFFICIENT_ITEMS even for Gold, while a withdrawal answers
    // INSUFFICIENT_GOLD for Gold and INSUFFICIENT_ITEMS for other kinds.
    const Case cases[] = {
        {"deposit at no exchange", true, nullptr, player(A), type_of<Gold>(), 1, INVALID_REQUEST},
        {"deposit of no player", true, market(), nullptr, type_of<Gold>(), 1, INVALID_REQUEST},
        {"deposit of 0", true, market(), player(A), type_of<Gold>(), 0, INVALID_REQUEST},
        {"deposit of an Axe", true, market(), player(A), type_of<Axe>(), 1, INVALID_REQUEST},
        {"deposit of nothing", true, market(), player(A), type_of<Empty>(), 1, INVALID_REQUEST},
        {"deposit without a task manager", true, market(), &without_manager, type_of<Gold>(), 1, INSUFFICIENT_ITEMS},
        {"deposit of more Gold than lies about", true, market(), player(A), type_of<Gold>(), 51, INSUFFICIENT_ITEMS},
        {"withdrawal of -1", false, market(), player(A), type_of<Gold>(), -1, INVALID_REQUEST},
        {"withdrawal of an Axe", false, market(), player(A), type_of<Axe>(), 1, INVALID_REQUEST},
        {"withdrawal past the free Gold", false, market(), player(A), type_of<Gold>(), 30, INSUFFICIENT_GOLD},
        {"withdrawal past the free Berries", false, market(), player(A), type_of<Berry>(), 3, INSUFFICIENT_ITEMS},
        {"withdrawal without a task manager", false, market(), &without_manager, type_of<Gold>(), 1, INSUFFICIENT_GOLD},
    };
    // The cases run one after another on the same world with no reset, so each is checked against
    // the starting amounts and whatever a refusal left behind would show.
    for (const Case& c : cases) {
        const EXCHANGE_ACTION_RESULT result = c.deposit ? exchange_request_deposit(c.exchange, c.player, c.kind, c.amount)
                                                        : exchange_request_withdraw(c.exchange, c.player, c.kind, c.amount);
        EXPECT_EQ(c.result, result) << c.name;
        EXPECT_EQ(0, queued_tasks(A)) << c.name;
        EXPECT_EQ(20, free_of(A, type_of<Gold>())) << c.name;
        EXPECT_EQ(15, reserved_of(A, type_of<Gold>())) << c.name;
        // Sums A's reserved Gold over stacks held by chunk groups, which shows that the 50 on the
        // ground carry no flag, the refused deposit of 51 included.
        EXPECT_EQ(0, item_amount(A, type_of<Gold>(), owner_kind_mask(OWNER_KIND::CHUNK_GROUP), ITEM_RESERVATION_ONLY_RESERVED))
            << c.name;
        EXPECT_TRUE(journals_empty()) << c.name;
    }
}

// The deposit of 10 needs three tasks, 4 + 4 + 2. With the second one refused, the first must be
// undone along with every flag, and the third stack must be free too.
TEST_F(Deposits, ATaskThatCannotBeMadeTakesTheRequestsTasksAndFlagsAway) {
    const item_id first = put(Item_Test_World::ground_b(), GROUND_B, 4, type_of<Berry>(), A);
    const item_id second = put(Item_Test_World::ground_b(), GROUND_B, 4, type_of<Berry>(), A);
    const item_id third = put(Item_Test_World::ground_b(), GROUND_B, 4, type_of<Berry>(), A);
    clear_journals();
    block_next_task_id(2);  // the request's second task
    EXPECT_EQ(INSUFFICIENT_ITEMS, exchange_request_deposit(market(), player(A), type_of<Berry>(), 10));
    for (item_id id : {first, second, third}) EXPECT_FALSE(reserved(id)) << id;
    EXPECT_EQ(0, queued_tasks(A));
    // If the blocking call used up id 10, the request drew 11 for its first task and 12 for the
    // refused one, and this call returns 13. So 13 - 2 is the first task's 11, which no storage
    // may hold any more.
    EXPECT_EQ(nullptr, find_task_in_any_storage(allocate_task_id() - 2).task) << "the first task is gone again";
    // Undoing the request must also take its records back: after settling, neither the first
    // task's creation nor a flagged stack is left to publish.
    EXPECT_TRUE(journals_empty());

    // A withdrawal whose task cannot be made gives its reservation back.
    give(A, type_of<Gold>(), 20);
    clear_journals();
    // A withdrawal makes a single task, so the very next id is the one to block.
    block_next_task_id(1);
    EXPECT_EQ(INSUFFICIENT_GOLD, exchange_request_withdraw(market(), player(A), type_of<Gold>(), 8));
    EXPECT_EQ(20, free_of(A, type_of<Gold>()));
    EXPECT_EQ(0, reserved_of(A, type_of<Gold>()));
    EXPECT_EQ(0, queued_tasks(A));
}

TEST_F(Deposits, RequestsWithoutRoomInThePlayersTaskStoreAreRefusedAndReserveNothing) {
    // The limit is a global that outlives the test. The checks up to the line that restores it are
    // all EXPECT, since an ASSERT that failed would return early and leave the lowered limit to
    // later tests.
    const s64 saved_limit = player_task_limit;
    const item_id first = put(Item_Test_World::ground_b(), GROUND_B, 4, type_of<Berry>(), A);
    const item_id second = put(Item_Test_World::ground_b(), GROUND_B, 4, type_of<Berry>(), A);
    give(A, type_of<Gold>(), 20);
    clear_journals();
    // Room for one task: a deposit that needs two stacks, and so two tasks, is refused whole.
    player_task_limit = player_task_count(player(A)) + 1;
    // 6 Berries take 4 from the first stack and 2 from the second. The one task there is room for
    // is not made either, as half a deposit is no answer.
    EXPECT_EQ(INSUFFICIENT_ITEMS, exchange_request_deposit(market(), player(A), type_of<Berry>(), 6));
    EXPECT_FALSE(reserved(first));
    EXPECT_FALSE(reserved(second));
    EXPECT_EQ(0, queued_tasks(A));
    EXPECT_TRUE(journals_empty());
    // 3 Berries fit in the first stack, so one task is enough. It takes the last room and puts the
    // player at the limit for the withdrawal that follows.
    EXPECT_EQ(TASK_CREATED, exchange_request_deposit(market(), player(A), type_of<Berry>(), 3));

    // At the bound: the withdrawal reserves nothing in custody.
    EXPECT_EQ(INSUFFICIENT_GOLD, exchange_request_withdraw(market(), player(A), type_of<Gold>(), 8));
    EXPECT_EQ(20, free_of(A, type_of<Gold>()));
    EXPECT_EQ(0, reserved_of(A, type_of<Gold>()));
    // The one task is the deposit's; the refused withdrawal added none.
    EXPECT_EQ(1, queued_tasks(A));
    player_task_limit = saved_limit;
}

TEST_F(Deposits, AWithdrawalReservesItsAmountAndMakesOneTask) {
    give(A, type_of<Gold>(), 20);
    give(A, type_of<Gold>(), 15, true);
    clear_journals();
    EXPECT_EQ(TASK_CREATED, exchange_request_withdraw(market(), player(A), type_of<Gold>(), 20));
    // The 20 move from free to reserved and join the 15 already there, which makes 35. The
    // player's total custody is the same as before, so a request alone takes nothing out of the
    // exchange.
    EXPECT_EQ(0, free_of(A, type_of<Gold>()));
    EXPECT_EQ(35, reserved_of(A, type_of<Gold>()));
    ASSERT_EQ(1, queued_tasks(A));
    const Task* task = get_task(player(A)->task_manager->taskqueue.front());
    // Asserted before the cast below, which is valid for a withdrawal task only.
    ASSERT_EQ(type_of<ExchangeWithdrawTask>(), task->task_type);
    const auto* withdrawal = reinterpret_cast<const ExchangeWithdrawTask*>(task);
    EXPECT_EQ(20, withdrawal->amount);
    EXPECT_EQ("Gold", withdrawal->item_type_name);
    EXPECT_EQ(EXCHANGE, withdrawal->exchangeid);
    EXPECT_EQ(EXCHANGE_TILE, task->location);
    EXPECT_THAT(journal_lines(), testing::Contains(sprint("ASSETS %", A)));
    EXPECT_THAT(host_lines(), testing::ElementsAre(sprint("TASK_TREE CREATE %", task->id)));
}

TEST_F(Deposits, TheExchangeExecutorAnswersDepositsAndWithdrawalsWithTheMarketsByte) {
    put(Item_Test_World::ground_a(), GROUND_A, 7, type_of<Berry>(), A);
    give(A, type_of<Log>(), 3);
    struct Case {
        const char* name;
        PlayerCommand command;
        bool ok;
        EXCHANGE_ACTION_RESULT result;
    };
    // The order matters: the first deposit claims all 7 Berries and the first withdrawal all 3
    // Logs, so asking for a single one more is refused as a shortage. The last case names the
    // right exchange at a tile that is not its own.
    const Case cases[] = {
        {"deposit", make_exchange_deposit_command(EXCHANGE_TILE, EXCHANGE, type_of<Berry>(), 7), true, TASK_CREATED},
        {"deposit again", make_exchange_deposit_command(EXCHANGE_TILE, EXCHANGE, type_of<Berry>(), 1), false, INSUFFICIENT_ITEMS},
        {"withdrawal", make_exchange_withdraw_command(EXCHANGE_TILE, EXCHANGE, type_of<Log>(), 3), true, TASK_CREATED},
        {"withdrawal again", make_exchange_withdraw_command(EXCHANGE_TILE, EXCHANGE, type_of<Log>(), 1), false, INSUFFICIENT_ITEMS},
        {"deposit at another tile", make_exchange_deposit_command(GROUND_A, EXCHANGE, type_of<Berry>(), 1), false, INVALID_REQUEST},
    };
    for (const Case& c : cases) {
        const AuthoritativeCommandResult result = execute_authoritative_game_command({A, c.command});
        EXPECT_EQ(c.ok, result.ok) << c.name;
        EXPECT_EQ(c.result, result.exchange_result) << c.name;
        // The answer carries the exchange's id whether the request was carried out or refused.
        EXPECT_EQ(EXCHANGE, result.value) << c.name;
        // The error says only that the exchange turned the request down. The reason is in
        // exchange_result, checked above.
        EXPECT_EQ(c.ok ? AuthoritativeCommandError::NONE : AuthoritativeCommandError::EXCHANGE_ACTION_REJECTED, result.error)
            << c.name;
    }
    EXPECT_EQ(2, queued_tasks(A));
}

// A request that no fobble of the player could carry out is refused, whatever it asks for, and leaves nothing
// reserved: neither a stack nor custody. Ground that was never generated has no route to anywhere.
TEST_F(Deposits, RequestsNoFobbleOfThePlayerCanCarryOutAreRefused) {
    const item_id berries = put(Item_Test_World::ground_a(), GROUND_A, 7, type_of<Berry>(), B);
    give(B, type_of<Gold>(), 20);
    // Stays null through the first case, which needs B to have no fobble at all. The first case
    // with a worker creates it and the later ones move the same one.
    Fobble* worker = nullptr;
    auto place_worker = [&](world_tile tile, ENTITY_STATE state) {
        if (!worker) {
            Fobble fobble{};
            fobble.entity.id = 61;
            fobble.entity.owner_id = B;
            fobble.assigned = true;
            ASSERT_TRUE(entity_storage_add(&group_a->entities, fobble));
            register_entity_in_group(61, group_a);
            // The local fobble ends with this block, so the pointer kept for later cases has to
            // come from the lookup.
            worker = get_fobble_raw(61);
        }
        worker->entity.p = tile_to_world_center(tile);
        worker->entity.lifecycle_state = state;
    };
    const struct {
        const char* what;
        bool has_worker;
        world_tile tile;
        ENTITY_STATE state;
        EXCHANGE_ACTION_RESULT result;
    } cases[] = {
        {"a player without fobbles", false, {}, ENTITY_STATE::NONE, INVALID_REQUEST},
        {"its only fobble on ground never generated", true, {700, 700}, ENTITY_STATE::NONE, INVALID_REQUEST},
        {"its only fobble dead", true, {4, 7}, ENTITY_STATE::DESTROYED, INVALID_REQUEST},
        {"its fobble with a route", true, {4, 7}, ENTITY_STATE::NONE, TASK_CREATED},
    };
    // The case that succeeds has to come last, because it leaves the stack flagged, 8 Gold
    // reserved and two tasks queued, which the refused cases expect not to find.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.has_worker) place_worker(c.tile, c.state);
        const bool created = c.result == TASK_CREATED;
        EXPECT_EQ(exchange_request_deposit(market(), player(B), type_of<Berry>(), 7), c.result);
        EXPECT_EQ(exchange_request_withdraw(market(), player(B), type_of<Gold>(), 8), c.result);
        EXPECT_EQ(reserved(berries), created);
        EXPECT_EQ(reserved_of(B, type_of<Gold>()), created ? 8 : 0);
        // One task for the deposit and one for the withdrawal.
        EXPECT_EQ(queued_tasks(B), created ? 2 : 0);
    }
}

// A task whose exchange none of its owner's fobbles can reach any more (a seek found no route and asked) is
// cancelled on the main thread, and its claim goes back; while one fobble reaches it, or while its
// exchange's chunk is not loaded (it may be reached once it is), it waits.
TEST_F(Deposits, ATaskNoFobbleOfItsOwnerReachesIsCancelledAndGivesItsClaimBack) {
    const struct {
        const char* what;
        bool deposit;
        world_tile worker_tile;
        bool exchange_loaded;
        bool cancelled;
    } cases[] = {
        {"a deposit out of reach", true, {700, 700}, true, true},
        {"a withdrawal out of reach", false, {700, 700}, true, true},
        {"a deposit still in reach", true, {4, 6}, true, false},
        {"a deposit to an exchange of a chunk not loaded", true, {700, 700}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The request itself is refused when no fobble can reach the exchange, so the worker
        // starts each case in reach and is moved to the case's tile once the task exists.
        get_fobble_raw(A_WORKER)->entity.p = tile_to_world_center({4, 6});
        const item_id berries = put(Item_Test_World::ground_a(), GROUND_A, 7, type_of<Berry>(), A);
        give(A, type_of<Gold>(), 8);
        const EXCHANGE_ACTION_RESULT made = c.deposit ? exchange_request_deposit(market(), player(A), type_of<Berry>(), 7)
                                                      : exchange_request_withdraw(market(), player(A), type_of<Gold>(), 8);
        ASSERT_EQ(made, TASK_CREATED);
        // The newest entry is this case's task, whatever earlier cases have left in the queue.
        Task* task = get_task(player(A)->task_manager->taskqueue.back());
        ASSERT_NE(task, nullptr);
        const world_tile exchange_tile = task->location;
        // Only the task's own tile is changed, to one in a chunk that is not loaded. The exchange
        // stays where it is, and the tile is put back at the end of the case.
        if (!c.exchange_loaded) task->location = {-1000, -1000};
        get_fobble_raw(A_WORKER)->entity.p = tile_to_world_center(c.worker_tile);

        // This only asks for the check. The call after it does the work and returns how many tasks
        // it cancelled.
        request_exchange_task_reach_check(task->id);
        EXPECT_EQ(cancel_unreachable_exchange_tasks(), c.cancelled ? 1 : 0);
        EXPECT_EQ(task->state, c.cancelled ? TASK_STATE::CANCELLED : TASK_STATE::QUEUED);
        // A deposit's claim is the flag on its stack and a withdrawal's is the 8 Gold reserved in
        // custody, so each kind of case looks at its own.
        if (c.deposit) EXPECT_EQ(reserved(berries), !c.cancelled);
        else EXPECT_EQ(reserved_of(A, type_of<Gold>()), c.cancelled ? 0 : 8);
        // A second pass finds nothing to do, and that holds for the tasks left waiting too: they
        // are looked at again only after another request.
        EXPECT_EQ(cancel_unreachable_exchange_tasks(), 0) << "asked about once";

        // Out of the next case's way.
        task->location = exchange_tile;
        // A task that was left waiting still holds its claim, so it is cancelled by hand before
        // the next case.
        if (!c.cancelled) task_cancel(task, "test", 0);
        {
            World_Shared_Hold hold;
            // The stack must not be there for the next deposit. Stacks are taken in pool order, so
            // an older stack of 7 could be claimed in place of the new one, and the check of the
            // new one's flag would fail.
            get_item(berries)->state = ITEM_STATE::DESTROYED;
        }
        EXPECT_EQ(reserved_of(A, type_of<Gold>()), 0);
    }
}

}  // namespace
