// The timetable command as the host executes it: refusals that change nothing, the revision and its wrap,
// the one journal entry, the change taking effect on the player's fobbles in the same command, and the
// write through the installed port, whose failure keeps the change and answers PERSISTENCE_FAILED.

#include "game/simulation/authoritative_host.h"
#include "game/simulation/authoritative_submit.h"
#include "tests/game/timetable_test_world.h"
#include "tests/support/scoped_game_root.h"

#include <limits>
#include <vector>

namespace {

using enum FOBBLE_TIMETABLE_ACTIVITY;
using Error = AuthoritativeCommandError;

// The writes the port was asked for, and what it answers.
struct Port_Record {
    std::vector<player_id> written;
    bool answer = true;
};
Port_Record port;

bool recording_port(Player* player) {
    port.written.push_back(player->id);
    return port.answer;
}

struct Timetable_Command : Timetable_World {
    void SetUp() override {
        Timetable_World::SetUp();
        if (HasFatalFailure()) return;
        port = {};
        authoritative_timetable_persist_port = recording_port;
        at_hour(8);  // WORK in the default day
    }
    void TearDown() override {
        authoritative_timetable_persist_port = nullptr;
        Timetable_World::TearDown();
    }

    static AuthoritativeCommandResult set(player_id actor, const PlayerTimetable& timetable) {
        return execute_authoritative_game_command({actor, make_set_player_timetable_command(timetable)});
    }
    static s64 timetable_changes(player_id id) {
        return changes_of(host()->changes, CommittedWorldObjectKind::PLAYER_TIMETABLE, id);
    }
};

TEST_F(Timetable_Command, RefusalsComeInOrderAndChangeNothing) {
    PlayerTimetable schema_two = all(FREE_TIME);
    schema_two.schema_version = 2;
    PlayerTimetable slot_five = all(FREE_TIME);
    slot_five.slots[13] = FOBBLE_TIMETABLE_ACTIVITY(5);
    PlayerTimetable slot_none = all(FREE_TIME);
    slot_none.slots[23] = NONE;
    struct Case {
        const char* name;
        player_id actor;
        PlayerTimetable timetable;
        AuthoritativeCommandError error;
    } cases[] = {
        {"actor 0, before the timetable is looked at", 0, schema_two, Error::INVALID_ACTOR},
        {"no such player", 99, all(FREE_TIME), Error::MISSING_PLAYER},
        {"schema 2", BOB, schema_two, Error::INVALID_TIMETABLE},
        {"a slot of 5", BOB, slot_five, Error::INVALID_TIMETABLE},
        {"a slot of NONE", BOB, slot_none, Error::INVALID_TIMETABLE},
    };
    const PlayerTimetable before = get_player(BOB)->timetable;
    get_player(BOB)->timetable_revision = 6;
    const s64 journal = journal_size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AuthoritativeCommandResult result = set(c.actor, c.timetable);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.kind, PlayerCommandKind::SET_PLAYER_TIMETABLE);
        EXPECT_EQ(result.actor, c.actor);
        EXPECT_EQ(result.value, 0u);
        EXPECT_EQ(result.count, 0u);
    }
    EXPECT_EQ(get_player(BOB)->timetable_revision, 6u);
    EXPECT_TRUE(std::equal(std::begin(before.slots), std::end(before.slots), std::begin(get_player(BOB)->timetable.slots)));
    EXPECT_EQ(journal_size(), journal);
    EXPECT_TRUE(port.written.empty());
    EXPECT_EQ(a()->active_timetable_activity, NONE) << "no fobble was reconciled";
}

TEST_F(Timetable_Command, AnAcceptedTimetableIsRecordedOnceTakesEffectAtOnceAndIsWritten) {
    const AuthoritativeCommandResult result = set(BOB, all(FREE_TIME));
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.error, Error::NONE);
    EXPECT_EQ(result.value, BOB);
    EXPECT_EQ(result.count, 1u);
    EXPECT_EQ(get_player(BOB)->timetable_revision, 2u);
    EXPECT_EQ(player_timetable_activity_at(get_player(BOB)->timetable, 0.0), FREE_TIME);
    EXPECT_EQ(timetable_changes(BOB), 1);
    EXPECT_EQ(port.written, std::vector<player_id>{BOB});
    for (entity_id id : {WORKER_A, WORKER_B}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(worker(id)->state, FOBBLE_STATE::FREE_TIME);
        EXPECT_EQ(worker(id)->active_timetable_activity, FREE_TIME);
    }
    EXPECT_EQ(get_fobble(CARRIER)->active_timetable_activity, NONE) << "another owner's fobble";

    // A second change of the same frame: still one journal entry for the player, the revision raised again.
    ASSERT_TRUE(set(BOB, all(WORK)).ok);
    EXPECT_EQ(get_player(BOB)->timetable_revision, 3u);
    EXPECT_EQ(timetable_changes(BOB), 1);
    EXPECT_EQ(a()->state, FOBBLE_STATE::IDLE);
}

TEST_F(Timetable_Command, TheRevisionWrapsToOneNeverZero) {
    get_player(BOB)->timetable_revision = std::numeric_limits<u64>::max();
    ASSERT_TRUE(set(BOB, all(WORK)).ok);
    EXPECT_EQ(get_player(BOB)->timetable_revision, 1u);
}

TEST_F(Timetable_Command, AFailedWriteAnswersPersistenceFailedAndKeepsTheChange) {
    port.answer = false;
    const AuthoritativeCommandResult result = set(BOB, all(FREE_TIME));
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, Error::PERSISTENCE_FAILED);
    EXPECT_EQ(get_player(BOB)->timetable_revision, 2u);
    EXPECT_EQ(player_timetable_activity_at(get_player(BOB)->timetable, t()), FREE_TIME);
    EXPECT_EQ(timetable_changes(BOB), 1);
    EXPECT_EQ(a()->state, FOBBLE_STATE::FREE_TIME) << "reconciled before the write";

    // Without a port there is nothing to write to: the change is simply accepted.
    authoritative_timetable_persist_port = nullptr;
    EXPECT_TRUE(set(BOB, all(WORK)).ok);
    EXPECT_EQ(port.written.size(), 1u);
}

// A fobble spawned by an earlier command of the same drain is among the fobbles the change reaches.
TEST_F(Timetable_Command, AChangeReachesAFobbleSpawnedEarlierInTheSameDrain) {
    Scoped_Game_Root root;  // the spawned fobble's default object is written here
    ASSERT_TRUE(submit_spawn_entity(BOB, ENTITY_TYPE::FOBBLE, world_tile{6, 6}));
    ASSERT_TRUE(submit_set_player_timetable(BOB, all(FREE_TIME)));
    std::vector<AuthoritativeCommandResult> results;
    static std::vector<AuthoritativeCommandResult>* seen = nullptr;
    seen = &results;
    authoritative_command_result_consumer = [](const QueuedPlayerCommand&, const AuthoritativeCommandResult& r) {
        seen->push_back(r);
    };
    EXPECT_EQ(drain_authoritative_game_commands(), 2);
    authoritative_command_result_consumer = nullptr;
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0].ok);
    ASSERT_TRUE(results[1].ok);
    const Fobble* spawned = get_fobble(results[0].value);
    ASSERT_NE(spawned, nullptr);
    EXPECT_EQ(spawned->state, FOBBLE_STATE::FREE_TIME);
    EXPECT_EQ(spawned->active_timetable_activity, FREE_TIME);
}

}  // namespace
