// The host's command queue, drain and dispatcher with their results, its reset, and the SPAWN_ENTITY
// executor over a small world: chunk (0, 0) READY grass in group a, chunk (10, 10) in group b, chunk
// (5, 5) loaded but not generated, everything else unloaded.

#include "definitions/context.h"
#include "game/block/block_spawn.h"
#include "game/chunk/chunk_geometry.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/entity/fobble_names.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/authoritative_submit.h"
#include "game/simulation/player_creature_limit.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"
#include "tests/game/entity_test_world.h"
#include "tests/support/scoped_game_root.h"

#include <vector>

namespace {

using enum AuthoritativeCommandError;

constexpr player_id ACTOR = 7;
constexpr world_tile GRASS{3, 4};
constexpr world_tile OTHER_GRASS{5, 6};
constexpr world_tile WATER{7, 8};
constexpr world_tile NOT_READY{5 * 32 + 1, 5 * 32 + 1};
// Tile -100 falls in chunk (-4, -4), which covers -128 to -97. The refusal test loads chunk (-3,
// -3), so a value from -96 to -65 would no longer be unloaded there.
constexpr world_tile UNLOADED{-100, -100};

// Puts one player on top of the entity world and gives the tests two ways of looking at the
// outcome: what is stored and what was recorded. The host, its consumer and the players are
// globals, so SetUp and TearDown have to bring them back to a known state between tests.
struct Host : Entity_Test_World {
    Scoped_Game_Root root;  // default objects of the spawned creatures are written here

    void SetUp() override {
        // The base class comes first because it builds the chunks: the water tile below is written
        // straight into the chunk that get_chunk returns, without a null check.
        Entity_Test_World::SetUp();
        reset_authoritative_host();
        get_chunk(WATER)->tiles[static_cast<std::size_t>(chunk_tile_index(WATER))] = TILE_TYPE::WATER;
        Player player;
        init_player_defaults(&player);
        player.id = ACTOR;
        authoritative_players.emplace(ACTOR, std::move(player));
    }

    void TearDown() override {
        // The consumer is a global that would outlive the test and go on filling consumed from
        // another test's drain. The reset also reaches into the chunk groups' journals, so it runs
        // before the base class tears its world down.
        authoritative_command_result_consumer = nullptr;
        reset_authoritative_host();
        deinit_authoritative_players();
        Entity_Test_World::TearDown();
    }

    static AuthoritativeCommandResult spawn(player_id actor, ENTITY_TYPE type, world_tile tile) {
        // Goes straight to the dispatcher, past queue and drain, so last_result and the pending
        // commands stay as they are; tests that need those submit and drain instead.
        return execute_authoritative_game_command({actor, make_spawn_entity_command(type, tile)});
    }

    static s64 stored_creatures() {
        s64 n = 0;
        for (const ChunkGroup& group : world_tilemap.chunk_groups) n += group.entities.count;
        return n;
    }

    static std::vector<CommittedWorldChange> recorded_changes() {
        // The result is a copy, so a list or size taken earlier stays comparable. The host's own
        // changes come first, then those of group after group, so the order does not tell which
        // change was made first across journals.
        std::vector<CommittedWorldChange> all = authoritative_host.committed_changes.changes;
        for (const ChunkGroup& group : world_tilemap.chunk_groups)
            all.insert(all.end(), group.committed_changes.changes.begin(), group.committed_changes.changes.end());
        return all;
    }
};

TEST_F(Host, TheQueueRefusesOnlyKindNone) {
    PlayerCommand none = make_spawn_bed_command(GRASS);
    none.kind = PlayerCommandKind::NONE;
    EXPECT_FALSE(enqueue_authoritative_game_command(ACTOR, none));
    EXPECT_TRUE(authoritative_host.pending_commands.empty());

    // Whatever else it carries is the executor's business: actor 0, a kind no executor knows.
    PlayerCommand beyond = make_spawn_bed_command(GRASS);
    beyond.kind = PlayerCommandKind(25);
    EXPECT_TRUE(enqueue_authoritative_game_command(0, make_spawn_wall_command(GRASS)));
    EXPECT_TRUE(enqueue_authoritative_game_command(ACTOR, beyond));
    ASSERT_EQ(authoritative_host.pending_commands.size(), 2u);
    EXPECT_EQ(authoritative_host.pending_commands[0].actor, 0u);
    EXPECT_EQ(authoritative_host.pending_commands[1].command.kind, PlayerCommandKind(25));
}

// The results the consumer saw, with the entry each came with.
struct Consumed {
    player_id actor;
    PlayerCommandKind kind;
    AuthoritativeCommandResult result;
};
// At namespace scope because the consumers are lambdas without captures and have nowhere else to
// write. It keeps its content from test to test, so a test clears it before relying on it.
std::vector<Consumed> consumed;

TEST_F(Host, ADrainExecutesInOrderHandsEachResultOnAndKeepsTheLast) {
    consumed.clear();
    authoritative_command_result_consumer = [](const QueuedPlayerCommand& queued, const AuthoritativeCommandResult& result) {
        consumed.push_back({queued.actor, queued.command.kind, result});
    };
    ASSERT_TRUE(submit_spawn_entity(ACTOR, ENTITY_TYPE::COW, GRASS));
    // Submitting only queues: actor 0 gets true here and its INVALID_ACTOR when the drain executes
    // it. Placed in the middle, it also shows that a refused command does not stop those behind
    // it.
    ASSERT_TRUE(submit_spawn_entity(0, ENTITY_TYPE::COW, OTHER_GRASS));
    ASSERT_TRUE(submit_spawn_entity(ACTOR, ENTITY_TYPE::PIG, OTHER_GRASS));

    EXPECT_EQ(drain_authoritative_game_commands(), 3);
    EXPECT_TRUE(authoritative_host.pending_commands.empty());
    ASSERT_EQ(consumed.size(), 3u);
    EXPECT_TRUE(consumed[0].result.ok);
    EXPECT_EQ(consumed[1].result, make_command_failure_result({0, make_spawn_entity_command(ENTITY_TYPE::COW, OTHER_GRASS)}, INVALID_ACTOR));
    const AuthoritativeCommandResult& third = consumed[2].result;
    EXPECT_TRUE(third.ok);
    EXPECT_EQ(third.kind, PlayerCommandKind::SPAWN_ENTITY);
    EXPECT_EQ(third.actor, ACTOR);
    EXPECT_NE(third.value, consumed[0].result.value);
    EXPECT_EQ(get_entity(third.value)->entity_type, type_of<Pig>());
    EXPECT_EQ(authoritative_host.last_result, third);
    for (const Consumed& c : consumed) {
        EXPECT_EQ(c.actor, c.result.actor);
        EXPECT_EQ(c.kind, c.result.kind);
    }

    // Nothing queued: nothing happens, and the last result stays.
    consumed.clear();
    EXPECT_EQ(drain_authoritative_game_commands(), 0);
    EXPECT_TRUE(consumed.empty());
    EXPECT_EQ(authoritative_host.last_result, third);
}

TEST_F(Host, ACommandQueuedDuringTheDrainRunsInTheSameDrain) {
    consumed.clear();
    // The consumer of the first result queues another command, as a handler of the answer could.
    authoritative_command_result_consumer = [](const QueuedPlayerCommand& queued, const AuthoritativeCommandResult& result) {
        consumed.push_back({queued.actor, queued.command.kind, result});
        // Only the first result queues something. Without the size check the added command's own
        // result would queue another one, and since the drain also runs what is added meanwhile,
        // it would not end. The push has to come first for the check to see 1.
        if (consumed.size() == 1) submit_spawn_entity(ACTOR, ENTITY_TYPE::FOBBLE, OTHER_GRASS);
    };
    ASSERT_TRUE(submit_spawn_entity(ACTOR, ENTITY_TYPE::COW, GRASS));
    ASSERT_TRUE(submit_spawn_wall(ACTOR, GRASS));

    // Two commands were waiting at the start and that is the number returned, although three ran:
    // a caller cannot take it for the number of results.
    EXPECT_EQ(drain_authoritative_game_commands(), 2) << "the count taken at the start";
    ASSERT_EQ(consumed.size(), 3u);
    EXPECT_EQ(consumed[2].result.kind, PlayerCommandKind::SPAWN_ENTITY);
    EXPECT_TRUE(consumed[2].result.ok);
    EXPECT_NE(get_fobble(consumed[2].result.value), nullptr);
    EXPECT_TRUE(authoritative_host.pending_commands.empty());
}

TEST_F(Host, KindsWithoutAnExecutorAnswerInvalidCommandWithTheirKindAndActor) {
    std::vector<PlayerCommandKind> kinds;
    // Left in are kind 0 and the kinds above REMOVE_CRAFT_ORDER, minus entity spawning, the
    // timetable, and the exchange and contract kinds. Giving another kind in this range an
    // executor means excluding it here too, or the INVALID_COMMAND check fails.
    for (int kind = 0; kind <= 26; ++kind)
        if ((kind == 0 || kind > static_cast<int>(PlayerCommandKind::REMOVE_CRAFT_ORDER)) &&
            kind != static_cast<int>(PlayerCommandKind::SPAWN_ENTITY) &&
            kind != static_cast<int>(PlayerCommandKind::SET_PLAYER_TIMETABLE) && !is_exchange_command(PlayerCommandKind(kind)) &&
            !is_player_contract_command(PlayerCommandKind(kind)))
            kinds.push_back(PlayerCommandKind(kind));
    kinds.push_back(PlayerCommandKind(255));
    for (PlayerCommandKind kind : kinds) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind));
        // The payload stays that of a bed command, so only the swapped kind can be the cause.
        // Calling the dispatcher directly also lets kind 0 through, which the queue would refuse.
        QueuedPlayerCommand queued{ACTOR, make_spawn_bed_command(GRASS)};
        queued.command.kind = kind;
        const AuthoritativeCommandResult result = execute_authoritative_game_command(queued);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, INVALID_COMMAND);
        EXPECT_EQ(result.kind, kind);
        EXPECT_EQ(result.actor, ACTOR);
        EXPECT_EQ(result.value, 0u);
        EXPECT_EQ(result.count, 0u);
    }
    EXPECT_EQ(stored_creatures(), 0);
    EXPECT_TRUE(recorded_changes().empty());
}

TEST_F(Host, ADirectExecutionLeavesQueueAndLastResultAlone) {
    ASSERT_TRUE(submit_spawn_wall(ACTOR, GRASS));
    ASSERT_EQ(drain_authoritative_game_commands(), 1);
    const AuthoritativeCommandResult drained = authoritative_host.last_result;
    ASSERT_TRUE(submit_spawn_bed(ACTOR, GRASS));

    const AuthoritativeCommandResult direct = spawn(ACTOR, ENTITY_TYPE::FOBBLE, GRASS);
    EXPECT_TRUE(direct.ok);
    EXPECT_EQ(authoritative_host.last_result, drained);
    ASSERT_EQ(authoritative_host.pending_commands.size(), 1u);
    EXPECT_EQ(authoritative_host.pending_commands[0].command.kind, PlayerCommandKind::SPAWN_BED);
}

TEST_F(Host, ResetEmptiesQueueLastResultAndEveryJournal) {
    ASSERT_TRUE(spawn(ACTOR, ENTITY_TYPE::COW, GRASS).ok);
    ASSERT_TRUE(submit_spawn_entity(ACTOR, ENTITY_TYPE::PIG, GRASS));
    ASSERT_EQ(drain_authoritative_game_commands(), 1);
    ASSERT_TRUE(submit_spawn_wall(ACTOR, GRASS));
    // These two make sure there is something to clear; on an already empty host the expectations
    // after the reset would hold without it doing anything.
    ASSERT_TRUE(authoritative_host.last_result.ok);
    ASSERT_FALSE(recorded_changes().empty());
    // The spawns above take place in group a, so an event is put into group b by hand: a reset
    // that misses a group, or clears the changes but not the events, is caught.
    group_b->economic_events.events.emplace_back();

    reset_authoritative_host();
    EXPECT_TRUE(authoritative_host.pending_commands.empty());
    EXPECT_EQ(authoritative_host.last_result, AuthoritativeCommandResult{});
    EXPECT_TRUE(recorded_changes().empty());
    for (const ChunkGroup& group : world_tilemap.chunk_groups) EXPECT_TRUE(group.economic_events.events.empty());
}

TEST_F(Host, SpawnEntityRefusalsComeInOrderAndChangeNothing) {
    ASSERT_TRUE(spawn_block_in_world<Wall>(ACTOR, OTHER_GRASS).ok);
    // A READY grass chunk that joined no group: the spawn itself finds nowhere to put the creature.
    Chunk* ungrouped = init_chunk(chunk_key(-3, -3));
    // Grass and READY let this chunk pass the chunk and tile checks, so the missing group is the
    // only thing left to fail on.
    ungrouped->tiles.fill(TILE_TYPE::GRASS);
    ungrouped->generation_state = ChunkGenerationState::READY;
    const world_tile in_ungrouped{-3 * 32 + 2, -3 * 32 + 2};

    // The first three rows pile up faults, such as actor 0 with kind NONE on an unloaded tile, and
    // only the earliest check may answer. Kind 9 appears twice: on water the tile is refused
    // first, on free grass it gets as far as the spawn and fails there, unlike NONE, which is
    // turned away before the tile is looked at.
    struct Case {
        player_id actor;
        ENTITY_TYPE type;
        world_tile tile;
        AuthoritativeCommandError error;
        const char* what;
    } cases[] = {
        {0, ENTITY_TYPE::NONE, UNLOADED, INVALID_ACTOR, "actor 0 before everything"},
        {99, ENTITY_TYPE::NONE, UNLOADED, MISSING_PLAYER, "an actor without a player"},
        {ACTOR, ENTITY_TYPE::NONE, UNLOADED, INVALID_COMMAND, "entity kind NONE before the tile"},
        {ACTOR, ENTITY_TYPE::COW, UNLOADED, MISSING_CHUNK, "an unloaded chunk"},
        {ACTOR, ENTITY_TYPE::COW, NOT_READY, CHUNK_NOT_READY, "a chunk not yet generated"},
        {ACTOR, ENTITY_TYPE(9), WATER, POSITION_OCCUPIED, "water before the kind is looked at"},
        {ACTOR, ENTITY_TYPE::PIG, OTHER_GRASS, POSITION_OCCUPIED, "a wall's tile"},
        {ACTOR, ENTITY_TYPE(9), GRASS, ENTITY_SPAWN_FAILED, "entity kind 9"},
        {ACTOR, ENTITY_TYPE::FOBBLE, in_ungrouped, ENTITY_SPAWN_FAILED, "a READY chunk in no group"},
    };
    const s64 recorded_before = static_cast<s64>(recorded_changes().size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const AuthoritativeCommandResult result = spawn(c.actor, c.type, c.tile);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.kind, PlayerCommandKind::SPAWN_ENTITY);
        EXPECT_EQ(result.actor, c.actor);
        EXPECT_EQ(result.value, 0u);
        EXPECT_EQ(result.count, 0u);
    }
    EXPECT_EQ(stored_creatures(), 0);
    EXPECT_EQ(static_cast<s64>(recorded_changes().size()), recorded_before) << "a refusal records nothing";
}

// A player owns at most the bound's creatures, of every kind together, whether they came one per drain or
// many in one drain (which counts the creatures once and adds its own spawns); a creature that died no longer
// counts, and another player's creatures never do.
TEST_F(Host, SpawnsPastTheCreatureBoundAreRefusedAndChangeNothing) {
    constexpr player_id OTHER = 8;
    Player other;
    init_player_defaults(&other);
    other.id = OTHER;
    authoritative_players.emplace(OTHER, std::move(other));
    // The bound is a global, and an ASSERT that fails returns from the test at once; the
    // destructor puts the old value back on that path too. The object has to be made before the
    // bound is lowered, as it saves the value when constructed.
    struct Bound {
        s64 saved = player_creature_limit;
        ~Bound() { player_creature_limit = saved; }
    } restored_after;
    player_creature_limit = 3;

    ASSERT_TRUE(spawn(OTHER, ENTITY_TYPE::COW, GRASS).ok) << "another player's creature";
    const AuthoritativeCommandResult first = spawn(ACTOR, ENTITY_TYPE::FOBBLE, GRASS);
    ASSERT_TRUE(first.ok);
    // One drain: two more fit, the rest are refused.
    for (ENTITY_TYPE type : {ENTITY_TYPE::COW, ENTITY_TYPE::PIG, ENTITY_TYPE::COW, ENTITY_TYPE::FOBBLE})
        ASSERT_TRUE(submit_spawn_entity(ACTOR, type, OTHER_GRASS));
    consumed.clear();
    authoritative_command_result_consumer = [](const QueuedPlayerCommand& queued, const AuthoritativeCommandResult& result) {
        consumed.push_back({queued.actor, queued.command.kind, result});
    };
    drain_authoritative_game_commands();
    ASSERT_EQ(consumed.size(), 4u);
    // With a bound of 3 and one fobble already there, the cow and the pig bring the actor to 3;
    // the second cow and the new fobble find no room. A drain that counted the creatures once
    // without adding its own spawns would accept all four.
    const bool accepted[] = {true, true, false, false};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(consumed[i].result.ok, accepted[i]) << i;
        if (!accepted[i]) {
            EXPECT_EQ(consumed[i].result.error, ENTITY_SPAWN_FAILED) << i;
        }
    }
    EXPECT_EQ(stored_creatures(), 4);
    const std::size_t recorded_before = recorded_changes().size();
    EXPECT_EQ(spawn(ACTOR, ENTITY_TYPE::COW, GRASS).error, ENTITY_SPAWN_FAILED) << "outside a drain too";
    EXPECT_EQ(recorded_changes().size(), recorded_before) << "a refusal records nothing";

    // The first one dies: there is room for one again.
    get_entity_raw(first.value)->lifecycle_state = ENTITY_STATE::DESTROYED;
    // The dead fobble was only marked DESTROYED, not taken out of storage by the test; that is
    // enough to bring the actor from 3 down to 2. One cow fills the place and the next is refused
    // again.
    EXPECT_TRUE(spawn(ACTOR, ENTITY_TYPE::COW, GRASS).ok);
    EXPECT_EQ(spawn(ACTOR, ENTITY_TYPE::COW, GRASS).error, ENTITY_SPAWN_FAILED);
    EXPECT_TRUE(spawn(OTHER, ENTITY_TYPE::PIG, GRASS).ok) << "the other player's share is its own";
}

TEST_F(Host, SpawnEntityPlacesTheCreatureAtTheTileCentreAndPublishesItsCreation) {
    ASSERT_TRUE(spawn_block_in_world<Wheat>(ACTOR, GRASS).ok);
    const AuthoritativeCommandResult result = spawn(ACTOR, ENTITY_TYPE::COW, GRASS);
    ASSERT_TRUE(result.ok) << "wheat does not block the way";
    EXPECT_EQ(result.error, NONE);
    EXPECT_EQ(result.count, 1u);
    const Entity* cow = get_entity(result.value);
    ASSERT_NE(cow, nullptr);
    EXPECT_EQ(cow->entity_type, type_of<Cow>());
    EXPECT_EQ(cow->owner_id, ACTOR);
    EXPECT_EQ(cow->p, tile_to_world_center(GRASS));
    EXPECT_EQ(get_fobble(result.value), nullptr) << "a cow is no fobble";

    ASSERT_EQ(group_a->committed_changes.changes.size(), 1u);
    const CommittedWorldChange& change = group_a->committed_changes.changes[0];
    EXPECT_EQ(change.kind, CommittedWorldObjectKind::ENTITY);
    EXPECT_EQ(change.operation, CommittedWorldOperation::CREATE);
    EXPECT_EQ(change.id, result.value);
}

TEST_F(Host, ASpawnedFobbleIsNamedFromTheTableByOneDraw) {
    // The name is the table entry at the draw's remainder modulo the table size.
    seed_thread_random(2024);
    const u64 draw = thread_random_u64();
    seed_thread_random(2024);
    const AuthoritativeCommandResult result = spawn(ACTOR, ENTITY_TYPE::FOBBLE, OTHER_GRASS);
    ASSERT_TRUE(result.ok);
    const Fobble* fobble = get_fobble(result.value);
    ASSERT_NE(fobble, nullptr);
    EXPECT_EQ(fobble->name, fobble_names[draw % FOBBLE_NAME_COUNT]);
    EXPECT_EQ(fobble->entity.owner_id, ACTOR);
    // Drawn right after the spawn, this must be the seed's second number. Below, the generator is
    // rewound, its first number thrown away and the second compared; a spawn that drew twice would
    // have left the third here.
    const u64 next = thread_random_u64();
    seed_thread_random(2024);
    thread_random_u64();
    EXPECT_EQ(next, thread_random_u64()) << "the spawn drew exactly once";

    ASSERT_EQ(group_a->committed_changes.changes.size(), 1u);
    EXPECT_EQ(group_a->committed_changes.changes[0],
              (CommittedWorldChange{CommittedWorldObjectKind::ENTITY, CommittedWorldOperation::CREATE, result.value, 1, 0}));
}

}  // namespace

namespace {

TEST_F(Host, ASpawnedFobbleTakesUpItsOwnersQueuedWorkBeforeTheCommandReturns) {
    Player* actor = get_player(ACTOR);
    actor->task_manager = new TaskManager;
    init_task_manager(actor->task_manager);
    WoodCutTask cut{};
    init_task_header(&cut.task, actor->task_manager, ACTOR, 0);
    cut.task.location = GRASS;
    // The returned pointer leads to the manager's stored task, while cut is only the local it was
    // made from. The checks after the spawn therefore read queued, not cut, to see the assignment.
    WoodCutTask* queued = task_add_root(actor->task_manager, cut);
    ASSERT_NE(queued, nullptr);

    const AuthoritativeCommandResult result = spawn(ACTOR, ENTITY_TYPE::FOBBLE, OTHER_GRASS);
    ASSERT_TRUE(result.ok);
    const Fobble* fobble = get_fobble(result.value);
    ASSERT_NE(fobble, nullptr);
    // The link is kept on both sides, in the fobble's taskid and the task's assigned_fobble_id;
    // both are set by the time the command returns, with no drain or later step in between.
    EXPECT_EQ(fobble->taskid, queued->task.id);
    EXPECT_EQ(queued->task.assigned_fobble_id, result.value);
    EXPECT_TRUE(actor->task_manager->taskqueue.empty());

    // The creation, then the assignment's task and fobble updates (the fobble's merged into its creation).
    const std::vector<CommittedWorldChange>& changes = group_a->committed_changes.changes;
    ASSERT_EQ(changes.size(), 2u);
    // The fourth field is 2 here and 1 for the fobble that found no work, which is how the update
    // merged into the creation shows.
    EXPECT_EQ(changes[0], (CommittedWorldChange{CommittedWorldObjectKind::ENTITY, CommittedWorldOperation::CREATE,
                                                result.value, 2, 0}));
    EXPECT_EQ(changes[1].kind, CommittedWorldObjectKind::TASK);
    EXPECT_EQ(changes[1].operation, CommittedWorldOperation::UPDATE);
}

}  // namespace
