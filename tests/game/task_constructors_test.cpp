// The eight root-task constructors of the commands and the timetable: what each fills in, the queue order
// and ids, the tool each asks for, and the refusals that take nothing.

#include "game/object/records/block_kinds.h"
#include "game/object/records/fobble.h"
#include "game/simulation/authoritative_task_constructors.h"
#include "tests/game/command_test_world.h"

#include <functional>

namespace {

// Checks the root-task constructors through one table, in which each row holds a call and the
// values its task must carry. The first test walks the table for a player who can take tasks, and
// the second walks the same rows with players who are refused. The target records are plain
// members of the fixture with ids set by hand, so a constructor gets its target from the pointer
// it is passed. Ids come from one rising counter, which the tests read with peek() to tell a
// refusal before the draw from one after it.
struct Task_Constructors : Command_Test_World {
    Bush bush{};
    IronOre ore{};
    Wheat wheat{};
    Tree tree{};
    Bed bed{};
    Fobble fobble{};
    Entity prey{};

    void SetUp() override {
        Command_Test_World::SetUp();
        bush.block.id = 11;
        bush.block.pos = {1, 2};
        ore.block.id = 12;
        ore.block.pos = {3, 4};
        wheat.block.id = 13;
        wheat.block.pos = {5, 6};
        tree.block.id = 14;
        tree.block.pos = {7, 9};
        bed.block.id = 15;
        bed.block.pos = {-3, 2};
        fobble.entity.id = 21;
        prey.id = 22;
        prey.p = {-1.0f, -1.0f};  // world units: the tile of floor division is (-1, -1)
    }
};

// One constructor's call and what its task must carry.
struct Constructor_Case {
    const char* name;
    // The constructors return different task types, so each row's lambda narrows the result to its
    // Task part. A null result is passed on as null explicitly, since the refusal test compares
    // with nullptr and the member of a null pointer must not be formed.
    std::function<Task*(Task_Constructors&, Player*)> create;
    const TypeInfo* kind;
    world_tile location;
    TaskToolSpec tool;
    // Casts to the row's own kind and compares the ids that kind adds, for example bushid 11 for
    // the gather task. The test loop checks the common members itself.
    std::function<bool(const Task&)> members;  // the kind's own members
};

// The lambdas receive the fixture as an argument and capture nothing, so the table can be built
// outside a test. The order of the rows is the order in which the first test expects the tasks in
// the queue.
std::vector<Constructor_Case> cases() {
    // Shared by the six kinds that ask for no tool. Mining and woodcutting differ: they name an
    // action with requirement OPTIONAL and a minimum power of 0.
    const TaskToolSpec none{TOOL_ACTION::NONE, TASK_TOOL_REQUIREMENT::NONE, 0};
    return {
        {"gather", [](Task_Constructors& t, Player* p) -> Task* { auto* k = create_authoritative_gather_task(p, &t.bush); return k ? &k->task : nullptr; },
         type_of<GatherTask>(), {1, 2}, none, [](const Task& task) { return task_as<GatherTask>(&task)->bushid == 11; }},
        {"sow", [](Task_Constructors&, Player* p) -> Task* { auto* k = create_authoritative_sow_task(p, {8, 8}, 99); return k ? &k->task : nullptr; },
         type_of<SowTask>(), {8, 8}, none, [](const Task& task) { return task_as<SowTask>(&task)->wheatid == 99; }},
        {"mine", [](Task_Constructors& t, Player* p) -> Task* { auto* k = create_authoritative_mine_ore_task(p, &t.ore); return k ? &k->task : nullptr; },
         type_of<MineOreTask>(), {3, 4}, {TOOL_ACTION::MINING, TASK_TOOL_REQUIREMENT::OPTIONAL, 0},
         [](const Task& task) { return task_as<MineOreTask>(&task)->oreid == 12; }},
        {"reap", [](Task_Constructors& t, Player* p) -> Task* { auto* k = create_authoritative_reap_task(p, &t.wheat); return k ? &k->task : nullptr; },
         type_of<ReapTask>(), {5, 6}, none, [](const Task& task) { return task_as<ReapTask>(&task)->wheatid == 13; }},
        {"woodcut", [](Task_Constructors& t, Player* p) -> Task* { auto* k = create_authoritative_woodcut_task(p, &t.tree); return k ? &k->task : nullptr; },
         type_of<WoodCutTask>(), {7, 9}, {TOOL_ACTION::WOODCUTTING, TASK_TOOL_REQUIREMENT::OPTIONAL, 0},
         [](const Task& task) { return task_as<WoodCutTask>(&task)->treeid == 14; }},
        {"hunt", [](Task_Constructors& t, Player* p) -> Task* { auto* k = create_authoritative_hunt_task(p, &t.prey); return k ? &k->task : nullptr; },
         type_of<HuntTask>(), {-1, -1}, none, [](const Task& task) { return task_as<HuntTask>(&task)->target == 22; }},
        {"eat", [](Task_Constructors& t, Player* p) -> Task* { auto* k = create_authoritative_eat_task(p, &t.fobble, 31, {2, -5}); return k ? &k->task : nullptr; },
         type_of<EatTask>(), {2, -5}, none,
         [](const Task& task) { return task_as<EatTask>(&task)->itemid == 31 && task_as<EatTask>(&task)->target_fobble_id == 21; }},
        {"sleep", [](Task_Constructors& t, Player* p) -> Task* { auto* k = create_authoritative_sleep_task(p, &t.fobble, &t.bed); return k ? &k->task : nullptr; },
         type_of<SleepTask>(), {-3, 2}, none,
         [](const Task& task) { return task_as<SleepTask>(&task)->bedid == 15 && task_as<SleepTask>(&task)->target_fobble_id == 21; }},
    };
}

TEST_F(Task_Constructors, EachFillsItsKindAndQueuesItLastWithConsecutiveIds) {
    Player* player = get_player(ACTOR);
    // peek() tells the next id without drawing it. With eight rows and a first id of n, the tasks
    // must get n to n + 7.
    const task_id first = world.task_ids.peek();
    task_id expected = first;
    for (const Constructor_Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Task* task = c.create(*this, player);
        ASSERT_NE(task, nullptr);
        // Comparing addresses shows that the constructor returns the task held by the storage and
        // not a copy, so a caller may go on changing it through the pointer.
        EXPECT_EQ(task, get_task(expected)) << "the stored task is answered";
        EXPECT_EQ(task->id, expected);
        EXPECT_EQ(task->task_type, c.kind);
        EXPECT_EQ(task->owner_id, ACTOR);
        EXPECT_EQ(task->parent_id, 0u);
        EXPECT_EQ(task->assigned_fobble_id, 0u);
        EXPECT_EQ(task->state, TASK_STATE::QUEUED);
        EXPECT_EQ(task->revision, 1u);
        EXPECT_EQ(task->next_assignment_attempt_time, 0.0);
        EXPECT_TRUE(task->children.empty());
        EXPECT_EQ(task->location, c.location);
        EXPECT_EQ(task->tool.action, c.tool.action);
        EXPECT_EQ(task->tool.requirement, c.tool.requirement);
        EXPECT_EQ(task->tool.minimum_power, c.tool.minimum_power);
        EXPECT_TRUE(c.members(*task));
        EXPECT_EQ(manager(ACTOR)->taskqueue.back(), expected);
        ++expected;
    }
    std::vector<task_id> in_order;
    for (task_id id = first; id < expected; ++id) in_order.push_back(id);
    // Compares the whole queue, which also shows that it held nothing before and that no row
    // queued its task twice.
    EXPECT_EQ(manager(ACTOR)->taskqueue, in_order);
    EXPECT_TRUE(recorded_changes().empty()) << "the caller records the tree";
}

TEST_F(Task_Constructors, RefusalsTakeNoIdAndChangeNothing) {
    const std::vector<Constructor_Case> all = cases();
    Player* without = get_player(NO_TASKS);
    Player* player = get_player(ACTOR);
    const World_Counts before = counts();
    const task_id next = world.task_ids.peek();
    // Each row is refused twice, for a null player and for the player NO_TASKS. The targets in
    // these calls are valid, so the player alone causes the refusal.
    for (const Constructor_Case& c : all) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.create(*this, nullptr), nullptr);
        EXPECT_EQ(c.create(*this, without), nullptr);
    }
    // A missing target, each in its own way.
    EXPECT_EQ(create_authoritative_gather_task(player, nullptr), nullptr);
    EXPECT_EQ(create_authoritative_mine_ore_task(player, nullptr), nullptr);
    EXPECT_EQ(create_authoritative_reap_task(player, nullptr), nullptr);
    EXPECT_EQ(create_authoritative_woodcut_task(player, nullptr), nullptr);
    EXPECT_EQ(create_authoritative_hunt_task(player, nullptr), nullptr);
    EXPECT_EQ(create_authoritative_eat_task(player, &fobble, 0, {1, 1}), nullptr) << "food id 0";
    EXPECT_EQ(create_authoritative_eat_task(player, nullptr, 31, {1, 1}), nullptr);
    EXPECT_EQ(create_authoritative_sleep_task(player, &fobble, nullptr), nullptr) << "no bed";
    EXPECT_EQ(create_authoritative_sleep_task(player, nullptr, &bed), nullptr);
    // The counter has not moved, so these refusals come before an id is drawn. The storage refusal
    // in the next test is different and uses one up.
    EXPECT_EQ(world.task_ids.peek(), next);
    EXPECT_EQ(counts(), before);
}

TEST_F(Task_Constructors, AStorageRefusalSpendsTheIdAndQueuesNothing) {
    // Arranges that the storage refuses the next id to be drawn. The counts are read after this
    // call, so whatever it adds is already part of the baseline.
    take_task_id_ahead(0);
    const World_Counts before = counts();
    const task_id taken = world.task_ids.peek();
    EXPECT_EQ(create_authoritative_woodcut_task(get_player(ACTOR), &tree), nullptr);
    EXPECT_EQ(counts(), before);
    // The drawn id is not handed back. If the counter stood at 5, the refused call spends 5, the
    // next call stores its task as 6, and the queue holds 6 alone.
    EXPECT_EQ(world.task_ids.peek(), taken + 1);
    ASSERT_NE(create_authoritative_woodcut_task(get_player(ACTOR), &tree), nullptr);
    EXPECT_EQ(manager(ACTOR)->taskqueue, std::vector<task_id>{taken + 1});
}

TEST_F(Task_Constructors, APreysTileIsTheFloorOfItsPosition) {
    // A tile is 32 world units wide. For -32.5 the quotient is about -1.02 and its floor is -2,
    // while cutting off the fraction would give -1. The exact multiples 32.0 and -32.0 belong to
    // the tiles that start there, 1 and -1.
    struct Where {
        world_pos p;
        world_tile tile;
    } places[] = {
        {{-1.0f, -1.0f}, {-1, -1}}, {{0.0f, 0.0f}, {0, 0}}, {{31.9f, 32.0f}, {0, 1}}, {{-32.0f, -32.5f}, {-1, -2}}};
    for (const Where& w : places) {
        prey.p = w.p;
        const HuntTask* task = create_authoritative_hunt_task(get_player(ACTOR), &prey);
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->task.location, w.tile) << w.p.x << ", " << w.p.y;
    }
}

}  // namespace
