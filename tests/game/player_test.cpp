/*
 * Checks the table of authoritative players and what hangs on a player: lookup by id and by name,
 * the defaults and timetable, the spawn spiral, task manager teardown and the starting bundle.
 * Tests on the shared fixture fill the global table directly and then call the game's own
 * functions on it. The bundle tests compare places that have to agree: the item pools, the groups'
 * journals and the player's issued flag. Steps inside a test build on the table, stacks and
 * journals the earlier ones left, so their order matters.
 */
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_starting_bundle.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/task/default_timetable.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_manager.h"
#include "tests/game/journal_test_world.h"

#include <limits>
#include <set>
#include <utility>

namespace {

using enum CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

struct Players : Journal_Test_World {
    // Gives back the entry inside the table, not the local. An id already present keeps its old
    // entry and the new player is dropped, so tests use fresh ids.
    static Player* add_player(player_id id, std::string name) {
        Player player;
        init_player_defaults(&player);
        player.id = id;
        // The name has to follow init_player_defaults, which empties username.
        player.username = std::move(name);
        return &authoritative_players.emplace(id, std::move(player)).first->second;
    }

    // The live stacks of one kind that the player owns, over every active pool.
    static s64 owned_count(player_id owner, const TypeInfo* kind) {
        // A plain s64 sum: two stacks at the s64 maximum, like the full axe stacks below, would
        // overflow it.
        s64 total = 0;
        for (ChunkGroup* group : world_tilemap.active_groups)
            for (const ItemStack& stack : group->item_pool.stacks)
                if (stack.owner_id == owner && stack.item_type == kind && !item_state_has(stack.state, ITEM_STATE::DESTROYED))
                    total += stack.count;
        return total;
    }
};

}  // namespace

TEST_F(Players, LookupByIdFindsOnlyPlayersInTheTable) {
    EXPECT_EQ(get_player(player_id(1)), nullptr);
    Player* ada = add_player(1, "ada");
    add_player(2, "bo");
    // The pointer was taken before the second insertion, so this also holds the table to leaving
    // stored players where they are.
    EXPECT_EQ(get_player(player_id(1)), ada);
    EXPECT_EQ(get_player(player_id(0)), nullptr);
    EXPECT_EQ(get_player(player_id(3)), nullptr);
}

TEST_F(Players, LookupByNameNeedsTheSameBytes) {
    EXPECT_EQ(get_player(std::string_view("Ada")), nullptr) << "no players at all";
    Player* ada = add_player(1, "Ada");
    add_player(2, "Adam");
    // Near misses in case, spaces and length. The last name is built with an explicit length of 4
    // to keep its zero byte; without it the literal would end at three bytes and match "Ada".
    const struct {
        std::string_view name;
        Player* found;
    } cases[] = {
            {"Ada", ada}, {"ada", nullptr}, {"ADA", nullptr}, {"Ada ", nullptr},
            {" Ada", nullptr}, {"Ad", nullptr}, {"", nullptr}, {std::string_view("Ada\0", 4), nullptr},
    };
    for (const auto& c : cases) EXPECT_EQ(get_player(c.name), c.found) << '"' << c.name << '"';
}

TEST_F(Players, ANewPlayerGetsTheDefaultTimetableAndKeepsRevisionOne) {
    Player player;
    // Starts from values that differ from the defaults, so the checks show init_player_defaults
    // overwriting them.
    player.timetable_revision = 9;
    player.username = "x";
    init_player_defaults(&player);
    EXPECT_EQ(player.timetable_revision, 1u);
    EXPECT_EQ(player.object.object_type, type_of<Player>());
    EXPECT_TRUE(player.username.empty());
    EXPECT_EQ(player.task_manager, nullptr);
    EXPECT_EQ(player.timetable.schema_version, 0);
    for (FOBBLE_TIMETABLE_ACTIVITY slot : player.timetable.slots) EXPECT_EQ(slot, FOBBLE_TIMETABLE_ACTIVITY::NONE);

    // Fills the slots and moves the schema version from 0 to 1, yet the revision stays 1: the
    // first timetable does not count as a change.
    initialize_player_timetable(&player);
    EXPECT_EQ(player.timetable_revision, 1u);
    using enum FOBBLE_TIMETABLE_ACTIVITY;
    // The index is the hour: work runs 6 to 11 and 13 to 17, meals fall at 12 and 18, free time is
    // 19 to 21, and sleep wraps from 22 to 5.
    const FOBBLE_TIMETABLE_ACTIVITY day[24] = {SLEEP, SLEEP, SLEEP, SLEEP, SLEEP, SLEEP, WORK, WORK,
                                               WORK,  WORK,  WORK,  WORK,  EAT,   WORK,  WORK, WORK,
                                               WORK,  WORK,  EAT,   FREE_TIME, FREE_TIME, FREE_TIME, SLEEP, SLEEP};
    EXPECT_EQ(player.timetable.schema_version, 1);
    for (int hour = 0; hour < 24; ++hour) EXPECT_EQ(player.timetable.slots[hour], day[hour]) << "hour " << hour;

    // A revision of 0 is raised to 1 while one already above it, 7 here, is kept. The null player
    // at the end only has to be tolerated.
    player.timetable_revision = 0;
    initialize_player_timetable(&player);
    EXPECT_EQ(player.timetable_revision, 1u);
    player.timetable_revision = 7;
    initialize_player_timetable(&player);
    EXPECT_EQ(player.timetable_revision, 7u);
    initialize_player_timetable(nullptr);
}

TEST(PlayerSpawnOffset, WalksASquareSpiralOf64Cells) {
    // The legs grow 1, 1, 2, 2, 3, 3 and so on: 1 ends at (1, 0), 2 at (1, 1), 4 at (-1, 1), 6 at
    // (-1, -1), 9 at (2, -1). From 64 on the walk repeats, so 64009 gives the cell of 9.
    const struct {
        s64 n;
        vec2l offset;
    } cases[] = {{0, {0, 0}},   {1, {1, 0}},  {2, {1, 1}},   {3, {0, 1}},   {4, {-1, 1}},
                 {8, {1, -1}},  {9, {2, -1}}, {13, {1, 2}},  {63, {-3, 4}}, {64, {0, 0}},
                 {65, {1, 0}}, {64 * 1000 + 9, {2, -1}}};
    for (const auto& c : cases) EXPECT_EQ(player_spawn_offset(c.n), c.offset) << c.n;

    // The bounds enclose 8 by 8 cells, so 64 distinct cells inside them mean that each is visited
    // exactly once before the repeat.
    std::set<std::pair<s64, s64>> cells;
    for (s64 n = 0; n < 64; ++n) {
        const vec2l cell = player_spawn_offset(n);
        EXPECT_TRUE(cell.x >= -3 && cell.x <= 4 && cell.y >= -3 && cell.y <= 4) << n;
        cells.insert({cell.x, cell.y});
    }
    EXPECT_EQ(cells.size(), 64u);
}

TEST(PlayerTaskManager, TeardownReleasesTheStorageTheTasksAndTheQueue) {
    TaskManager manager;
    init_task_manager(&manager);
    ASSERT_NE(manager.tasks, nullptr);
    EXPECT_EQ(manager.tasks->count, 0);
    // Ids 3 and 4 appear as children but have no stored task, so teardown must cope with child ids
    // that lead nowhere.
    BuildTask root;
    root.task.id = 1;
    root.task.children = {2, 3};
    WoodCutTask child;
    child.task.id = 2;
    child.task.children = {4};
    task_storage_add(manager.tasks, root);
    task_storage_add(manager.tasks, child);
    manager.taskqueue = {1};

    // The manager lives on the stack, so this may release what it holds but not the manager
    // itself.
    deinit_task_manager(&manager);

    EXPECT_EQ(manager.tasks, nullptr);
    EXPECT_TRUE(manager.taskqueue.empty());
    // Emptying the queue is not enough: clear() on a vector would keep its buffer, which the
    // capacity shows.
    EXPECT_EQ(manager.taskqueue.capacity(), 0u);
    deinit_task_manager(&manager);  // a manager without storage tears down to nothing
    deinit_task_manager(nullptr);
}

TEST_F(Players, TeardownEmptiesTheTableAndEndsEveryTaskManager) {
    // Leaks of the managers, their storages or the tasks' children show in the sanitized build.
    for (player_id id : {1, 2}) {
        Player* player = add_player(id, sprint("p%", id));
        // The table's teardown has to free this manager, as nothing in the test deletes it.
        player->task_manager = new TaskManager;
        init_task_manager(player->task_manager);
        EatTask task;
        task.task.id = 10 * id;
        task.task.children = {10 * id + 1};
        task_storage_add(player->task_manager->tasks, task);
        player->task_manager->taskqueue = {10 * id};
        player->selected_fobbles = {7, 8};
    }
    // Its task_manager stays null from the defaults, so the teardown meets a player with nothing
    // to end.
    add_player(3, "without a manager");
    deinit_authoritative_players();
    EXPECT_TRUE(authoritative_players.empty());
    EXPECT_EQ(get_player(player_id(1)), nullptr);
    EXPECT_EQ(get_player(std::string_view("p1")), nullptr);
    deinit_authoritative_players();  // an empty table tears down to nothing
}

TEST_F(Players, TheBundleIsIssuedOncePublishedInTheTilesGroup) {
    Player* ada = add_player(1, "ada");
    ASSERT_TRUE(issue_authoritative_starting_bundle(1, TILE_B));
    EXPECT_TRUE(ada->starting_bundle_issued);
    EXPECT_EQ(owned_count(1, type_of<Gold>()), 1000);
    EXPECT_EQ(owned_count(1, type_of<Axe>()), 1);

    // The gold is recorded before the axe, and the indexes below rely on that order.
    ASSERT_EQ(entries(group_b).size(), 2u);
    const item_id gold = entries(group_b)[0].id;
    const item_id axe = entries(group_b)[1].id;
    EXPECT_EQ(get_item_raw(gold)->item_type, type_of<Gold>());
    EXPECT_EQ(get_item_raw(axe)->item_type, type_of<Axe>());
    EXPECT_EQ(entries(group_b), (std::vector<CommittedWorldChange>{{Kind::ITEM, CREATE, gold, 1, 0},
                                                                    {Kind::ITEM, CREATE, axe, 1, 0}}));

    // Clears the two entries above from the journal, so the empty journals at the end speak for
    // the repeated calls alone.
    reset_authoritative_host();
    EXPECT_TRUE(issue_authoritative_starting_bundle(1, TILE_B)) << "the player has the bundle";
    EXPECT_TRUE(issue_authoritative_starting_bundle(1, TILE_A));
    EXPECT_EQ(owned_count(1, type_of<Gold>()), 1000) << "nothing is spawned twice";
    for (CommittedChangeJournal* journal : all_journals()) EXPECT_TRUE(journal->changes.empty());
}

TEST_F(Players, GoldMergedIntoAStackOnTheTileIsPublishedAsAnUpdate) {
    add_player(1, "ada");
    // Spawned directly, this gold leaves no journal entry: the two counted below both come from
    // the bundle. Its 50 plus the bundle's 1000 make 1050, and the entry carries 2 where a fresh
    // stack's has 1.
    const ItemSpawnResult earlier = spawn_gold(1, TILE_A, 50);
    ASSERT_TRUE(issue_authoritative_starting_bundle(1, TILE_A));
    EXPECT_EQ(get_item_raw(earlier.id)->count, 1050);
    ASSERT_EQ(entries(group_a).size(), 2u);
    EXPECT_EQ(entries(group_a)[0], (CommittedWorldChange{Kind::ITEM, UPDATE, earlier.id, 2, 0}));
    EXPECT_EQ(entries(group_a)[1].operation, CREATE);
}

TEST_F(Players, AnUnknownPlayerGetsNothing) {
    EXPECT_FALSE(issue_authoritative_starting_bundle(42, TILE_A));
    EXPECT_EQ(group_a->item_pool.stacks.size(), 0u);
    for (CommittedChangeJournal* journal : all_journals()) EXPECT_TRUE(journal->changes.empty());
}

TEST_F(Players, ABundleThatCannotBePlacedLeavesNoGoldAndNoTrace) {
    Player* ada = add_player(1, "ada");
    // An axe stack that cannot take one more, so the axe's placement fails after the gold's succeeded.
    const ItemSpawnResult full_axes = spawn_item_in_world(type_of<Axe>(), TILE_A, std::numeric_limits<s64>::max(), 1);
    ASSERT_TRUE(full_axes.ok);
    // And some gold already on the tile, so the gold is merged and must be taken back out of that stack.
    const ItemSpawnResult earlier_gold = spawn_gold(1, TILE_A, 30);
    // Taken before the attempt because undoing the merge must restore the revision as well as the
    // count of 30.
    const u64 gold_revision = get_item_raw(earlier_gold.id)->revision;

    EXPECT_FALSE(issue_authoritative_starting_bundle(1, TILE_A));
    // The flag must stay unset after a failure, or the later call would answer true without
    // spawning anything.
    EXPECT_FALSE(ada->starting_bundle_issued);
    EXPECT_EQ(owned_count(1, type_of<Gold>()), 30);
    EXPECT_EQ(get_item_raw(earlier_gold.id)->revision, gold_revision);
    for (CommittedChangeJournal* journal : all_journals()) EXPECT_TRUE(journal->changes.empty());

    // Without gold on the tile, the fresh gold stack is removed again.
    const world_tile elsewhere{TILE_A.x + 3, TILE_A.y};
    spawn_item_in_world(type_of<Axe>(), elsewhere, std::numeric_limits<s64>::max(), 1);
    // Counted after the axe stack is in place, so a difference could only come from the failed
    // bundle.
    const std::size_t stacks_before = group_a->item_pool.stacks.size();
    EXPECT_FALSE(issue_authoritative_starting_bundle(1, elsewhere));
    EXPECT_EQ(group_a->item_pool.stacks.size(), stacks_before);
    EXPECT_EQ(owned_count(1, type_of<Gold>()), 30);
    EXPECT_TRUE(validate_item_pool(group_a->id));
    for (CommittedChangeJournal* journal : all_journals()) EXPECT_TRUE(journal->changes.empty());

    // Once the tile has room, a later call issues the bundle.
    EXPECT_TRUE(issue_authoritative_starting_bundle(1, TILE_B));
    EXPECT_TRUE(ada->starting_bundle_issued);
}

TEST_F(Players, AGoldSpawnThatFailsSpawnsNothing) {
    add_player(1, "ada");
    // The gold is placed first, so when it fails there is nothing to take back and no axe may
    // appear either.
    EXPECT_FALSE(issue_authoritative_starting_bundle(1, TILE_UNLOADED));
    EXPECT_FALSE(issue_authoritative_starting_bundle(1, TILE_UNGROUPED));
    EXPECT_FALSE(get_player(player_id(1))->starting_bundle_issued);
    for (ChunkGroup* group : world_tilemap.active_groups) EXPECT_TRUE(group->item_pool.stacks.empty());
}

// The lookup by name is remembered between calls; whatever happened to the table in between, it answers
// what a walk of the table would: the first player of the name in the table's order, or none.
TEST_F(Players, LookupByNameAnswersAsAWalkThroughGrowthRemovalRefillAndTwins) {
    // The reference answer: a linear walk with nothing remembered. Comparing pointers rather than
    // names tells twins apart.
    const auto walk = [](std::string_view name) -> Player* {
        for (auto& [id, player] : authoritative_players)
            if (player.username == name) return &player;
        return nullptr;
    };
    const std::vector<std::string> asked = {"p0", "p17", "p3999", "p4000", "twin", "q1", ""};
    const auto check = [&](const char* step) {
        for (const std::string& name : asked) EXPECT_EQ(walk(name), get_player(std::string_view(name))) << step << ": \"" << name << '"';
    };
    // Names run one behind the ids: id 1 is "p0" and id 4000 is "p3999", so "p4000" is missing
    // until the next step and erasing id 18 removes "p17".
    for (player_id id = 1; id <= 4000; ++id) add_player(id, sprint("p%", id - 1));
    check("4000 accounts");
    add_player(4001, "p4000");
    check("one more, the buckets unchanged or grown");
    authoritative_players.erase(18);
    check("one removed");
    // Two of one name: the first met by a walk of the table answers, whichever was added first.
    add_player(5002, "twin");
    add_player(5001, "twin");
    check("twins");
    authoritative_players.erase(5002);
    authoritative_players.erase(5001);
    add_player(5003, "twin");
    check("twins gone and a new one");
    // Removed and inserted in one breath, the size as before: announced, as the table's users do.
    authoritative_players.erase(5003);
    // The table holds 4001 players before and after this swap, so its size cannot reveal the
    // change; the note has to come before the next lookup.
    add_player(5004, "q1");
    note_authoritative_players_changed();
    check("one replaced by another of a new name");
    deinit_authoritative_players();
    check("emptied");
    // "q1" belonged to id 5004 before the teardown and now has to lead to id 1.
    for (player_id id = 1; id <= 3; ++id) add_player(id, sprint("q%", id));
    check("refilled with other names");
}
