// The craft-order commands through the dispatcher: every refusal in its place of the check order with nothing
// changed, what an accepted order stores and publishes, and what a removal does to the order list, the
// order's task tree and the workshop's running cycle.

#include "definitions/logger.h"
#include "game/task/task_lookup.h"
#include "tests/game/craft_order_test_world.h"
#include "tests/support/log_capture.h"

#include <string>

namespace {

using enum AuthoritativeCommandError;
using Op = CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

// SetUp registers this player but gives it no task manager, so it passes the player check and
// stops at the next one.
constexpr player_id NO_MANAGER = 5;
// Never registered by this file, so looking it up fails with MISSING_PLAYER.
constexpr player_id STRANGER = 99;
constexpr world_tile UNLOADED{-300, 7};
constexpr world_tile NOT_READY{5 * 32 + 1, 4};
// Shares the workshop's chunk, so the chunk checks pass and only the block lookup can fail: the id
// must match a block at the tile that was sent, not just somewhere in the chunk.
constexpr world_tile OTHER_TILE_OF_CHUNK{6, 5};

struct Craft_Orders : Craft_Order_World {
    void SetUp() override {
        Craft_Order_World::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the code below would go on with a half-built world.
        if (HasFatalFailure()) return;
        Player bare;
        init_player_defaults(&bare);
        bare.id = NO_MANAGER;
        authoritative_players[NO_MANAGER] = bare;
        init_chunk(world_tile_to_chunk_key(NOT_READY));  // loaded, never generated
    }
};

// All rows run against one world that is never reset, so a refusal that left anything behind would
// also show up in the rows after it.
TEST_F(Craft_Orders, RefusalsComeInCheckOrderAndChangeNothing) {
    // The defaults describe ADA's MANY order for 2 Flour, which the next test sees accepted. A row
    // therefore names only what it breaks, and its error can come from nothing else.
    struct Case {
        std::string name;
        player_id actor = ADA;
        world_tile tile = WORKSHOP_TILE;
        block_id id = WORKSHOP;
        CRAFT_ORDER_TYPE type = CRAFT_ORDER_TYPE::MANY;
        const TypeInfo* item = type_of<Flour>();
        s32 amount = 2;
        BLOCK_STATE state = BLOCK_STATE::NONE;
        AuthoritativeCommandError error = NONE;
    };
    // Rows with two faults pin the order of the checks. BOB's row also sends a null item, which
    // alone gives INVALID_CRAFT_ORDER, yet WORKSHOP_NOT_OWNED is expected, so ownership is checked
    // before the order's content.
    const std::vector<Case> cases = {
        // The earlier check wins wherever a later one would fail too.
        {.name = "actor 0", .actor = 0, .tile = UNLOADED, .error = INVALID_ACTOR},
        {.name = "unknown actor", .actor = STRANGER, .tile = UNLOADED, .error = MISSING_PLAYER},
        {.name = "no task manager", .actor = NO_MANAGER, .tile = UNLOADED, .error = MISSING_TASK_MANAGER},
        {.name = "unloaded chunk", .tile = UNLOADED, .id = 0, .error = MISSING_CHUNK},
        {.name = "chunk not ready", .tile = NOT_READY, .error = CHUNK_NOT_READY},
        {.name = "wrong id", .id = EXCHANGE, .type = CRAFT_ORDER_TYPE::NONE, .error = BLOCK_LOOKUP_FAILED},
        {.name = "other tile of the chunk", .tile = OTHER_TILE_OF_CHUNK, .error = BLOCK_LOOKUP_FAILED},
        {.name = "destroyed workshop", .state = BLOCK_STATE::DESTROYED, .error = BLOCK_LOOKUP_FAILED},
        {.name = "another player's workshop", .actor = BOB, .item = nullptr, .error = WORKSHOP_NOT_OWNED},
        {.name = "under construction", .state = BLOCK_STATE::BUILDING, .error = INVALID_CRAFT_ORDER},
        {.name = "bread at a mill", .item = type_of<Bread>(), .error = INVALID_CRAFT_ORDER},
        {.name = "no recipe makes it", .item = type_of<Gold>(), .error = INVALID_CRAFT_ORDER},
        {.name = "no item", .item = nullptr, .error = INVALID_CRAFT_ORDER},
        {.name = "MANY of 0", .amount = 0, .error = INVALID_CRAFT_ORDER},
        {.name = "MANY of -1", .amount = -1, .error = INVALID_CRAFT_ORDER},
        {.name = "kind NONE", .type = CRAFT_ORDER_TYPE::NONE, .error = INVALID_CRAFT_ORDER},
        {.name = "kind outside the list", .type = CRAFT_ORDER_TYPE(9), .error = INVALID_CRAFT_ORDER},
    };
    for (const Case& c : cases) {
        // Written for every row because the workshop is shared: a DESTROYED state left over from
        // one row would turn the following ones into BLOCK_LOOKUP_FAILED.
        shop()->block.state = c.state;
        // Read before the command and compared after it, since a refused order must not use up an
        // id.
        const u64 next_id = world.craft_order_ids.peek();
        const AuthoritativeCommandResult result = add(c.actor, c.type, c.item, c.amount, c.tile, c.id);
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        // On success value carries the order's id. Ids start at 1, so 0 can stand for no order.
        EXPECT_EQ(result.value, 0u) << c.name;
        EXPECT_EQ(result.kind, PlayerCommandKind::CRAFT_ORDER) << c.name;
        EXPECT_TRUE(shop()->orders.empty()) << c.name;
        EXPECT_EQ(world.craft_order_ids.peek(), next_id) << c.name;
        EXPECT_EQ(live_orders(), 0) << c.name;
        EXPECT_EQ(journal_size(), 0) << c.name;
    }
}

// The two orders differ in kind and item, and the ids 1 and 2 hold only because the fixture starts
// with no orders made.
TEST_F(Craft_Orders, AnAcceptedOrderWaitsAtTheEndOfTheListPublishedOnceAndCounted) {
    const AuthoritativeCommandResult many = add(ADA, CRAFT_ORDER_TYPE::MANY, type_of<Flour>(), 2);
    ASSERT_TRUE(many.ok) << sprint("%", many.error);
    EXPECT_EQ(many.value, 1u);
    EXPECT_EQ(many.count, 1u);
    EXPECT_EQ(many.error, NONE);
    // An INFINITE order keeps no amount, whatever was sent.
    const AuthoritativeCommandResult infinite = add(ADA, CRAFT_ORDER_TYPE::INFINITE, type_of<Axe>(), 7);
    ASSERT_TRUE(infinite.ok);
    EXPECT_EQ(infinite.value, 2u);

    ASSERT_EQ(order_ids(), (std::vector<craftorder_id>{1, 2}));
    const CraftOrder& first = shop()->orders[0];
    // NONE is the waiting state; scheduling moves the order to INPROGRESS.
    EXPECT_EQ(first.state, CRAFT_ORDER_STATE::NONE);
    EXPECT_EQ(first.type, CRAFT_ORDER_TYPE::MANY);
    EXPECT_EQ(first.item_type, type_of<Flour>());
    EXPECT_EQ(first.amount, 2);
    // Revision 1 is the creation itself. Each later change of state adds one, so a scheduled order
    // stands at 2.
    EXPECT_EQ(first.revision, 1u);
    // The command sent 7 for this INFINITE order, and 0 is stored.
    EXPECT_EQ(shop()->orders[1].amount, 0);
    EXPECT_EQ(live_orders(), 2);

    // An entry reads kind, operation, order id, the order's revision and the id of the workshop
    // that holds it.
    EXPECT_EQ(entries(group_a), (std::vector<CommittedWorldChange>{{Kind::CRAFT_ORDER, Op::CREATE, 1, 1, WORKSHOP},
                                                                   {Kind::CRAFT_ORDER, Op::CREATE, 2, 1, WORKSHOP}}));
    // Adding makes no task and tells nobody: the scheduler does that.
    EXPECT_TRUE(manager(ADA)->taskqueue.empty());
    EXPECT_TRUE(host()->changes.empty());
}

TEST_F(Craft_Orders, AFullWorkshopRefusesTheNextOrderUntilOneIsRemoved) {
    std::vector<craftorder_id> held;
    for (std::size_t i = 0; i < WORKSHOP_CRAFT_ORDER_LIMIT; ++i) held.push_back(order(type_of<Flour>()));
    ASSERT_EQ(shop()->orders.size(), WORKSHOP_CRAFT_ORDER_LIMIT);
    // Drops the CREATE entries made while filling the list, so that the check below sees only what
    // the refused order published.
    forget_changes();

    // The mill does make Flour, so the full list is the reason for the refusal. It has no error of
    // its own and shares INVALID_CRAFT_ORDER with malformed orders.
    const AuthoritativeCommandResult full = add(ADA, CRAFT_ORDER_TYPE::INFINITE, type_of<Flour>(), 0);
    EXPECT_FALSE(full.ok);
    EXPECT_EQ(full.error, INVALID_CRAFT_ORDER);
    EXPECT_EQ(full.value, 0u);
    EXPECT_EQ(shop()->orders.size(), WORKSHOP_CRAFT_ORDER_LIMIT);
    EXPECT_EQ(live_orders(), static_cast<s64>(WORKSHOP_CRAFT_ORDER_LIMIT));
    EXPECT_TRUE(entries(group_a).empty());

    // The place is free as soon as the removal returns; no frame or commit has to run in between.
    ASSERT_TRUE(remove(ADA, held.front()).ok);
    const AuthoritativeCommandResult again = add(ADA, CRAFT_ORDER_TYPE::MANY, type_of<Flour>(), 1);
    ASSERT_TRUE(again.ok) << sprint("%", again.error);
    EXPECT_EQ(shop()->orders.size(), WORKSHOP_CRAFT_ORDER_LIMIT);
}

// Removal fills the gap with the last order instead of shifting the rest: ids 1, 2, 3 become 3, 2.
// Positions in the list are therefore not stable, and an order has to be found again by its id.
TEST_F(Craft_Orders, RemovingTheFirstOfThreeMovesTheLastIntoItsPlace) {
    const craftorder_id first = order(type_of<Flour>());
    const craftorder_id second = order(type_of<Axe>());
    const craftorder_id third = order(type_of<Flour>(), 3);
    forget_changes();
    const u64 revision = shop()->block.revision;

    const AuthoritativeCommandResult removed = remove(ADA, first);
    ASSERT_TRUE(removed.ok) << sprint("%", removed.error);
    EXPECT_EQ(removed.value, first);
    EXPECT_EQ(removed.count, 1u);
    EXPECT_EQ(order_ids(), (std::vector<craftorder_id>{third, second}));
    EXPECT_EQ(live_orders(), 2);
    // A waiting order touches only the list.
    EXPECT_EQ(entries(group_a), (std::vector<CommittedWorldChange>{{Kind::CRAFT_ORDER, Op::DESTROY, first, 1, WORKSHOP}}));
    EXPECT_EQ(shop()->block.revision, revision);

    // The same id a second time: the order is gone, and the refusal must neither disturb the list
    // nor lower the live count again.
    const AuthoritativeCommandResult unknown = remove(ADA, first);
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, CRAFT_ORDER_NOT_FOUND);
    EXPECT_EQ(order_ids(), (std::vector<craftorder_id>{third, second}));
    EXPECT_EQ(live_orders(), 2);
}

TEST_F(Craft_Orders, RemovalSharesTheFirstChecksAndIsAllowedWhileBuilding) {
    const craftorder_id id = order(type_of<Flour>());
    forget_changes();
    struct Case {
        std::string name;
        player_id actor;
        world_tile tile;
        block_id workshop;
        AuthoritativeCommandError error;
    };
    for (const Case& c : std::vector<Case>{
             {"actor 0", 0, WORKSHOP_TILE, WORKSHOP, INVALID_ACTOR},
             {"unknown actor", STRANGER, WORKSHOP_TILE, WORKSHOP, MISSING_PLAYER},
             {"no task manager", NO_MANAGER, WORKSHOP_TILE, WORKSHOP, MISSING_TASK_MANAGER},
             {"unloaded chunk", ADA, UNLOADED, WORKSHOP, MISSING_CHUNK},
             {"chunk not ready", ADA, NOT_READY, WORKSHOP, CHUNK_NOT_READY},
             {"wrong id", ADA, WORKSHOP_TILE, BED, BLOCK_LOOKUP_FAILED},
             {"other tile", ADA, OTHER_TILE_OF_CHUNK, WORKSHOP, BLOCK_LOOKUP_FAILED},
             {"not the owner", BOB, WORKSHOP_TILE, WORKSHOP, WORKSHOP_NOT_OWNED},
         }) {
        // The id sent is that of a real waiting order in every row, so each refusal comes from the
        // actor, the tile or the workshop and not from the order.
        const AuthoritativeCommandResult result = remove(c.actor, id, c.tile, c.workshop);
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(order_ids(), std::vector<craftorder_id>{id}) << c.name;
        EXPECT_EQ(journal_size(), 0) << c.name;
    }
    // The same state makes an add fail with INVALID_CRAFT_ORDER, but an order already in the list
    // can still be taken out.
    shop()->block.state = BLOCK_STATE::BUILDING;
    EXPECT_TRUE(remove(ADA, id).ok);
    EXPECT_TRUE(shop()->orders.empty());
    EXPECT_EQ(live_orders(), 0);
}

// An INPROGRESS order with its tree; the workshop runs the cycle of `running` (0: none).
struct Removal_Of_Started_Order : Craft_Order_World {
    craftorder_id started = 0;
    // Kept as an id and not as a pointer, so the tests look the task up again after the removal.
    task_id root = 0;

    void SetUp() override {
        Craft_Order_World::SetUp();
        if (HasFatalFailure()) return;
        started = order(type_of<Flour>());
        // The call returns how many orders it scheduled. It makes the order's tree in ADA's queue
        // and raises the order's revision from 1 to 2.
        ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);
        ASSERT_EQ(manager(ADA)->taskqueue.size(), 1u);
        root = manager(ADA)->taskqueue[0];
        ASSERT_EQ(find_workshop_craft_order(shop(), started)->state, CRAFT_ORDER_STATE::INPROGRESS);
    }
    // Writes the cycle's fields straight into the workshop, with no worker and no inputs. The
    // tests only ask whether these values are kept or cleared, so which recipe it is does not
    // matter.
    void run_cycle_of(craftorder_id order, f32 progress) {
        Workshop* workshop = shop();
        workshop->workshopstate = WORKSHOP_STATE::CRAFTING;
        workshop->active_recipe = recipe_catalogue[0];
        workshop->has_active_recipe = true;
        workshop->craft_progress = progress;
        workshop->active_craftorder_id = order;
    }
};

TEST_F(Removal_Of_Started_Order, ItsCycleEndsItsTreeIsCancelledAndOnlyTheDestroyIsPublished) {
    run_cycle_of(started, 0.5f);
    forget_changes();
    // Has to exist before the removal, because the cancel reason is logged during that call.
    Log_Capture log;
    const u64 revision = shop()->block.revision;

    const AuthoritativeCommandResult removed = remove(ADA, started);
    ASSERT_TRUE(removed.ok) << sprint("%", removed.error);
    // A cancelled task can still be looked up right after the removal; it is marked CANCELLED, not
    // erased on the spot.
    Task* task = get_task(root);
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->state, TASK_STATE::CANCELLED);
    EXPECT_TRUE(log.contains("reason=craft order removed"));
    const Workshop* workshop = shop();
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_FALSE(workshop->has_active_recipe);
    // The recipe itself must be reset along with its flag, so no old inputs stay behind in the
    // workshop.
    EXPECT_EQ(workshop->active_recipe.input_count, 0);
    EXPECT_EQ(workshop->active_recipe.workshop_type, WORKSHOP_TYPE::NONE);
    EXPECT_EQ(workshop->craft_progress, 0.0f);
    EXPECT_EQ(workshop->active_craftorder_id, 0u);
    // All the cleared fields count as one change of the block: one step of the revision and one
    // UPDATE below.
    EXPECT_EQ(workshop->block.revision, revision + 1);
    EXPECT_TRUE(workshop->orders.empty());
    EXPECT_EQ(live_orders(), 0);
    // The cancellation does not send the order back to waiting on its way out: one DESTROY, nothing else.
    EXPECT_EQ(changes(Kind::CRAFT_ORDER), (std::vector<CommittedWorldChange>{{Kind::CRAFT_ORDER, Op::DESTROY, started, 2, WORKSHOP}}));
    EXPECT_EQ(changes(Kind::BLOCK), (std::vector<CommittedWorldChange>{{Kind::BLOCK, Op::UPDATE, WORKSHOP, revision + 1, 0}}));
    EXPECT_EQ(changes_of(changes(Kind::TASK), Kind::TASK, root), 1);
}

TEST_F(Removal_Of_Started_Order, AnotherOrdersRunningCycleKeepsItsRecipeAndProgress) {
    // A second order is scheduled the next frame while the workshop stays IDLE, and its cycle starts.
    const craftorder_id other = order(type_of<Axe>());
    // Returns 1 and not 2: the order that is already INPROGRESS is not scheduled again.
    ASSERT_EQ(schedule_authoritative_workshop_crafts(), 1);
    run_cycle_of(other, 0.25f);
    forget_changes();
    const u64 revision = shop()->block.revision;

    ASSERT_TRUE(remove(ADA, started).ok);
    EXPECT_EQ(get_task(root)->state, TASK_STATE::CANCELLED);
    const Workshop* workshop = shop();
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_TRUE(workshop->has_active_recipe);
    EXPECT_EQ(workshop->craft_progress, 0.25f);
    EXPECT_EQ(workshop->active_craftorder_id, other);
    // The removed order did not own the cycle, so the block is neither changed nor published,
    // although its own tree is cancelled.
    EXPECT_EQ(workshop->block.revision, revision);
    EXPECT_TRUE(changes(Kind::BLOCK).empty());
    EXPECT_EQ(order_ids(), std::vector<craftorder_id>{other});
    EXPECT_EQ(find_workshop_craft_order(shop(), other)->state, CRAFT_ORDER_STATE::INPROGRESS);
}

// An active order id of 0 on a running cycle means its order is not known. Removing a started
// order then ends the cycle, while a different nonzero id, as in the test above, protects it.
TEST_F(Removal_Of_Started_Order, ARestoredCycleOfUnknownOrderIsEndedByAnyStartedOrder) {
    run_cycle_of(0, 0.5f);
    ASSERT_TRUE(remove(ADA, started).ok);
    EXPECT_EQ(shop()->workshopstate, WORKSHOP_STATE::IDLE);
    EXPECT_FALSE(shop()->has_active_recipe);
    EXPECT_EQ(changes(Kind::BLOCK).size(), 1u);
}

TEST_F(Removal_Of_Started_Order, ARecipeKeptFromAFailedStartIsClearedWithItsOrder) {
    // SetRecipe set the order's recipe and then found the inputs short: the workshop stayed IDLE with it.
    run_cycle_of(started, 0.0f);
    // With the workshop IDLE, clearing cannot depend on the CRAFTING state; the leftover recipe is
    // matched to its order by active_craftorder_id.
    shop()->workshopstate = WORKSHOP_STATE::IDLE;
    forget_changes();
    ASSERT_TRUE(remove(ADA, started).ok);
    EXPECT_FALSE(shop()->has_active_recipe);
    EXPECT_EQ(shop()->active_craftorder_id, 0u);
    // The workshop state stays IDLE, but dropping the recipe is still a change of the block and is
    // published once.
    EXPECT_EQ(changes(Kind::BLOCK).size(), 1u);
    EXPECT_EQ(changes(Kind::CRAFT_ORDER).size(), 1u);
}

}  // namespace
