// SELECT_ORE and SELECT_TREE through the host's drain: the checks in their order with nothing changed, the
// duplicate rules (the actor's own mine tasks, every player's woodcut tasks, only active ones), the task
// and its record, and the idle worker that takes it at once.

#include "game/object/records/block_kinds.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/animals.h"
#include "game/object/records/fobble.h"
#include "game/object/entity_storage.h"
#include "game/simulation/authoritative_target_commands.h"
#include "game/task/task_header.h"
#include "tests/game/command_test_world.h"

namespace {

using enum AuthoritativeCommandError;

// The tiles are two apart, so the tile to the right of either, (5, 5) or (7, 5), belongs to
// neither block. The wrong-tile case relies on this.
constexpr world_tile ORE_TILE{4, 5};
constexpr world_tile TREE_TILE{6, 5};
constexpr block_id ORE = 301;
constexpr block_id TREE = 302;

// Fixture with one ore and one tree, placed after the base class has set up its world. The
// pointers lead to the placed blocks.
struct Target_Commands : Command_Test_World {
    IronOre* ore = nullptr;
    Tree* tree = nullptr;

    void SetUp() override {
        Command_Test_World::SetUp();
        ore = place<IronOre>(ORE_TILE, ORE);
        tree = place<Tree>(TREE_TILE, TREE);
    }
};

using Make_Target = PlayerCommand (*)(world_tile, block_id);
// What differs between the two selection commands, so that one test body can run the same checks
// on both. The other kind's id names a block that exists, which shows that a target is refused for
// its kind and not just for being absent.
struct Target_Kind {
    const char* name;
    Make_Target make;
    world_tile tile;
    block_id id;
    block_id other;  // the other kind's block
    AuthoritativeCommandError creation_error;
};
const Target_Kind TARGET_KINDS[] = {
    {"ore", [](world_tile t, block_id id) { return make_select_ore_command(t, id); }, ORE_TILE, ORE, TREE, MINE_TASK_CREATION_FAILED},
    {"tree", [](world_tile t, block_id id) { return make_select_tree_command(t, id); }, TREE_TILE, TREE, ORE, WOODCUT_TASK_CREATION_FAILED},
};

TEST_F(Target_Commands, RefusalsComeInOrderAndChangeNothing) {
    for (const Target_Kind& kind : TARGET_KINDS) {
        // Points at the block in the chunk itself, so the cases can damage the very target that
        // the command will look up.
        Block* target = get_block_from_chunk(kind.tile, kind.id);
        // A row often breaks later checks as well, and the error then shows which check comes
        // first. Actor 0, for example, is sent with an unloaded tile and id 0, yet INVALID_ACTOR
        // must be the answer. The optional hook spoils the block for the rows whose command is
        // otherwise valid.
        struct Case {
            player_id actor;
            world_tile tile;
            block_id id;
            AuthoritativeCommandError error;
            const char* what;
            void (*before)(Block*) = nullptr;
        } cases[] = {
            {0, UNLOADED, 0, INVALID_ACTOR, "actor 0 first"},
            {99, UNLOADED, 0, MISSING_PLAYER, "no player"},
            {NO_TASKS, UNLOADED, 0, MISSING_TASK_MANAGER, "no task manager"},
            {ACTOR, UNLOADED, kind.id, MISSING_CHUNK, "the chunk before the target"},
            {ACTOR, {INT64_MIN, INT64_MIN}, kind.id, MISSING_CHUNK, "the tile at the near ends"},
            {ACTOR, {INT64_MAX, INT64_MIN}, kind.id, MISSING_CHUNK, "the tile at mixed ends"},
            {ACTOR, NOT_READY, kind.id, CHUNK_NOT_READY, "a chunk still generating"},
            {ACTOR, kind.tile, 9999, INVALID_RESOURCE_TARGET, "a stale id"},
            {ACTOR, kind.tile, kind.other, INVALID_RESOURCE_TARGET, "another kind's block"},
            {ACTOR, {kind.tile.x + 1, kind.tile.y}, kind.id, INVALID_RESOURCE_TARGET, "a wrong tile of the same chunk"},
            {ACTOR, kind.tile, kind.id, INVALID_RESOURCE_TARGET, "used up", [](Block* b) { b->health = 0; }},
            {ACTOR, kind.tile, kind.id, INVALID_RESOURCE_TARGET, "below nothing", [](Block* b) { b->health = -3; }},
            {ACTOR, kind.tile, kind.id, INVALID_RESOURCE_TARGET, "destroyed", [](Block* b) { b->state = BLOCK_STATE::DESTROYED; }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << kind.name << ": " << c.what);
            // The whole block is copied and put back after the case, so used-up health or a
            // destroyed state does not carry over into the next row.
            const Block saved = *target;
            if (c.before) c.before(target);
            // Counted after the hook has run, so the comparison covers the command alone.
            const World_Counts before = counts();
            const PlayerCommand command = kind.make(c.tile, c.id);
            EXPECT_EQ(run(c.actor, command), make_command_failure_result({c.actor, command}, c.error));
            EXPECT_EQ(counts(), before);
            *target = saved;
        }
        // Occupies the task id that the command would take next, so the target passes its checks
        // and the creation of the task itself fails. The counts are taken afterwards, because the
        // blocking task is part of them.
        take_task_id_ahead(0);
        const World_Counts before = counts();
        const PlayerCommand command = kind.make(kind.tile, kind.id);
        EXPECT_EQ(run(ACTOR, command), make_command_failure_result({ACTOR, command}, kind.creation_error)) << kind.name;
        EXPECT_EQ(counts(), before);
        // Steps over the occupied id, so the next kind starts from a fresh one.
        world.task_ids.set(world.task_ids.peek() + 1);
    }
}

TEST_F(Target_Commands, ASelectedTargetGetsOneQueuedTaskAnsweredWithTheTargetsId) {
    for (const Target_Kind& kind : TARGET_KINDS) {
        SCOPED_TRACE(kind.name);
        // Clears the host between the kinds; the exact comparison of recorded changes below would
        // otherwise also see the first kind's record.
        reset_authoritative_host();
        // Peeking does not use up the id, so this is the one the command's task will get.
        const task_id next = world.task_ids.peek();
        const AuthoritativeCommandResult result = run(ACTOR, kind.make(kind.tile, kind.id));
        // The answer carries the target's id, not the task's, which is why the task is found
        // through the peeked id and the actor's queue.
        EXPECT_EQ(result, make_command_success_result({ACTOR, kind.make(kind.tile, kind.id)}, kind.id, 1));
        EXPECT_EQ(manager(ACTOR)->taskqueue.back(), next);
        const Task* task = get_task(next);
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->location, kind.tile);
        EXPECT_EQ(task->state, TASK_STATE::QUEUED);
        if (task->task_type == type_of<MineOreTask>()) {
            EXPECT_EQ(task_as<MineOreTask>(task)->oreid, ORE);
        } else {
            ASSERT_EQ(task->task_type, type_of<WoodCutTask>());
            EXPECT_EQ(task_as<WoodCutTask>(task)->treeid, TREE);
        }
        // Compared as a whole list: one CREATE of a task tree under the task's id, with no further
        // record for the task or its queue.
        const std::vector<CommittedWorldChange> tree_created{
            {CommittedWorldObjectKind::TASK_TREE, CommittedWorldOperation::CREATE, next, 1, 0}};
        EXPECT_EQ(recorded_changes(), tree_created);
    }
}

TEST_F(Target_Commands, ATreeTakesOneActiveWoodcutOfAnyPlayerAnOreOneMineOfEachPlayer) {
    const PlayerCommand cut = make_select_tree_command(TREE_TILE, TREE);
    const PlayerCommand mine = make_select_ore_command(ORE_TILE, ORE);
    // The woodcut is sent before the mine task, so it stands at the front of the actor's queue,
    // where it is picked up below.
    ASSERT_TRUE(run(ACTOR, cut).ok);
    ASSERT_TRUE(run(ACTOR, mine).ok);
    // Taken once both tasks exist; the three refused repeats must leave these counts as they are.
    const World_Counts before = counts();
    for (player_id who : {ACTOR, OTHER})
        EXPECT_EQ(run(who, cut), make_command_failure_result({who, cut}, TARGET_ALREADY_ASSIGNED));
    EXPECT_EQ(run(ACTOR, mine), make_command_failure_result({ACTOR, mine}, TARGET_ALREADY_ASSIGNED));
    EXPECT_EQ(counts(), before);
    EXPECT_TRUE(run(OTHER, mine).ok) << "another player's mine task on the ore does not count";

    // The woodcut stays a duplicate while it is assigned or running, and stops being one once it is over.
    Task* first = get_task(manager(ACTOR)->taskqueue.front());
    // The states are set by hand, without a worker, because the duplicate rule is tested on the
    // task's state alone.
    for (TASK_STATE state : {TASK_STATE::ASSIGNED, TASK_STATE::RUNNING})  {
        first->state = state;
        EXPECT_EQ(run(OTHER, cut).error, TARGET_ALREADY_ASSIGNED);
    }
    for (TASK_STATE over : {TASK_STATE::COMPLETED, TASK_STATE::CANCELLED}) {
        first->state = over;
        const AuthoritativeCommandResult again = run(OTHER, cut);
        ASSERT_TRUE(again.ok);
        // ACTOR's finished woodcut for the same tree is still around in its ended state, so the
        // lookup has to pass over it to return OTHER's.
        EXPECT_EQ(find_active_woodcut_task_for_tree(TREE)->task.owner_id, OTHER);
        // Ends the new woodcut as well. Left active, it would make the next round's command a
        // duplicate, and the CANCELLED case could not be tested.
        find_active_woodcut_task_for_tree(TREE)->task.state = over;
    }
    EXPECT_EQ(find_active_woodcut_task_for_tree(0), nullptr);
}

TEST_F(Target_Commands, AnIdleWorkerOfTheActorTakesTheNewTaskAtOnce) {
    Fobble worker{};
    worker.entity.id = 41;
    worker.entity.owner_id = ACTOR;
    // The same lifecycle state that store_creature below gives its living creatures; DESTROYED
    // marks one that no longer counts.
    worker.entity.lifecycle_state = ENTITY_STATE::NONE;
    worker.entity.p = tile_to_world_center({6, 7});
    worker.state = FOBBLE_STATE::IDLE;
    // Two steps are needed: the group's storage takes the record, and the registration links its
    // id to the group for lookups by id.
    ASSERT_TRUE(entity_storage_add(&home->group->entities, worker));
    register_entity_in_group(worker.entity.id, home->group);

    const AuthoritativeCommandResult result = run(ACTOR, make_select_tree_command(TREE_TILE, TREE));
    ASSERT_TRUE(result.ok);
    const WoodCutTask* task = find_active_woodcut_task_for_tree(TREE);
    ASSERT_NE(task, nullptr);
    // The link has to hold from both sides: the task names its worker and the stored worker names
    // its task. The worker is read back by id, as the local variable is not the record the
    // simulation works on.
    EXPECT_EQ(task->task.assigned_fobble_id, worker.entity.id);
    EXPECT_EQ(get_fobble(worker.entity.id)->taskid, task->task.id);
}

// A creature of the kind stored into the group of the chunk under its position and indexed, as a spawn or a
// load leaves it; the stored record.
template <class Kind>
Kind* store_creature(ChunkGroup* group, entity_id id, world_pos p, player_id owner = 0, s32 health = 100) {
    Kind creature{};
    creature.entity.id = id;
    creature.entity.owner_id = owner;
    creature.entity.p = p;
    creature.entity.health = health;
    creature.entity.lifecycle_state = ENTITY_STATE::NONE;
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and this function has
    // to return a pointer.
    EXPECT_TRUE(entity_storage_add(&group->entities, creature));
    register_entity_in_group(id, group);
    // The cast relies on the id belonging to the record stored just above as this Kind. An id
    // already used by a creature of another kind would break that.
    return reinterpret_cast<Kind*>(get_entity_raw(id));
}

// Fixture with two valid prey, a cow and a pig, both unowned and with health 100. Further
// creatures are added by the tests that need them.
struct Hunt_Target : Command_Test_World {
    static constexpr entity_id COW = 501;
    static constexpr entity_id PIG = 502;
    // At 32 units a tile, y is 223.5 and 223.5 / 32 is about 6.98. Rounding would give row 7, so
    // the position also shows that the tile is found by rounding down.
    static constexpr world_pos COW_AT{5 * 32.0f + 3.0f, 6 * 32.0f + 31.5f};  // tile (5, 6)

    void SetUp() override {
        Command_Test_World::SetUp();
        store_creature<Cow>(home->group, COW, COW_AT);
        // Tile (40, 2), past the 32 tiles of the first chunk.
        store_creature<Pig>(home->group, PIG, world_pos{40 * 32.0f, 2 * 32.0f});
    }
};

TEST_F(Hunt_Target, RefusalsComeInOrderAndChangeNothing) {
    ChunkGroup* group = home->group;
    // This creature and the next four share the cow's position, so the place is valid and each is
    // unfit for a reason of its own: its kind, an owner, health 0, health -5 or its lifecycle
    // state.
    store_creature<Fobble>(group, 601, COW_AT, OTHER);
    store_creature<Cow>(group, 602, COW_AT, OTHER);
    store_creature<Cow>(group, 603, COW_AT, 0, 0);
    store_creature<Pig>(group, 604, COW_AT, 0, -5);
    store_creature<Cow>(group, 605, COW_AT)->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    // Wild and alive, but standing where no chunk is loaded, or in a chunk that is not READY (any more).
    store_creature<Cow>(group, 606, world_pos{-100 * 32.0f, 3.0f});
    // A chunk is 32 * 32 = 1024 units wide, so 5 * 1024 + 40 lies in chunk 5 on both axes.
    store_creature<Cow>(group, 607, world_pos{5 * 1024.0f + 40.0f, 5 * 1024.0f + 40.0f});
    // Unlike an ore or a tree, a prey is named by its id alone. The chunk is derived from where
    // the creature stands, so the chunk errors can come only after the prey has been found and
    // accepted.
    struct Case {
        player_id actor;
        entity_id prey;
        AuthoritativeCommandError error;
        const char* what;
    } cases[] = {
        {0, 9999, INVALID_ACTOR, "actor 0 first"},
        {99, 9999, MISSING_PLAYER, "no player"},
        {NO_TASKS, 9999, MISSING_TASK_MANAGER, "no task manager"},
        {ACTOR, 0, INVALID_RESOURCE_TARGET, "id 0"},
        {ACTOR, 9999, INVALID_RESOURCE_TARGET, "a stale id"},
        {ACTOR, 601, INVALID_RESOURCE_TARGET, "a Fobble"},
        {ACTOR, 602, INVALID_RESOURCE_TARGET, "an owned cow"},
        {ACTOR, 603, INVALID_RESOURCE_TARGET, "a dead cow"},
        {ACTOR, 604, INVALID_RESOURCE_TARGET, "a pig below nothing"},
        {ACTOR, 605, INVALID_RESOURCE_TARGET, "a destroyed cow"},
        {ACTOR, 606, MISSING_CHUNK, "a cow where no chunk is loaded"},
        {ACTOR, 607, CHUNK_NOT_READY, "a cow in a chunk that is not READY, after the prey test"},
    };
    // Taken after the extra creatures are stored, and compared at the end of the test rather than
    // after each case.
    const World_Counts before = counts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PlayerCommand command = make_select_hunt_target_command(c.prey);
        EXPECT_EQ(run(c.actor, command), make_command_failure_result({c.actor, command}, c.error));
    }
    // Blocks the next task id, so that a hunt for the valid cow passes the checks and then fails
    // when its task is created.
    take_task_id_ahead(0);
    const World_Counts with_blocker = counts();
    const PlayerCommand command = make_select_hunt_target_command(COW);
    EXPECT_EQ(run(ACTOR, command), make_command_failure_result({ACTOR, command}, HUNT_TASK_CREATION_FAILED));
    EXPECT_EQ(counts(), with_blocker);
    // The blocking task accounts for the whole difference, so none of the refused commands above
    // left a task behind.
    EXPECT_EQ(before.tasks + 1, with_blocker.tasks);
}

TEST_F(Hunt_Target, APreyGetsOneActiveHuntOfAnyPlayerAtTheTileItStandsOn) {
    const PlayerCommand cow = make_select_hunt_target_command(COW);
    // Read before the command runs, to recognise the hunt's id in the task, the queue and the
    // journal.
    const task_id next = world.task_ids.peek();
    EXPECT_EQ(run(ACTOR, cow), make_command_success_result({ACTOR, cow}, COW, 1));
    const HuntTask* hunt = find_active_hunt_task_for_target(COW);
    ASSERT_NE(hunt, nullptr);
    EXPECT_EQ(hunt->task.id, next);
    EXPECT_EQ(hunt->task.owner_id, ACTOR);
    // The command carries no tile; the location comes from the cow's position, (163, 223.5) in
    // world units.
    EXPECT_EQ(hunt->task.location, (world_tile{5, 6}));
    EXPECT_EQ(manager(ACTOR)->taskqueue, std::vector<task_id>{next});
    const std::vector<CommittedWorldChange> tree_created{
        {CommittedWorldObjectKind::TASK_TREE, CommittedWorldOperation::CREATE, next, 1, 0}};
    EXPECT_EQ(recorded_changes(), tree_created);

    const World_Counts before = counts();
    // The second player is refused too: a hunt blocks its prey for everyone, as a woodcut does its
    // tree, whereas a mine task blocks just its own player.
    for (player_id who : {ACTOR, OTHER})
        EXPECT_EQ(run(who, cow), make_command_failure_result({who, cow}, TARGET_ALREADY_ASSIGNED));
    EXPECT_EQ(counts(), before);
    EXPECT_TRUE(run(OTHER, make_select_hunt_target_command(PIG)).ok) << "a pig in the chunk beside";
    // Set directly on the task, so the following command tests that the duplicate search passes
    // over a hunt that has ended.
    get_task(next)->state = TASK_STATE::CANCELLED;
    EXPECT_TRUE(run(OTHER, cow).ok) << "a cancelled hunt frees its prey";
}

}  // namespace
