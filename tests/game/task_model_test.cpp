// The task model, trees, removal and lookups on the task test world: what a creator's header holds, where
// roots and children are stored, queued and listed, what an unlink records and where, what removal and
// teardown leave, and which task each lookup answers.

#include "definitions/logger.h"
#include "game/chunk/thread_roles.h"
#include "game/task/task_ids.h"
#include "game/task/task_removal.h"
#include "tests/game/task_test_world.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Which kind goes where is the compiler's to refuse.
template <class Kind>
constexpr bool storable = requires(TaskManager* manager, const Kind& task) { task_add_to_storage(manager, task); };
// A call that does not compile turns the requires-expression into false instead of breaking the
// build, so a refusal can be asserted below. That works only while the refusal is part of the
// function's signature; an error inside its body would still stop compilation.
template <class Kind>
constexpr bool root_kind = requires(TaskManager* manager, const Kind& task) { task_add_root(manager, task); };
// The parent id 1 only completes the call. A requires-expression is never evaluated, so no such
// task has to exist.
template <class Kind>
constexpr bool child_kind = requires(TaskManager* manager, const Kind& task) { task_add_child(manager, 1, task); };
static_assert(!storable<WalkTask> && !root_kind<WalkTask> && !child_kind<WalkTask>);
// A stockpile haul is neither root nor child: the add functions for those refuse it at compile
// time. Whoever stores one has to queue it in a separate step, or no queue will name it.
static_assert(storable<StockpileHaulTask> && !root_kind<StockpileHaulTask> && !child_kind<StockpileHaulTask>);
static_assert(storable<BuildsiteHaulTask> && !root_kind<BuildsiteHaulTask> && child_kind<BuildsiteHaulTask>);
static_assert(storable<CraftHaulTask> && !root_kind<CraftHaulTask> && child_kind<CraftHaulTask>);
static_assert(root_kind<BuildTask> && !child_kind<BuildTask> && root_kind<SleepTask> && !child_kind<EatTask>);

struct Tasks : Task_Test_World {};

// Runs the header set-up once for each kind in Task_Kinds, on a task whose fields were dirtied
// first, so that a field the set-up resets can be told from one that was zero anyway.
TEST_F(Tasks, EveryKindCarriesItsToolNeedAndAFreshHeader) {
    // The counter holds the next id to hand out, not the last one used: after set(5) the first
    // kind gets 5, the second 6.
    world.task_ids.set(5);
    task_id expected = 5;
    // The lambda is instantiated per kind but captures the counter by reference, so the expected
    // id runs on from one kind to the next.
    for_each_type(Task_Kinds{}, [&]<class Kind>() {
        Kind task{};
        task.task.location = world_tile(3, 4);
        // A worker and a retry time left over from earlier use must not survive into a new header,
        // while the location set above must.
        task.task.assigned_fobble_id = 9;
        task.task.next_assignment_attempt_time = 12.5;
        // The parent id 77 is expected back just as it was passed; this test makes no task with
        // that id.
        init_task_header(&task.task, manager(ADA), ADA, 77);
        const std::string_view kind = type_display_name(type_of<Kind>());
        const bool cuts = std::is_same_v<Kind, WoodCutTask>;
        const bool mines = std::is_same_v<Kind, MineOreTask>;
        // Wood cutting and ore mining are the two kinds that name a tool, and for both it is
        // optional by default. A new kind with a tool need has to be added to these two
        // expectations.
        EXPECT_EQ(task.task.tool.action,
                  cuts ? TOOL_ACTION::WOODCUTTING : mines ? TOOL_ACTION::MINING : TOOL_ACTION::NONE) << kind;
        EXPECT_EQ(task.task.tool.requirement,
                  cuts || mines ? TASK_TOOL_REQUIREMENT::OPTIONAL : TASK_TOOL_REQUIREMENT::NONE) << kind;
        EXPECT_EQ(task.task.id, expected++) << kind << ": ids are consecutive";
        EXPECT_EQ(task.task.owner_id, ADA) << kind;
        EXPECT_EQ(task.task.parent_id, 77u) << kind;
        EXPECT_EQ(task.task.assigned_fobble_id, 0u) << kind;
        EXPECT_EQ(task.task.state, TASK_STATE::QUEUED) << kind;
        EXPECT_EQ(task.task.revision, 1u) << kind << ": the compiled default is 0";
        EXPECT_EQ(task.task.next_assignment_attempt_time, 0.0) << kind;
        EXPECT_EQ(task.task.location, world_tile(3, 4)) << kind << ": what the caller set stays";
        EXPECT_EQ(task.task.task_type, type_of<Kind>()) << kind;
    });

    // Remembering 41 moves the counter to 42 only if it is not past that already. The loop left it
    // at 5 plus the number of kinds, so this expectation holds for up to 37 kinds.
    remember_task_id(41);
    EXPECT_EQ(fresh<GatherTask>(ADA).task.id, 42u) << "after a load whose highest stored id is 41";
    // The line above used up 42, leaving the counter at 43. Remembering 7 must not lower it, or
    // ids of live tasks would be handed out a second time.
    remember_task_id(7);
    EXPECT_EQ(fresh<GatherTask>(ADA).task.id, 43u) << "a lower stored id takes nothing back";
}

TEST_F(Tasks, ActiveStatesAndChildLists) {
    const struct {
        TASK_STATE state;
        bool active;
    } cases[] = {{TASK_STATE::NONE, false},    {TASK_STATE::QUEUED, true},     {TASK_STATE::ASSIGNED, true},
                 {TASK_STATE::RUNNING, true},  {TASK_STATE::COMPLETED, false}, {TASK_STATE::CANCELLED, false}};
    for (const auto& c : cases) {
        Task task{};
        task.state = c.state;
        EXPECT_EQ(task_is_active(&task), c.active) << sprint("%", c.state);
    }
    // Null counts as inactive, so the result of a failed lookup can be passed straight in.
    EXPECT_FALSE(task_is_active(nullptr));
    Task parent{};
    // The ids are written into the list by hand, with no tasks stored for them: membership is read
    // from the parent's list alone.
    parent.children = {4, 6};
    EXPECT_TRUE(task_children_contain(&parent, 6));
    EXPECT_FALSE(task_children_contain(&parent, 5));
    EXPECT_FALSE(task_children_contain(nullptr, 4));
}

TEST_F(Tasks, RootsAreQueuedInOrderAsQueuedRootsWithOneCreateLineEach) {
    Log_Capture capture;
    GatherTask value = fresh<GatherTask>(ADA);
    // Parent and state are wrong for a root on purpose. The stored copy must come out with parent
    // 0 and QUEUED, whatever the caller's value held.
    value.task.parent_id = 99;
    value.task.state = TASK_STATE::RUNNING;
    value.task.location = world_tile(5, -6);
    GatherTask* first = task_add_root(manager(ADA), value);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->task.parent_id, 0u);
    EXPECT_EQ(first->task.state, TASK_STATE::QUEUED);
    EXPECT_EQ(value.task.parent_id, 99u) << "the caller's value is left as it was";
    // Compares addresses, not contents: the lookup has to answer the stored task's own header, so
    // that a change made through either pointer is seen through the other.
    EXPECT_EQ(get_task(first->task.id), &first->task);
    HuntTask* second = root<HuntTask>(ADA);
    ASSERT_NE(second, nullptr);
    EXPECT_THAT(manager(ADA)->taskqueue, ElementsAre(first->task.id, second->task.id));
    EXPECT_EQ(capture.matching("task.create root").size(), 2u);
    EXPECT_TRUE(capture.contains(sprint("[Info] [Tasks] task.create root id=% type=GatherTask owner=1 location=%",
                                        first->task.id, world_tile(5, -6))))
        << capture.text();
}

TEST_F(Tasks, BuildTasksComeWithTheirHaulOnlyWhenTheyNeedMaterial) {
    BuildTask* bare = add_build_task(manager(ADA), world_tile(3, 3), 500, ADA, false);
    ASSERT_NE(bare, nullptr);
    EXPECT_THAT(bare->task.children, IsEmpty());
    EXPECT_EQ(manager(ADA)->tasks->count, 1);

    Log_Capture capture;
    // The first build task is read again further down, after this second one has gone into the
    // same storage, so the test relies on stored tasks keeping their address when others are
    // added.
    BuildTask* site = add_build_task(manager(ADA), world_tile(4, 5), 501, ADA, true);
    ASSERT_NE(site, nullptr);
    ASSERT_EQ(site->task.children.size(), 1u);
    auto* haul = task_as<BuildsiteHaulTask>(get_task(site->task.children[0]));
    ASSERT_NE(haul, nullptr);
    EXPECT_EQ(haul->task.task_type, type_of<BuildsiteHaulTask>());
    EXPECT_EQ(haul->task.parent_id, site->task.id);
    EXPECT_EQ(haul->task.location, world_tile(4, 5));
    EXPECT_EQ(haul->blockid, 501u);
    EXPECT_EQ(haul->task.owner_id, ADA);
    EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
    // Only roots stand in the queue. A haul is reached through its root's child list, as
    // get_next_subtask does; queued as well, it could be offered on its own, out of its tree's
    // order.
    EXPECT_THAT(manager(ADA)->taskqueue, ElementsAre(bare->task.id, site->task.id)) << "the haul is not queued";
    EXPECT_TRUE(capture.contains(sprint("task.create child id=% type=BuildsiteHaulTask parent=% owner=1",
                                        haul->task.id, site->task.id)));
    EXPECT_EQ(add_buildsite_haul_task(manager(ADA), nullptr), nullptr);
    // The three are the bare build task, the second one and its haul. The call with a null parent
    // stored nothing.
    EXPECT_EQ(manager(ADA)->tasks->count, 3);
}

// The index of a child is its place in the parent's list, that of a root its place in the owner's
// queue. Here the queue is site, gather, third, giving 0, 1 and 2, while the second haul is 1
// under its site.
TEST_F(Tasks, OrderIndexesFollowTheirLists) {
    BuildTask* site = add_build_task(manager(ADA), world_tile(1, 1), 50, ADA, true);
    BuildsiteHaulTask* second = add_buildsite_haul_task(manager(ADA), site);
    GatherTask* gather = root<GatherTask>(ADA);
    HuntTask* third = root<HuntTask>(ADA);
    ASSERT_TRUE(site && second && gather && third);
    EXPECT_EQ(task_order_index(second ? &second->task : nullptr), 1);
    EXPECT_EQ(task_order_index(&third->task), 2);
    EXPECT_EQ(task_order_index(&site->task), 0);
    // An assigned root has left the queue.
    manager(ADA)->taskqueue.erase(manager(ADA)->taskqueue.begin() + 2);
    // Zero means both "first" and "in no list", so a caller cannot tell from the index alone
    // whether the task is still queued.
    EXPECT_EQ(task_order_index(&third->task), 0);
    EXPECT_EQ(task_order_index(nullptr), 0);
}

TEST_F(Tasks, AChildWhoseParentIsMissingIsStoredListedNowhereAndLoggedNowhere) {
    Log_Capture capture;
    // A missing parent is no reason to refuse the task: it is stored and keeps the parent id 999,
    // though neither a queue nor a child list names it. It can then be found by its id, but not by
    // walking the queue.
    BuildsiteHaulTask* orphan = task_add_child(manager(ADA), 999, fresh<BuildsiteHaulTask>(ADA, 999));
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(orphan->task.parent_id, 999u);
    EXPECT_EQ(get_task(orphan->task.id), &orphan->task);
    EXPECT_THAT(manager(ADA)->taskqueue, IsEmpty());
    EXPECT_FALSE(capture.contains("task.create")) << capture.text();
}

TEST_F(Tasks, AStoredIdIsRefusedWithALineNamingBothOwners) {
    GatherTask* held = root<GatherTask>(BOB);
    ASSERT_NE(held, nullptr);
    Log_Capture capture;
    // The copy keeps the id of Bob's task, and that is what gets it refused; the owner is changed
    // next, so the clash is between two players' storages.
    GatherTask copy = held->task.owner_id == BOB ? *held : GatherTask{};
    copy.task.owner_id = ADA;
    copy.task.children.clear();
    EXPECT_EQ(task_add_to_storage(manager(ADA), copy), nullptr);
    EXPECT_EQ(task_add_root(manager(ADA), copy), nullptr);
    // Ids are unique across kinds as well as across players: a hunt may not take the id of a
    // stored gather task, even in the same manager.
    HuntTask other_kind{};
    other_kind.task.id = held->task.id;
    other_kind.task.owner_id = BOB;
    EXPECT_EQ(task_add_root(manager(BOB), other_kind), nullptr) << "the same storage, another kind";
    EXPECT_THAT(manager(ADA)->taskqueue, IsEmpty());
    EXPECT_THAT(manager(BOB)->taskqueue, ElementsAre(held->task.id));
    EXPECT_EQ(manager(ADA)->tasks->count, 0);
    EXPECT_EQ(manager(BOB)->tasks->count, 1);
    // Two lines, one for each of Ada's attempts above. The refused hunt belongs to Bob and would
    // be logged with owner=2, so this pattern does not count it.
    EXPECT_EQ(capture.matching(sprint("[Error] [Tasks] task.store refused duplicate id=% owner=1 stored_owner=2",
                                      held->task.id)).size(), 2u);
    EXPECT_FALSE(capture.contains("task.create"));
    EXPECT_EQ(get_task(held->task.id), &held->task);
}

// The site has three hauls, the first hung by add_build_task. Each unlink raises the site's
// revision by one, from 1 to 3, and records the site in one group's journal.
TEST_F(Tasks, UnlinkingTheMiddleChildKeepsTheOrderAndRecordsOneParentUpdateInTheWorkersJournal) {
    BuildTask* site = add_build_task(manager(ADA), world_tile(1, 1), 50, ADA, true);
    BuildsiteHaulTask* middle = add_buildsite_haul_task(manager(ADA), site);
    BuildsiteHaulTask* last = add_buildsite_haul_task(manager(ADA), site);
    ASSERT_TRUE(site && middle && last);
    const task_id first_id = site->task.children[0];
    // The group of the task's assigned worker decides which journal takes the change. The fallback
    // passed to the unlink is in group B, so an entry in group A shows that the worker came first.
    middle->task.assigned_fobble_id = CARRIER;  // in group A

    task_unlink_from_parent(&middle->task, WORKER_B);
    EXPECT_THAT(site->task.children, ElementsAre(first_id, last->task.id));
    EXPECT_EQ(site->task.revision, 2u);
    EXPECT_EQ(middle->task.parent_id, 0u);
    EXPECT_EQ(changes_of(entries(group_a), CommittedWorldObjectKind::TASK, site->task.id), 1);
    // One entry in total: the parent's shorter list is recorded, but the child's own cleared link
    // is not.
    EXPECT_EQ(journal_size(), 1);

    // Without a worker the fallback's group takes it.
    task_unlink_from_parent(&last->task, WORKER_B);
    EXPECT_THAT(site->task.children, ElementsAre(first_id));
    EXPECT_EQ(changes_of(entries(group_b), CommittedWorldObjectKind::TASK, site->task.id), 1);
    EXPECT_EQ(site->task.revision, 3u);
}

TEST_F(Tasks, UnlinkingFromAMissingOrUnawareParentOnlyClearsTheLink) {
    BuildTask* site = add_build_task(manager(ADA), world_tile(1, 1), 50, ADA, false);
    ASSERT_NE(site, nullptr);
    BuildsiteHaulTask* orphan = task_add_child(manager(ADA), 999, fresh<BuildsiteHaulTask>(ADA, 999));
    // It names the site as its parent but is not in the site's child list, so unlinking it takes
    // nothing out and must leave the site's revision and the journal alone.
    BuildsiteHaulTask unlisted = fresh<BuildsiteHaulTask>(ADA, site->task.id);  // never hung under it
    ASSERT_NE(orphan, nullptr);
    task_unlink_from_parent(&orphan->task, CARRIER);
    task_unlink_from_parent(&unlisted.task, CARRIER);
    EXPECT_EQ(orphan->task.parent_id, 0u);
    EXPECT_EQ(unlisted.task.parent_id, 0u);
    EXPECT_EQ(site->task.revision, 1u);
    EXPECT_EQ(journal_size(), 0);
    task_unlink_from_parent(nullptr, CARRIER);
    task_unlink_from_parent(&site->task, CARRIER);  // a root
    EXPECT_EQ(journal_size(), 0);
}

TEST_F(Tasks, ChangingLinksOnAGroupThreadOutsideTheHoldStopsTheProcess) {
    BuildTask* site = add_build_task(manager(ADA), world_tile(1, 1), 50, ADA, true);
    ASSERT_NE(site, nullptr);
    Task* haul = get_task(site->task.children[0]);
    // In this style the child process starts the test program anew and runs this test up to the
    // death statement, so the set-up above is repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process only, so the logger and the group mark set in it do
    // not reach the test's own thread. No shared-state hold is taken, which is what the unlink
    // stops on.
    EXPECT_DEATH(
        {
            install_project_logger();
            mark_group_thread(1);
            task_unlink_from_parent(haul, CARRIER);
        },
        "task parent unlink outside the shared-state hold");
    // Adding a root is refused on a group thread in the same way, and the message names the group
    // the thread was marked with.
    EXPECT_DEATH(
        {
            install_project_logger();
            mark_group_thread(2);
            root<GatherTask>(ADA);
        },
        "on the thread of chunk group 2");
}

TEST_F(Tasks, RemovalTakesOneQueueEntryAndTheStoredTaskOnce) {
    GatherTask* twice = root<GatherTask>(ADA);
    HuntTask* between = root<HuntTask>(ADA);
    ASSERT_TRUE(twice && between);
    // The id is copied because the removal ends the stored task, after which the pointer must not
    // be read.
    const task_id id = twice->task.id;
    // The queue is now id, between, id. Removal takes out the first match only and leaves a stale
    // id at the back, so code that walks the queue has to cope with ids that have no task.
    manager(ADA)->taskqueue.push_back(id);
    EXPECT_TRUE(task_remove_from_storage(&twice->task));
    EXPECT_THAT(manager(ADA)->taskqueue, ElementsAre(between->task.id, id)) << "only the first entry goes";
    EXPECT_EQ(get_task(id), nullptr);
    EXPECT_EQ(manager(ADA)->tasks->count, 1);
    EXPECT_FALSE(task_remove_from_storage(get_task(id)));
    EXPECT_FALSE(task_remove_from_storage(nullptr));

    // A task whose owner has no player record is found through the manager that holds it.
    HuntTask stray = fresh<HuntTask>(BOB);
    // No player has the id 99, so the owner in the header leads to no manager, and the one holding
    // the task has to be found by its contents.
    stray.task.owner_id = 99;
    HuntTask* stored = task_add_to_storage(manager(BOB), stray);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(task_manager_for_task(&stored->task), manager(BOB));
    EXPECT_TRUE(task_remove_from_storage(&stored->task));
    // The local value still has the id and can be read here; only the stored copy was removed.
    EXPECT_FALSE(task_manager_contains(manager(BOB), stray.task.id));
}

TEST_F(Tasks, TeardownReleasesEveryTreeAndLeavesNoStorage) {
    add_build_task(manager(ADA), world_tile(1, 1), 50, ADA, true);
    const task_id root_id = manager(ADA)->taskqueue[0];
    // The manager itself outlives its teardown, which drops the storage and empties the queue. The
    // lookups below therefore run on a manager whose storage is null.
    TaskManager* torn = manager(ADA);
    deinit_task_manager(torn);
    EXPECT_EQ(torn->tasks, nullptr);
    EXPECT_THAT(torn->taskqueue, IsEmpty());
    EXPECT_EQ(get_task(root_id), nullptr);
    EXPECT_FALSE(task_manager_contains(torn, root_id));
    deinit_task_manager(nullptr);
    // The id may be stored again once its task is gone.
    init_task_manager(torn);
    // The header is filled by hand, since init_task_header would hand out a new id. Storing the
    // old id succeeds only if teardown released it along with the task.
    GatherTask again{};
    again.task.id = root_id;
    EXPECT_NE(task_add_to_storage(torn, again), nullptr);
}

TEST_F(Tasks, GetTaskSearchesEveryPlayerAndAnswersFinishedTasks) {
    GatherTask* bobs = root<GatherTask>(BOB);
    ASSERT_NE(bobs, nullptr);
    // Lookup by id does not filter by state, unlike the find_active lookups: a finished task is
    // answered for as long as it is stored.
    bobs->task.state = TASK_STATE::COMPLETED;
    EXPECT_EQ(get_task(bobs->task.id), &bobs->task);
    EXPECT_EQ(get_task(0), nullptr);
    EXPECT_EQ(get_task(bobs->task.id + 100), nullptr);
    EXPECT_TRUE(task_manager_contains(manager(BOB), bobs->task.id));
    EXPECT_FALSE(task_manager_contains(manager(ADA), bobs->task.id));
    EXPECT_FALSE(task_manager_contains(nullptr, bobs->task.id));
    EXPECT_EQ(task_manager_for_task(&bobs->task), manager(BOB));
    EXPECT_EQ(task_manager_for_task(nullptr), nullptr);
    // Never stored, so although it has an id, no manager holds it and the answer is null.
    GatherTask nowhere{};
    nowhere.task.id = 12345;
    EXPECT_EQ(task_manager_for_task(&nowhere.task), nullptr);
}

// One index holds every storage's ids: a lookup answers only for a manager that a player of the table owns,
// a player who comes into the table with a manager is searched at once, and one who leaves it is not.
TEST_F(Tasks, GetTaskAnswersOnlyForTheManagersOfPlayersInTheTable) {
    GatherTask* bobs = root<GatherTask>(BOB);
    ASSERT_NE(bobs, nullptr);
    // This manager lives on the test's stack. It has to leave the player table and be torn down
    // before the test returns, or the table would keep a pointer to a dead object.
    TaskManager unowned;
    init_task_manager(&unowned);
    GatherTask loose{};
    init_task_header(&loose.task, &unowned, 3, 0);
    GatherTask* stored = task_add_to_storage(&unowned, loose);
    ASSERT_NE(stored, nullptr);
    const task_id id = stored->task.id;
    // The task is stored and its id is taken, yet the lookup answers null: being in the index is
    // not enough without a player who owns the manager.
    EXPECT_EQ(get_task(id), nullptr) << "no player owns the manager";
    EXPECT_EQ(task_manager_for_task(&stored->task), nullptr);
    EXPECT_TRUE(task_manager_contains(&unowned, id));
    EXPECT_FALSE(task_manager_contains(manager(ADA), id));
    // Its id is taken all the same: a player's storage refuses it.
    GatherTask copy{};
    copy.task.id = id;
    copy.task.owner_id = ADA;
    Log_Capture capture;
    EXPECT_EQ(task_add_to_storage(manager(ADA), copy), nullptr);
    EXPECT_TRUE(capture.contains(sprint("task.store refused duplicate id=% owner=1 stored_owner=3", id)));

    Player carol;
    init_player_defaults(&carol);
    carol.id = 3;
    carol.task_manager = &unowned;
    // Only the player table changes here; the task is not stored again. That the lookup answers at
    // once shows that ownership is checked at lookup time, not fixed when the task was stored.
    authoritative_players[3] = carol;
    EXPECT_EQ(get_task(id), &stored->task);
    EXPECT_EQ(task_manager_for_task(&stored->task), &unowned);
    // Lookups of the other players' tasks are untouched by the new one.
    EXPECT_EQ(get_task(bobs->task.id), &bobs->task);

    // The player goes first and the storage after, so no player in the table points at a manager
    // that is already torn down.
    authoritative_players.erase(3);
    EXPECT_EQ(get_task(id), nullptr);
    EXPECT_EQ(get_task(bobs->task.id), &bobs->task);
    deinit_task_manager(&unowned);
    // Torn down, the id is free again.
    GatherTask* again = task_add_to_storage(manager(ADA), copy);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(get_task(id), &again->task);
    EXPECT_EQ(task_manager_for_task(&again->task), manager(ADA));
}

TEST_F(Tasks, TheHuntLookupSkipsFinishedHuntsAndPrefersTheEarlierPlayer) {
    // The players in the table's own order.
    std::vector<player_id> order;
    // Which of the two players comes first is read from the table, not assumed, because the hunt
    // lookup goes through the players in that same order.
    for (const auto& [id, player] : authoritative_players) order.push_back(id);
    const player_id earlier = order[0];
    const player_id later = order[1];

    // Were finished hunts not skipped, this one would win, as it belongs to the earlier player.
    // The answer is the later player's hunt instead.
    HuntTask* cancelled = root<HuntTask>(earlier);
    cancelled->target = 55;
    cancelled->task.state = TASK_STATE::CANCELLED;
    HuntTask* later_player = root<HuntTask>(later);
    later_player->target = 55;
    EXPECT_EQ(find_active_hunt_task_for_target(55), later_player);
    // Created last, yet it wins: the order of the players decides, not the order of creation.
    HuntTask* queued = root<HuntTask>(earlier);
    queued->target = 55;
    EXPECT_EQ(find_active_hunt_task_for_target(55), queued);
    EXPECT_EQ(find_active_hunt_task_for_target(56), nullptr);
    EXPECT_EQ(find_active_hunt_task_for_target(0), nullptr);

    GatherTask* gather = root<GatherTask>(later);
    gather->bushid = 77;
    EXPECT_EQ(find_active_gather_task_for_bush(77), gather);
    gather->task.state = TASK_STATE::COMPLETED;
    EXPECT_EQ(find_active_gather_task_for_bush(77), nullptr);
}

TEST_F(Tasks, TheBuildLookupTakesTheFirstMatchAndWarnsOfEveryDuplicate) {
    // The wall is never put into the world. The lookup works from the id, owner and tile of the
    // block it is handed.
    Wall wall{};
    wall.block.id = 300;
    wall.block.owner_id = ADA;
    wall.block.pos = world_tile(6, 7);
    const Block& block = wall.block;
    // Three near misses, each differing from the block in one point: the tile, the owner, the
    // state. The second is stored in Ada's manager but owned by Bob, so it is the task's own owner
    // that has to match.
    BuildTask* other_tile = add_build_task(manager(ADA), world_tile(6, 8), 300, ADA, false);
    BuildTask* other_owner = add_build_task(manager(ADA), world_tile(6, 7), 300, BOB, false);
    BuildTask* finished = add_build_task(manager(ADA), world_tile(6, 7), 300, ADA, false);
    finished->task.state = TASK_STATE::CANCELLED;
    ASSERT_TRUE(other_tile && other_owner);
    EXPECT_EQ(find_active_build_task_for_block(manager(ADA), &block), nullptr);

    BuildTask* first = add_build_task(manager(ADA), world_tile(6, 7), 300, ADA, false);
    BuildTask* duplicate = add_build_task(manager(ADA), world_tile(6, 7), 300, ADA, false);
    Log_Capture capture;
    // The lookup answers the first match but goes on through the rest, since it could not name the
    // duplicate otherwise.
    EXPECT_EQ(find_active_build_task_for_block(manager(ADA), &block), first);
    // The whole capture must equal this one line, so the three near misses are not reported as
    // duplicates either.
    EXPECT_THAT(capture.lines(),
                ElementsAre(sprint("[Warning] [Tasks] task.repair_build duplicate active BuildTask block=300 first=% "
                                   "duplicate=% owner=1 location=%\n",
                                   first->task.id, duplicate->task.id, world_tile(6, 7))));
    EXPECT_EQ(duplicate->task.state, TASK_STATE::QUEUED) << "the duplicate is left alone";
    EXPECT_EQ(find_active_build_task_for_block(nullptr, &block), nullptr);
    EXPECT_EQ(find_active_build_task_for_block(manager(ADA), nullptr), nullptr);
}

}  // namespace
