// The bound of one player's task store through the host's drain: an area command that reaches it midway
// makes tasks up to it and succeeds, one at it answers its creation error (a sowing places no wheat), a
// target command and a construction at it are refused with nothing left behind, only the actor's own store
// counts, and room comes back as tasks leave the store, however they got into it.

#include "game/entity/entity_lookups.h"
#include "game/object/entity_storage.h"
#include "game/object/records/animals.h"
#include "game/object/records/block_kinds.h"
#include "game/simulation/authoritative_area_commands.h"
#include "game/simulation/authoritative_construction.h"
#include "game/simulation/authoritative_target_commands.h"
#include "game/task/player_task_limit.h"
#include "game/task/task_cancel.h"
#include "game/task/task_removal.h"
#include "tests/game/command_test_world.h"

#include <string>

namespace {

using enum AuthoritativeCommandError;

struct Player_Task_Limit : Command_Test_World {
    s64 saved_limit = player_task_limit;

    void TearDown() override {
        player_task_limit = saved_limit;
        Command_Test_World::TearDown();
    }

    // The bound set `room` tasks above what the player's store holds now.
    static void leave_room(s64 room, player_id id = ACTOR) { player_task_limit = player_task_count(get_player(id)) + room; }

    Bush* ripe_bush(world_tile tile, block_id id) {
        Bush* bush = place<Bush>(tile, id);
        bush->bushstate = BUSH_STATE::GROWN;
        return bush;
    }
    Wheat* ripe_wheat(world_tile tile, block_id id) {
        Wheat* wheat = place<Wheat>(tile, id);
        wheat->wheatstate = WHEAT_STATE::GROWN;
        return wheat;
    }

    // Five suitable tiles for the kind in a row of their own: grass for sowing, a ripe bush or wheat field
    // on each for the others.
    void prepare_row(const std::string& kind, s64 row) {
        for (s64 x = 10; x <= 14; ++x) {
            const block_id id = static_cast<block_id>(2000 + row * 10 + x);
            if (kind == "gather") ripe_bush({x, row}, id);
            if (kind == "reap") ripe_wheat({x, row}, id);
        }
    }

    // The actor's queued roots' locations.
    static std::vector<world_tile> queued_locations() {
        std::vector<world_tile> out;
        for (task_id root : manager(ACTOR)->taskqueue) out.push_back(get_task(root)->location);
        return out;
    }
};

struct Area_Kind {
    const char* name;
    PlayerCommand (*make)(world_tile, world_tile);
    AuthoritativeCommandError creation_error;
};
const Area_Kind AREA_KINDS[] = {
    {"sow", [](world_tile a, world_tile b) { return make_spawn_wheats_command(a, b); }, SOW_TASK_CREATION_FAILED},
    {"gather", [](world_tile a, world_tile b) { return make_gather_command(a, b); }, GATHER_TASK_CREATION_FAILED},
    {"reap", [](world_tile a, world_tile b) { return make_reap_wheats_command(a, b); }, REAP_TASK_CREATION_FAILED},
};

TEST_F(Player_Task_Limit, AnAreaCommandReachingTheBoundMidwayMakesTasksUpToItAndSucceeds) {
    s64 row = 10;
    for (const Area_Kind& kind : AREA_KINDS) {
        SCOPED_TRACE(kind.name);
        row += 1;
        prepare_row(kind.name, row);
        leave_room(3);
        reset_authoritative_host();
        const AuthoritativeCommandResult result = run(ACTOR, kind.make({14, row}, {10, row}));
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.count, 3u);
        EXPECT_EQ(player_task_count(get_player(ACTOR)), player_task_limit);
        const std::vector<world_tile> queued = queued_locations();
        ASSERT_GE(queued.size(), 3u);
        EXPECT_EQ(queued.back(), (world_tile{12, row})) << "the walk's first three tiles got the tasks";
        EXPECT_EQ(changes_of(CommittedWorldObjectKind::TASK_TREE, CommittedWorldOperation::CREATE), 3);
        if (std::string(kind.name) == "sow") {
            EXPECT_EQ(changes_of(CommittedWorldObjectKind::BLOCK, CommittedWorldOperation::CREATE), 3);
            EXPECT_EQ(get_block_from_pos({13, row}), nullptr) << "no wheat beyond the bound";
            EXPECT_EQ(get_block_from_pos({14, row}), nullptr);
        }
    }
}

TEST_F(Player_Task_Limit, AnAreaCommandAtTheBoundAnswersItsCreationErrorAndPlacesNothing) {
    // The actor holds more tasks than the other player will, so that the bound, the same for both, leaves
    // the other room.
    ASSERT_EQ(run(ACTOR, make_spawn_wheats_command({20, 2}, {24, 6})).count, 25u);
    s64 row = 20;
    for (const Area_Kind& kind : AREA_KINDS) {
        SCOPED_TRACE(kind.name);
        row += 1;
        prepare_row(kind.name, row);
        leave_room(0);
        reset_authoritative_host();
        const World_Counts before = counts();
        const PlayerCommand command = kind.make({10, row}, {14, row});
        EXPECT_EQ(run(ACTOR, command), make_command_failure_result({ACTOR, command}, kind.creation_error));
        EXPECT_EQ(counts(), before) << "no wheat placed and taken away, no task, nothing recorded";

        // Where no tile could take a task anyway the bound is not what refuses it.
        const PlayerCommand nothing = kind.make(WATER, WATER);
        EXPECT_EQ(run(ACTOR, nothing), make_command_failure_result({ACTOR, nothing}, NO_VALID_TARGETS));

        // Another player's store has its own room.
        EXPECT_TRUE(run(OTHER, command).ok);
    }
}

// A creature of the kind stored into the group of the chunk under its position and indexed, as a spawn or a
// load leaves it.
template <class Kind>
void store_creature(ChunkGroup* group, entity_id id, world_pos p) {
    Kind creature{};
    creature.entity.id = id;
    creature.entity.p = p;
    creature.entity.health = 100;
    creature.entity.lifecycle_state = ENTITY_STATE::NONE;
    ASSERT_TRUE(entity_storage_add(&group->entities, creature));
    register_entity_in_group(id, group);
}

TEST_F(Player_Task_Limit, ATargetCommandAtTheBoundIsRefusedAfterTheDuplicateTest) {
    constexpr world_tile ORE_TILE{4, 5}, TREE_TILE{6, 5}, OTHER_ORE_TILE{8, 5};
    constexpr entity_id COW = 501;
    place<IronOre>(ORE_TILE, 301);
    place<Tree>(TREE_TILE, 302);
    place<IronOre>(OTHER_ORE_TILE, 303);
    store_creature<Cow>(home->group, COW, world_pos{3 * 32.0f + 5.0f, 9 * 32.0f + 5.0f});
    // One ore selected while there is room: selecting it again is a duplicate whatever the bound.
    leave_room(1);
    ASSERT_TRUE(run(ACTOR, make_select_ore_command(ORE_TILE, 301)).ok);
    reset_authoritative_host();

    struct Case {
        const char* name;
        PlayerCommand command;
        AuthoritativeCommandError error;
    } cases[] = {
        {"the ore again", make_select_ore_command(ORE_TILE, 301), TARGET_ALREADY_ASSIGNED},
        {"another ore", make_select_ore_command(OTHER_ORE_TILE, 303), MINE_TASK_CREATION_FAILED},
        {"a tree", make_select_tree_command(TREE_TILE, 302), WOODCUT_TASK_CREATION_FAILED},
        {"a cow", make_select_hunt_target_command(COW), HUNT_TASK_CREATION_FAILED},
    };
    const World_Counts before = counts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(ACTOR, c.command), make_command_failure_result({ACTOR, c.command}, c.error));
    }
    EXPECT_EQ(counts(), before);
    EXPECT_TRUE(run(OTHER, make_select_tree_command(TREE_TILE, 302)).ok) << "the bound is the actor's alone";
}

TEST_F(Player_Task_Limit, AConstructionNeedsRoomForItsBuildTaskAndItsHaul) {
    struct Case {
        const char* name;
        PlayerCommand (*make)(world_tile);
    } cases[] = {
        {"bed", [](world_tile t) { return make_spawn_bed_command(t); }},
        {"workshop", [](world_tile t) { return make_spawn_workshop_command(t, WORKSHOP_TYPE::MILL); }},
        {"wall", [](world_tile t) { return make_spawn_wall_command(t); }},
        {"exchange", [](world_tile t) { return make_spawn_exchange_command(t); }},
    };
    s64 x = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        x += 2;
        const world_tile tile{x, 12};
        leave_room(1);
        reset_authoritative_host();
        const World_Counts before = counts();
        const PlayerCommand command = c.make(tile);
        EXPECT_EQ(run(ACTOR, command), make_command_failure_result({ACTOR, command}, BUILD_TASK_CREATION_FAILED));
        EXPECT_EQ(counts(), before) << "the block is taken away again";
        EXPECT_EQ(get_block_from_pos(tile), nullptr);

        leave_room(2);
        const AuthoritativeCommandResult built = run(ACTOR, command);
        ASSERT_TRUE(built.ok);
        EXPECT_EQ(player_task_count(get_player(ACTOR)), player_task_limit) << "the build task and its haul";
    }
}

TEST_F(Player_Task_Limit, RoomComesBackAsTasksLeaveTheStore) {
    constexpr world_tile TREE_TILE{6, 5};
    place<Tree>(TREE_TILE, 302);
    prepare_row("sow", 30);
    leave_room(2);
    ASSERT_EQ(run(ACTOR, make_spawn_wheats_command({10, 30}, {14, 30})).count, 2u);
    const PlayerCommand tree = make_select_tree_command(TREE_TILE, 302);
    ASSERT_EQ(run(ACTOR, tree).error, WOODCUT_TASK_CREATION_FAILED);

    // A cancelled task leaves the store once its destroy went out, as the server's destroys take it.
    Task* first = get_task(manager(ACTOR)->taskqueue.front());
    task_cancel(first, "test", 0);
    ASSERT_TRUE(task_remove_from_storage(first));
    EXPECT_TRUE(run(ACTOR, tree).ok);
    EXPECT_EQ(run(ACTOR, make_spawn_wheats_command({10, 31}, {14, 31})).error, SOW_TASK_CREATION_FAILED);

    // So does a completed one.
    Task* second = get_task(manager(ACTOR)->taskqueue.front());
    second->state = TASK_STATE::COMPLETED;
    ASSERT_TRUE(task_remove_from_storage(second));
    EXPECT_EQ(run(ACTOR, make_spawn_wheats_command({10, 31}, {14, 31})).count, 1u);
}

TEST_F(Player_Task_Limit, StoredTasksCountHoweverTheyCameAndAResetEmptiesTheCount) {
    // Rows loaded at start-up are stored as they are, without a command: they count all the same.
    player_task_limit = 3;
    for (task_id id : {9001, 9002, 9003}) {
        GatherTask loaded{};
        loaded.task.id = id;
        loaded.task.owner_id = ACTOR;
        loaded.task.state = TASK_STATE::QUEUED;
        ASSERT_TRUE(task_storage_add(manager(ACTOR)->tasks, loaded));
    }
    prepare_row("sow", 25);
    const PlayerCommand sow = make_spawn_wheats_command({10, 25}, {14, 25});
    EXPECT_EQ(run(ACTOR, sow).error, SOW_TASK_CREATION_FAILED);

    // The world reset tears every store down; the players that come back start empty.
    deinit_authoritative_players();
    Player player;
    init_player_defaults(&player);
    player.id = ACTOR;
    player.task_manager = new TaskManager;
    init_task_manager(player.task_manager);
    authoritative_players.emplace(ACTOR, std::move(player));
    EXPECT_EQ(player_task_count(get_player(ACTOR)), 0);
    EXPECT_EQ(run(ACTOR, sow).count, 3u);
}

}  // namespace
