// SPAWN_BED, SPAWN_WORKSHOP, SPAWN_WALL and SPAWN_EXCHANGE through the host's drain: the refusals in their
// order with nothing left behind, the block with its build task and haul, the undo of each failing step.

#include "game/block/placed_blocks.h"
#include "game/object/records/workshop.h"
#include "game/economy/exchange_market.h"
#include "game/chunk/block_lookups.h"
#include "game/simulation/authoritative_construction.h"
#include "game/task/task_trees.h"
#include "tests/game/command_test_world.h"

namespace {

using enum AuthoritativeCommandError;

// Free grass in the home chunk, away from WATER at (7, 8) and from the wall at (9, 9) in the
// refusal test, so a command for it meets no refusal because of its tile.
constexpr world_tile GRASS{3, 4};

struct Construction : Command_Test_World {};

// The four commands for a tile, each with the kind it places.
struct Kind_Case {
    const char* name;
    // A captureless lambda converts to this plain function pointer, so a row can settle its kind's
    // extra argument itself: the workshop row fixes MILL, which the placing test expects to read
    // back.
    PlayerCommand (*make)(world_tile tile);
    // Compared by address with the stored block's block_type, so it must come from type_of of the
    // very kind that the row's command places.
    const TypeInfo* block_type;
};
const Kind_Case KINDS[] = {
    {"bed", [](world_tile t) { return make_spawn_bed_command(t); }, type_of<Bed>()},
    {"workshop", [](world_tile t) { return make_spawn_workshop_command(t, WORKSHOP_TYPE::MILL); }, type_of<Workshop>()},
    {"wall", [](world_tile t) { return make_spawn_wall_command(t); }, type_of<Wall>()},
    {"exchange", [](world_tile t) { return make_spawn_exchange_command(t); }, type_of<Exchange>()},
};

// The tile or actor of a case often breaks several rules at once, and the one error that comes
// back shows which check runs first. Actor 0, actor 99 and NO_TASKS all aim at UNLOADED, yet none
// of them gets MISSING_CHUNK: the checks on the actor precede those on the tile.
TEST_F(Construction, RefusalsComeInOrderAndChangeNothing) {
    // Spawned directly and not by a command, so it brings no tasks and no journal entries. It has
    // to stand before the counts are taken, or its block would look like something a refusal left
    // behind.
    ASSERT_TRUE(spawn_wall(OTHER, world_tile{9, 9}).ok);
    struct Case {
        player_id actor;
        world_tile tile;
        AuthoritativeCommandError error;
        const char* what;
    } cases[] = {
        {0, UNLOADED, INVALID_ACTOR, "actor 0 before everything"},
        {99, UNLOADED, MISSING_PLAYER, "an actor without a player"},
        {NO_TASKS, UNLOADED, MISSING_TASK_MANAGER, "a player without a task manager"},
        {ACTOR, UNLOADED, MISSING_CHUNK, "an unloaded chunk"},
        {ACTOR, NOT_READY, CHUNK_NOT_READY, "a chunk still generating"},
        {ACTOR, WATER, POSITION_OCCUPIED, "water"},
        {ACTOR, world_tile{9, 9}, POSITION_OCCUPIED, "another player's wall"},
        {ACTOR, world_tile{INT64_MIN, INT64_MAX}, MISSING_CHUNK, "a tile at the far ends"},
        {ACTOR, world_tile{INT64_MAX, INT64_MIN}, MISSING_CHUNK, "the other far ends"},
    };
    // One snapshot serves all 36 runs, four kinds by nine cases. That works because a refusal may
    // not change anything, so no run can disturb the next.
    const World_Counts before = counts();
    for (const Kind_Case& kind : KINDS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << kind.name << ": " << c.what);
            const PlayerCommand command = kind.make(c.tile);
            const AuthoritativeCommandResult result = run(c.actor, command);
            // The whole result is compared and not only its error, so every other field must also
            // be what a failure of this actor and command carries.
            EXPECT_EQ(result, make_command_failure_result({c.actor, command}, c.error));
        }
    }
    EXPECT_EQ(counts(), before);
}

// NONE and every type past the list (a client sends any byte): refused before any other check, even on
// free grass where a listed type is built, and nothing is placed, queued or recorded.
TEST_F(Construction, AWorkshopOfTypeNoneOrOfATypeNotListedIsRefusedBeforeAnythingElse) {
    // The three actors aimed at UNLOADED would otherwise be answered INVALID_ACTOR, MISSING_PLAYER
    // and MISSING_CHUNK. Getting INVALID_WORKSHOP_TYPE for each proves that the type is looked at
    // before the actor and the tile.
    const World_Counts before = counts();
    for (WORKSHOP_TYPE type : {WORKSHOP_TYPE::NONE, WORKSHOP_TYPE(4), WORKSHOP_TYPE(200), WORKSHOP_TYPE(255)}) {
        SCOPED_TRACE(static_cast<int>(type));
        for (player_id actor : {player_id{0}, player_id{99}, ACTOR}) {
            const PlayerCommand command = make_spawn_workshop_command(UNLOADED, type);
            EXPECT_EQ(run(actor, command), make_command_failure_result({actor, command}, INVALID_WORKSHOP_TYPE));
        }
        // ACTOR on GRASS passes the other checks, as the BAKERY at the end shows, so here the type
        // is the sole reason for the refusal.
        EXPECT_EQ(run(ACTOR, make_spawn_workshop_command(GRASS, type)).error, INVALID_WORKSHOP_TYPE);
    }
    // Must stay ahead of the BAKERY command, which does place a block with its tasks.
    EXPECT_EQ(counts(), before);
    EXPECT_TRUE(run(ACTOR, make_spawn_workshop_command(GRASS, WORKSHOP_TYPE::BAKERY)).ok) << "the last listed type is built";
}

TEST_F(Construction, EachKindPlacesItsBlockWithABuildTaskAndItsHaulAtTheQueuesEnd) {
    // Steps by two, so the four blocks stand at x = 1, 3, 5 and 7 of row 2 and no kind is refused
    // for the block of the one before.
    s64 x = 1;
    for (const Kind_Case& kind : KINDS) {
        SCOPED_TRACE(kind.name);
        // The journals are compared whole at the end of each round, so an entry left over from the
        // previous kind would fail the comparison.
        reset_authoritative_host();
        const world_tile tile{x, 2};
        x += 2;
        const std::vector<task_id> queue_before = manager(ACTOR)->taskqueue;
        // Peeking does not use the id up: the root made by the command gets exactly this one and
        // its haul the one after.
        const task_id next_task = world.task_ids.peek();

        const AuthoritativeCommandResult result = run(ACTOR, kind.make(tile));
        ASSERT_TRUE(result.ok) << static_cast<int>(result.error);
        EXPECT_EQ(result.count, 1u);
        const Block* block = get_block_from_chunk(tile, result.value);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(block->block_type, kind.block_type);
        EXPECT_EQ(block->owner_id, ACTOR);
        EXPECT_EQ(block->pos, tile);
        // The state is a set of bits, so BUILDING is masked out and not compared for equality.
        EXPECT_TRUE(static_cast<u8>(block->state) & static_cast<u8>(BLOCK_STATE::BUILDING));
        // The typed lookup gives null for a block of another kind, so this check applies in the
        // workshop's round alone.
        if (const Workshop* workshop = get_kind_from_chunk<Workshop>(tile, result.value)) {
            EXPECT_EQ(workshop->type, WORKSHOP_TYPE::MILL);
        }
        if (const Exchange* exchange = get_kind_from_chunk<Exchange>(tile, result.value)) {
            EXPECT_TRUE(exchange_authoritative_runtime_is_empty(exchange));
        }

        // The root, queued last, then its haul: consecutive ids.
        ASSERT_EQ(manager(ACTOR)->taskqueue.size(), queue_before.size() + 1);
        // The queue grew by one although two tasks were made: the haul is reached through the
        // root's children and gets no queue entry of its own.
        EXPECT_EQ(manager(ACTOR)->taskqueue.back(), next_task);
        const Task* root = get_task(next_task);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->task_type, type_of<BuildTask>());
        EXPECT_EQ(root->owner_id, ACTOR);
        EXPECT_EQ(root->state, TASK_STATE::QUEUED);
        EXPECT_EQ(root->location, tile);
        EXPECT_EQ(task_as<BuildTask>(root)->blockid, result.value);
        ASSERT_EQ(root->children, std::vector<task_id>{next_task + 1});
        const Task* haul = get_task(next_task + 1);
        ASSERT_NE(haul, nullptr);
        EXPECT_EQ(haul->task_type, type_of<BuildsiteHaulTask>());
        EXPECT_EQ(haul->parent_id, root->id);
        EXPECT_EQ(haul->location, tile);
        EXPECT_EQ(task_as<BuildsiteHaulTask>(haul)->blockid, result.value);

        // Exactly the block's creation, in its group, and the tree's, in the host journal.
        const std::vector<CommittedWorldChange> block_created{
            {CommittedWorldObjectKind::BLOCK, CommittedWorldOperation::CREATE, result.value, 1, 0}};
        // The tree is recorded once, under the root's id; the haul adds no entry. A reader of the
        // journal has to reach it through the root.
        const std::vector<CommittedWorldChange> tree_created{
            {CommittedWorldObjectKind::TASK_TREE, CommittedWorldOperation::CREATE, root->id, 1, 0}};
        EXPECT_EQ(home->group->committed_changes.changes, block_created);
        EXPECT_EQ(authoritative_host.committed_changes.changes, tree_created);
    }
}

// Both commands are queued before either runs, so the helper run() does not fit: it expects a
// drain of exactly one.
TEST_F(Construction, TwoWallsOnOneTileInOneDrainTheSecondIsRefused) {
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_spawn_wall_command(GRASS)));
    ASSERT_TRUE(enqueue_authoritative_game_command(OTHER, make_spawn_wall_command(GRASS)));
    // The drain counts the commands it ran, refused ones included.
    ASSERT_EQ(drain_authoritative_game_commands(), 2);
    // The queue runs in order, so the last result is OTHER's, whose command already meets the wall
    // that ACTOR's has just placed.
    EXPECT_EQ(authoritative_host.last_result,
              make_command_failure_result({OTHER, make_spawn_wall_command(GRASS)}, POSITION_OCCUPIED));
    EXPECT_EQ(manager(ACTOR)->taskqueue.size(), 1u);
    EXPECT_TRUE(manager(OTHER)->taskqueue.empty());
    EXPECT_EQ(get_block_from_pos(GRASS)->owner_id, ACTOR);
}

TEST_F(Construction, ARefusedTaskTakesTheBlockAwayAgain) {
    struct Case {
        u64 taken_id_ahead;  // 0: the root's id is taken, 1: the haul's
        AuthoritativeCommandError error;
    } cases[] = {{0, BUILD_TASK_CREATION_FAILED}, {1, HAUL_TASK_CREATION_FAILED}};
    // All eight rounds use GRASS, which works only because each undo frees the tile again.
    for (const Kind_Case& kind : KINDS) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << kind.name << " " << static_cast<int>(c.error));
            // With the counter at 50, ahead 0 puts the blocker on 50 and the root itself is
            // refused; ahead 1 puts it on 51, so the root is made as 50 and the haul is refused.
            // The blocker comes before the counts so that it belongs to the state to be kept.
            take_task_id_ahead(c.taken_id_ahead);
            const World_Counts before = counts();
            const task_id root_id = world.task_ids.peek();
            const PlayerCommand command = kind.make(GRASS);
            EXPECT_EQ(run(ACTOR, command), make_command_failure_result({ACTOR, command}, c.error));
            EXPECT_EQ(counts(), before) << "no block, task, queue entry or journal entry stays";
            // The raw lookup also finds a block marked DESTROYED, so null means that the wall left
            // the storage and was not merely marked.
            EXPECT_EQ(get_block_from_pos_raw(GRASS), nullptr);
            EXPECT_FALSE(task_manager_contains(manager(ACTOR), root_id));
            // The ids taken are spent: the next attempt starts past them.
            world.task_ids.set(world.task_ids.peek() + 2);
        }
    }
}

// The shared procedure with stand-in spawns and removals, for the steps a real kind cannot be made to fail.
BlockSpawnResult refused_spawn(const QueuedPlayerCommand&) { return block_spawn_failure(BlockSpawnError::STORAGE_INSERT_FAILED); }
// A wall placed and then destroyed at once: the lookup that follows does not find it.
BlockSpawnResult vanishing_wall(const QueuedPlayerCommand& queued) {
    const BlockSpawnResult spawned = spawn_wall(queued.actor, queued.command.spawn_wall.tile);
    // The assignment replaces all state bits. The block stays in storage, but the ordinary lookup
    // passes it over, which is how the step after the spawn is made to fail.
    if (Wall* wall = get_kind_from_chunk<Wall>(spawned.pos, spawned.id)) wall->block.state = BLOCK_STATE::DESTROYED;
    return spawned;
}
BlockSpawnResult real_wall(const QueuedPlayerCommand& queued) { return spawn_wall(queued.actor, queued.command.spawn_wall.tile); }
// Reports failure and touches nothing, so whatever the spawn placed is still there afterwards.
bool failing_removal(world_tile, block_id) { return false; }

// The spawn and the removal are handed in as functions, so each step can be made to fail by
// itself. The runs go through the steps in order: the spawn, the lookup, the lookup with a failing
// undo, and the tasks with a failing undo.
TEST_F(Construction, TheSharedProcedureUndoesEachStepOrSaysTheUndoFailed) {
    const QueuedPlayerCommand queued{ACTOR, make_spawn_wall_command(GRASS)};
    const World_Counts before = counts();

    // The spawn's own reason, STORAGE_INSERT_FAILED, is not passed on: the caller sees
    // BLOCK_SPAWN_FAILED.
    EXPECT_EQ(execute_authoritative_construction(queued, GRASS, refused_spawn, remove_wall_from_world).error, BLOCK_SPAWN_FAILED);
    EXPECT_EQ(counts(), before);

    EXPECT_EQ(execute_authoritative_construction(queued, GRASS, vanishing_wall, remove_wall_from_world).error, BLOCK_LOOKUP_FAILED);
    EXPECT_EQ(counts(), before) << "the vanished wall was removed";
    EXPECT_EQ(get_block_from_pos_raw(GRASS), nullptr);

    const AuthoritativeCommandResult kept = execute_authoritative_construction(queued, GRASS, vanishing_wall, failing_removal);
    // A failed undo replaces the error that caused it: the same vanished wall gave
    // BLOCK_LOOKUP_FAILED when its removal worked.
    EXPECT_EQ(kept, make_command_failure_result(queued, ROLLBACK_FAILED));
    ASSERT_NE(get_block_from_pos_raw(GRASS), nullptr) << "a failed undo leaves the block";
    EXPECT_TRUE(recorded_changes().empty());

    // A tile of its own, since GRASS still holds the destroyed wall that the failed undo left
    // there.
    const world_tile other{4, 4};
    const QueuedPlayerCommand second{ACTOR, make_spawn_wall_command(other)};
    // The haul is refused after the block and the root were made, so two undos are due: the tasks'
    // own, which works, and the block's, which fails.
    take_task_id_ahead(1);
    EXPECT_EQ(execute_authoritative_construction(second, other, real_wall, failing_removal).error, ROLLBACK_FAILED);
    EXPECT_NE(get_block_from_pos(other), nullptr);
    EXPECT_TRUE(manager(ACTOR)->taskqueue.empty()) << "the tasks' own undo still ran";
    EXPECT_TRUE(recorded_changes().empty());
}

TEST_F(Construction, TheTasksAloneRefuseAPlayerWithoutManagerAndUndoTheirRoot) {
    // No block is placed in this test: 4 and 5 are just numbers for the tasks to carry, and this
    // step does not look the block up.
    EXPECT_EQ(create_authoritative_construction_tasks(nullptr, GRASS, 5).error, MISSING_TASK_MANAGER);
    EXPECT_EQ(create_authoritative_construction_tasks(get_player(NO_TASKS), GRASS, 5).error, MISSING_TASK_MANAGER);

    // A root queued before stays where it was when the new root is undone.
    const task_id earlier = create_authoritative_construction_tasks(get_player(ACTOR), {1, 1}, 4).root->task.id;
    // The earlier tree has used two ids. The blocker leaves the next id free for the new root and
    // takes the one its haul would get.
    take_task_id_ahead(1);
    const ConstructionTasks refused = create_authoritative_construction_tasks(get_player(ACTOR), GRASS, 5);
    EXPECT_EQ(refused.root, nullptr);
    EXPECT_EQ(refused.error, HAUL_TASK_CREATION_FAILED);
    EXPECT_EQ(manager(ACTOR)->taskqueue, std::vector<task_id>{earlier});
    // The earlier root and its haul. A new root that was only taken off the queue but left in
    // storage would make this 3.
    EXPECT_EQ(manager(ACTOR)->tasks->count, 2u);
}

}  // namespace
