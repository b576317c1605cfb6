/*
 * Exercises the rules by which committed world changes gather in journals and reach a consumer.
 * The tests build on one another: first the merge of two operations, then recording into one
 * journal, by identity and through a per-object hint, then merging, removing from and resetting
 * journals, and last the commit. A commit folds the host's journal and the eight group journals
 * into one list, hands it to the consumer and leaves the sources empty. Expected journals are
 * compared as whole lists, so the place of an entry matters as much as its operation and revision.
 */
#include "game/simulation/authoritative_host.h"
#include "game/chunk/committed_change_journal.h"
#include "tests/game/journal_test_world.h"
#include "tests/support/test_world.h"

#include <functional>
#include <limits>
#include <vector>

namespace {

using enum CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;

// Leaves continuous_only at its default, so a change counts as more than a drift unless drift()
// marks it. Only the craft orders in these tests pass a scope; the other kinds keep 0.
CommittedWorldChange change(Kind kind, CommittedWorldOperation operation, u64 id, u64 revision, u64 scope = 0) {
    return {kind, operation, id, revision, scope};
}

CommittedWorldChange block(CommittedWorldOperation operation, u64 id, u64 revision) {
    return change(Kind::BLOCK, operation, id, revision);
}

}  // namespace

TEST(OperationMerge, FollowsTheStrengthOrderForEveryPair) {
    // Rows: older; columns: newer, in the order NONE CREATE UPDATE MOVE DESTROY.
    const CommittedWorldOperation ops[] = {NONE, CREATE, UPDATE, MOVE, DESTROY};
    // The table is symmetric: the stronger operation wins whichever came first, in the strength
    // order NONE, UPDATE, MOVE, CREATE, DESTROY. That is not the order of the rows and columns.
    // For example, older MOVE (row 3) with newer CREATE (column 1) gives CREATE.
    const CommittedWorldOperation expected[5][5] = {
            {NONE, CREATE, UPDATE, MOVE, DESTROY},
            {CREATE, CREATE, CREATE, CREATE, DESTROY},
            {UPDATE, CREATE, UPDATE, MOVE, DESTROY},
            {MOVE, CREATE, MOVE, MOVE, DESTROY},
            {DESTROY, DESTROY, DESTROY, DESTROY, DESTROY},
    };
    for (int older = 0; older < 5; ++older)
        for (int newer = 0; newer < 5; ++newer)
            EXPECT_EQ(merge_committed_world_operation(ops[older], ops[newer]), expected[older][newer])
                    << committed_world_operation_name(ops[older]) << " then "
                    << committed_world_operation_name(ops[newer]);
}

// The changes in `recorded` go one by one into an empty journal, which must then equal `journal`,
// order included.
struct Recording_Case {
    const char* name;
    std::vector<CommittedWorldChange> recorded;
    std::vector<CommittedWorldChange> journal;
};

// Operation and revision merge independently: the strongest operation and the highest revision
// survive even when they come from different changes. DESTROY at 2 followed by CREATE at 3
// therefore ends as DESTROY at 3. Kind, id and scope together make the identity that decides
// whether two changes share an entry.
TEST(JournalRecording, MergesOneEntryPerIdentityInFirstRecordedOrder) {
    // Read as a signed number this would be -1 and lose to revision 1, so the case using it fails
    // if revisions are ever compared signed.
    const u64 MAX = std::numeric_limits<u64>::max();
    const Recording_Case cases[] = {
            {"create, update, move keep CREATE with the highest revision",
             {block(CREATE, 5, 1), block(UPDATE, 5, 2), block(MOVE, 5, 3)},
             {block(CREATE, 5, 3)}},
            {"create then destroy is DESTROY", {block(CREATE, 5, 1), block(DESTROY, 5, 2)}, {block(DESTROY, 5, 2)}},
            {"destroy then create stays DESTROY", {block(DESTROY, 5, 2), block(CREATE, 5, 3)}, {block(DESTROY, 5, 3)}},
            {"update then move is MOVE", {block(UPDATE, 5, 2), block(MOVE, 5, 3)}, {block(MOVE, 5, 3)}},
            {"move then update is MOVE", {block(MOVE, 5, 2), block(UPDATE, 5, 3)}, {block(MOVE, 5, 3)}},
            {"a smaller revision leaves the entry's", {block(UPDATE, 5, 9), block(UPDATE, 5, 4)}, {block(UPDATE, 5, 9)}},
            {"revisions compare unsigned", {block(UPDATE, 5, MAX), block(UPDATE, 5, 1)}, {block(UPDATE, 5, MAX)}},
            {"revision 0 is stored as 1", {block(UPDATE, 5, 0)}, {block(UPDATE, 5, 1)}},
            {"revision 0 merges as 1", {block(CREATE, 5, 0), block(UPDATE, 5, 0)}, {block(CREATE, 5, 1)}},
            {"the entry keeps its first position",
             {block(UPDATE, 1, 1), block(UPDATE, 2, 1), block(DESTROY, 1, 2), block(UPDATE, 3, 1)},
             {block(DESTROY, 1, 2), block(UPDATE, 2, 1), block(UPDATE, 3, 1)}},
            {"the same id under two kinds gives two entries",
             {block(UPDATE, 7, 1), change(Kind::ITEM, UPDATE, 7, 1)},
             {block(UPDATE, 7, 1), change(Kind::ITEM, UPDATE, 7, 1)}},
            {"one order id in two workshops gives two entries",
             {change(Kind::CRAFT_ORDER, UPDATE, 3, 1, 100), change(Kind::CRAFT_ORDER, UPDATE, 3, 2, 200),
              change(Kind::CRAFT_ORDER, MOVE, 3, 1, 100)},
             {change(Kind::CRAFT_ORDER, MOVE, 3, 1, 100), change(Kind::CRAFT_ORDER, UPDATE, 3, 2, 200)}},
    };
    for (const Recording_Case& c : cases) {
        // Most cases use block 5, so each needs a fresh journal; a shared one would merge the
        // changes of one case into the next.
        CommittedChangeJournal journal;
        for (const CommittedWorldChange& recorded : c.recorded)
            EXPECT_TRUE(record_committed_world_change(&journal, recorded)) << c.name;
        EXPECT_EQ(journal.changes, c.journal) << c.name;
    }
}

namespace {

// Works on its own copy of the change, so the argument at the call stays unmarked.
CommittedWorldChange drift(CommittedWorldChange change) {
    change.continuous_only = true;
    return change;
}

// The changes of a case all belong to block 5 and must end in a single entry; `continuous_only` is
// the flag expected on that entry.
struct Drift_Case {
    const char* name;
    std::vector<CommittedWorldChange> recorded;
    bool continuous_only;
};

}  // namespace

// The persistence of a walking animal lets its row wait only while every change of the frame was a drift:
// one change that may be more, recorded before or after, in the group's journal or in another merged into
// it, or through the entry hint, makes the entry more than a drift.
TEST(JournalRecording, AnEntryIsADriftOnlyWhenEveryChangeOfItsObjectWas) {
    // The flag merges like a logical AND over the changes: drift, drift, change gives true, true,
    // false and so false. The order makes no difference, and a later drift cannot bring the flag
    // back.
    const Drift_Case cases[] = {
            {"one drift", {drift(block(UPDATE, 5, 1))}, true},
            {"drifts only", {drift(block(UPDATE, 5, 1)), drift(block(UPDATE, 5, 2)), drift(block(UPDATE, 5, 3))}, true},
            {"a change, then drifts", {block(UPDATE, 5, 1), drift(block(UPDATE, 5, 2)), drift(block(UPDATE, 5, 3))}, false},
            {"drifts, then a change", {drift(block(UPDATE, 5, 1)), drift(block(UPDATE, 5, 2)), block(UPDATE, 5, 3)}, false},
            {"a creation that drifts on", {block(CREATE, 5, 1), drift(block(UPDATE, 5, 2))}, false},
    };
    for (const Drift_Case& c : cases) {
        // Recorded in one journal, by the index and by a creature's hint.
        CommittedChangeJournal journal;
        CommittedChangeJournal hinted;
        // 0 names no entry, since hints count from 1. The first record has to set the hint, and
        // the later records of the case then go through it.
        u32 hint = 0;
        for (const CommittedWorldChange& recorded : c.recorded) {
            record_committed_world_change(&journal, recorded);
            record_committed_world_change(&hinted, recorded, &hint);
        }
        // Asserted rather than expected, because the next line reads entry 0.
        ASSERT_EQ(journal.changes.size(), 1u) << c.name;
        EXPECT_EQ(journal.changes[0].continuous_only, c.continuous_only) << c.name;
        ASSERT_EQ(hinted.changes.size(), 1u) << c.name;
        EXPECT_EQ(hinted.changes[0].continuous_only, c.continuous_only) << c.name << " (hinted)";
        // Split between two journals, the second merged into the first, as the commit merges the groups'.
        for (std::size_t split = 1; split < c.recorded.size(); ++split) {
            // Both journals get at least one change: three changes split at 1 give one and two,
            // split at 2 give two and one. The case with a single change never enters this loop.
            CommittedChangeJournal destination;
            CommittedChangeJournal source;
            for (std::size_t i = 0; i < c.recorded.size(); ++i)
                record_committed_world_change(i < split ? &destination : &source, c.recorded[i]);
            // The merge has to combine the flags of both entries. Keeping only the destination's
            // would leave "drifts, then a change" marked as a drift.
            merge_committed_change_journal(&destination, &source);
            ASSERT_EQ(destination.changes.size(), 1u) << c.name;
            EXPECT_EQ(destination.changes[0].continuous_only, c.continuous_only) << c.name << " split at " << split;
        }
    }
}

namespace {

CommittedWorldChange creature(CommittedWorldOperation operation, u64 id, u64 revision) {
    return change(Kind::ENTITY, operation, id, revision);
}

// `before` prepares the journal and the hint, `recorded` is then recorded through that hint, and
// `journal` is the full list expected afterwards.
struct Hint_Case {
    const char* name;
    // Leaves the journal and the object's hint as the frames before left them.
    std::function<void(CommittedChangeJournal& journal, u32& hint)> before;
    CommittedWorldChange recorded;
    std::vector<CommittedWorldChange> journal;
};

}  // namespace

// A hint is kept with the record across frames, journals, copies and removals; whatever it names, the
// record lands in the object's own entry, or a new one, and never in another object's.
TEST(JournalRecording, AnEntryHintLeadsOnlyToTheObjectsOwnEntry) {
    const Hint_Case cases[] = {
            {"a current hint merges in place",
             [](CommittedChangeJournal& journal, u32& hint) {
                 record_committed_world_change(&journal, creature(UPDATE, 1, 2));
                 // Object 5 becomes the second entry, so its hint is 2 and still fits when the
                 // MOVE arrives.
                 record_committed_world_change(&journal, creature(UPDATE, 5, 2), &hint);
                 record_committed_world_change(&journal, creature(UPDATE, 6, 2));
             },
             creature(MOVE, 5, 3),
             {creature(UPDATE, 1, 2), creature(MOVE, 5, 3), creature(UPDATE, 6, 2)}},
            {"a hint from the frame before, now naming another object",
             [](CommittedChangeJournal& journal, u32& hint) {
                 record_committed_world_change(&journal, creature(UPDATE, 5, 2), &hint);
                 clear_committed_change_journal(&journal);
                 // After the clear, object 7 takes the first place, which hint 1 still names.
                 // Without comparing the identity, the MOVE of object 5 would be merged into
                 // object 7's entry.
                 record_committed_world_change(&journal, creature(UPDATE, 7, 4));
             },
             creature(MOVE, 5, 3),
             {creature(UPDATE, 7, 4), creature(MOVE, 5, 3)}},
            {"a hint from the frame before, past the entries",
             [](CommittedChangeJournal& journal, u32& hint) {
                 for (u64 id = 1; id <= 4; ++id) record_committed_world_change(&journal, creature(UPDATE, id, 1));
                 // The fifth entry gives hint 5, but the journal is empty after the clear, so the
                 // hint must be checked against the size before any entry is read.
                 record_committed_world_change(&journal, creature(UPDATE, 5, 2), &hint);
                 clear_committed_change_journal(&journal);
             },
             creature(MOVE, 5, 3),
             {creature(MOVE, 5, 3)}},
            {"a migrated creature's hint from its old group's journal",
             [](CommittedChangeJournal& journal, u32& hint) {
                 CommittedChangeJournal old_group;
                 record_committed_world_change(&old_group, creature(UPDATE, 1, 1));
                 // Hint 2 comes from the old journal; in the new one the second entry is object 9.
                 // The hint is a plain number and outlives the journal it was made for.
                 record_committed_world_change(&old_group, creature(UPDATE, 5, 2), &hint);
                 record_committed_world_change(&journal, creature(UPDATE, 8, 1));
                 record_committed_world_change(&journal, creature(UPDATE, 9, 1));
             },
             creature(MOVE, 5, 3),
             {creature(UPDATE, 8, 1), creature(UPDATE, 9, 1), creature(MOVE, 5, 3)}},
            {"a hint from another journal naming the same id of another kind",
             [](CommittedChangeJournal& journal, u32& hint) {
                 CommittedChangeJournal old_group;
                 record_committed_world_change(&old_group, creature(UPDATE, 5, 2), &hint);
                 // The id matches here and only the kind differs, so a check of the id alone would
                 // turn the item's entry into a MOVE.
                 record_committed_world_change(&journal, change(Kind::ITEM, UPDATE, 5, 9));
             },
             creature(MOVE, 5, 3),
             {change(Kind::ITEM, UPDATE, 5, 9), creature(MOVE, 5, 3)}},
            {"a hint behind a removal that moved the entry",
             [](CommittedChangeJournal& journal, u32& hint) {
                 record_committed_world_change(&journal, creature(UPDATE, 1, 1));
                 record_committed_world_change(&journal, creature(UPDATE, 2, 1));
                 record_committed_world_change(&journal, creature(UPDATE, 5, 2), &hint);
                 // Object 5 slides from third to second place, which leaves hint 3 past the end.
                 // The record must still find the existing entry by identity instead of adding a
                 // second one for object 5.
                 remove_committed_world_changes_if(&journal, [](const CommittedWorldChange& c) { return c.id == 1; });
             },
             creature(MOVE, 5, 3),
             {creature(UPDATE, 2, 1), creature(MOVE, 5, 3)}},
            {"a removed and re-added id whose old place another object took",
             [](CommittedChangeJournal& journal, u32& hint) {
                 record_committed_world_change(&journal, creature(UPDATE, 5, 2), &hint);
                 record_committed_world_change(&journal, creature(UPDATE, 6, 1));
                 // Object 6 moves into first place, where hint 1 points. Object 5 then starts
                 // anew: its CREATE keeps revision 1, because nothing of the removed UPDATE at
                 // revision 2 may remain.
                 remove_committed_world_changes_if(&journal, [](const CommittedWorldChange& c) { return c.id == 5; });
             },
             creature(CREATE, 5, 1),
             {creature(UPDATE, 6, 1), creature(CREATE, 5, 1)}},
            {"a copied record carrying the original's hint",
             [](CommittedChangeJournal& journal, u32& hint) {
                 // Object 5 arrives with hint 1, which belongs to object 4, and must get an entry
                 // of its own.
                 record_committed_world_change(&journal, creature(UPDATE, 4, 2), &hint);
             },
             creature(CREATE, 5, 1),
             {creature(UPDATE, 4, 2), creature(CREATE, 5, 1)}},
            {"a hint far past any entry",
             [](CommittedChangeJournal& journal, u32& hint) {
                 record_committed_world_change(&journal, creature(UPDATE, 5, 2));
                 // The hint is useless, yet object 5 does have an entry, so the record must fall
                 // back to the identity and merge there.
                 hint = std::numeric_limits<u32>::max();
             },
             creature(MOVE, 5, 3),
             {creature(MOVE, 5, 3)}},
            {"a hinted revision 0 merges as 1",
             [](CommittedChangeJournal& journal, u32& hint) {
                 // The stored revision is already 1. The hinted path must raise an incoming 0 to 1
                 // just as the unhinted path does.
                 record_committed_world_change(&journal, creature(CREATE, 5, 0), &hint);
             },
             creature(UPDATE, 5, 0),
             {creature(CREATE, 5, 1)}},
    };
    for (const Hint_Case& c : cases) {
        CommittedChangeJournal journal;
        u32 hint = 0;
        c.before(journal, hint);
        // The hint goes in stale or current, as `before` left it, and comes back corrected.
        EXPECT_TRUE(record_committed_world_change(&journal, c.recorded, &hint)) << c.name;
        EXPECT_EQ(journal.changes, c.journal) << c.name;
        // The hint now names the object's entry, so its next record of the frame goes there directly.
        ASSERT_GE(hint, 1u) << c.name;
        // Both bounds are asserted before the hint is used as an index; with hint 0, `hint - 1`
        // would wrap round to the largest u32.
        ASSERT_LE(hint, journal.changes.size()) << c.name;
        EXPECT_EQ(journal.changes[hint - 1].kind, c.recorded.kind) << c.name;
        EXPECT_EQ(journal.changes[hint - 1].id, c.recorded.id) << c.name;
        // A later unhinted record finds the same entry: the hinted path left the identity index whole.
        record_committed_world_change(&journal, c.recorded);
        // Recording the same change again merges into its entry. If the identity index had missed
        // the entry, a duplicate would be appended and the size would grow by one.
        EXPECT_EQ(journal.changes.size(), c.journal.size()) << c.name;
    }
}

TEST(JournalRecording, RefusesNullJournalKindOperationAndIdZero) {
    const struct {
        const char* name;
        CommittedWorldChange change;
    } refused[] = {
            {"kind NONE", change(Kind::NONE, UPDATE, 5, 1)},
            {"operation NONE", change(Kind::BLOCK, NONE, 5, 1)},
            {"id 0", change(Kind::BLOCK, UPDATE, 0, 1)},
            {"operation NONE on a held identity", change(Kind::BLOCK, NONE, 9, 7)},
    };
    CommittedChangeJournal journal;
    // Block 9 is held before the refusals, so that the refused change with operation NONE and
    // revision 7 can be seen to leave the held revision at 1.
    ASSERT_TRUE(record_committed_world_change(&journal, block(CREATE, 9, 1)));
    for (const auto& r : refused) EXPECT_FALSE(record_committed_world_change(&journal, r.change)) << r.name;
    EXPECT_EQ(journal.changes, std::vector{block(CREATE, 9, 1)});
    // The change itself is valid, so the refusal comes from the null journal alone.
    EXPECT_FALSE(record_committed_world_change(nullptr, block(CREATE, 9, 1)));
}

TEST(JournalMerge, RecordsTheSourceIntoTheDestinationByTheRecordingRule) {
    CommittedChangeJournal destination;
    record_committed_world_change(&destination, block(UPDATE, 1, 4));
    record_committed_world_change(&destination, block(CREATE, 2, 1));
    CommittedChangeJournal source;
    record_committed_world_change(&source, block(UPDATE, 3, 1));
    record_committed_world_change(&source, block(DESTROY, 2, 2));
    record_committed_world_change(&source, block(MOVE, 1, 3));
    record_committed_world_change(&source, block(UPDATE, 4, 1));

    merge_committed_change_journal(&destination, &source);

    // Blocks 1 and 2 keep their places in the destination although the source lists them in the
    // opposite order. Block 1 takes MOVE from the source and keeps its own higher revision 4;
    // blocks 3 and 4 are appended in source order.
    EXPECT_EQ(destination.changes,
              (std::vector{block(MOVE, 1, 4), block(DESTROY, 2, 2), block(UPDATE, 3, 1), block(UPDATE, 4, 1)}));
    EXPECT_EQ(source.changes.size(), 4u) << "the source is left as it was";
}

TEST(JournalMerge, EmptyNullAndAlreadyHeldSourcesAppendNothing) {
    CommittedChangeJournal destination;
    record_committed_world_change(&destination, block(CREATE, 1, 1));
    record_committed_world_change(&destination, block(UPDATE, 2, 1));
    const std::vector<CommittedWorldChange> before = destination.changes;

    CommittedChangeJournal empty;
    merge_committed_change_journal(&destination, &empty);
    merge_committed_change_journal(&destination, nullptr);
    // A null destination is ignored, and the journal passed as its source must come out unchanged.
    merge_committed_change_journal(nullptr, &destination);
    EXPECT_EQ(destination.changes, before);

    // The entries are held in the opposite order and are no stronger or newer, so neither the
    // order nor the content of the destination may change: UPDATE merged into CREATE stays CREATE.
    CommittedChangeJournal held;
    record_committed_world_change(&held, block(UPDATE, 2, 1));
    record_committed_world_change(&held, block(UPDATE, 1, 1));
    merge_committed_change_journal(&destination, &held);
    EXPECT_EQ(destination.changes, before);

    // Source and destination are one list here, so the merge must not append to it while reading
    // it.
    merge_committed_change_journal(&destination, &destination);
    EXPECT_EQ(destination.changes, before) << "a journal merged into itself is unchanged";
}

// Entries taken out of the middle leave the rest in order, and a later recording still finds the entry of
// its object wherever the removal moved it.
TEST(JournalRemoval, KeepsTheOrderAndLaterRecordingsMergeIntoTheMovedEntries) {
    CommittedChangeJournal journal;
    for (u64 id = 1; id <= 5; ++id) record_committed_world_change(&journal, block(UPDATE, id, 1));
    record_committed_world_change(&journal, change(Kind::TASK_TREE, CREATE, 2, 1));
    // The predicate looks at the id alone, so both the block and the task tree with id 2 go, and
    // the return value counts both.
    EXPECT_EQ(2u, remove_committed_world_changes_if(&journal, [](const CommittedWorldChange& c) { return c.id == 2; }));
    EXPECT_EQ(0u, remove_committed_world_changes_if(nullptr, [](const CommittedWorldChange&) { return true; }));
    // Block 5 now lies fourth instead of fifth. A position remembered from before the removal
    // would miss it.
    record_committed_world_change(&journal, block(DESTROY, 5, 4));
    // Block 2 has no entry any more, so this one is appended at the end rather than put back in
    // its old place.
    record_committed_world_change(&journal, block(CREATE, 2, 3));
    EXPECT_EQ(journal.changes, (std::vector<CommittedWorldChange>{block(UPDATE, 1, 1), block(UPDATE, 3, 1), block(UPDATE, 4, 1),
                                                                  block(DESTROY, 5, 4), block(CREATE, 2, 3)}));
}

TEST(JournalReset, EmptiesAndReleasesTheStorage) {
    CommittedChangeJournal journal;
    for (u64 id = 1; id <= 100; ++id) record_committed_world_change(&journal, block(UPDATE, id, 1));
    reset_committed_change_journal(&journal);
    EXPECT_TRUE(journal.changes.empty());
    // Clearing a vector keeps its capacity, so 0 here shows that the storage itself was given
    // back.
    EXPECT_EQ(journal.changes.capacity(), 0u);
    reset_committed_change_journal(nullptr);
    // Block 1 was held before the reset. Recording it again must make a new entry, which would
    // fail if the identity index still pointed at the old one.
    EXPECT_TRUE(record_committed_world_change(&journal, block(CREATE, 1, 1)));
    EXPECT_EQ(journal.changes.size(), 1u);
}

namespace {

// The consumer is installed as a static function without an object, so what it receives goes into
// static members. These outlive each test's fixture and have to be cleared in SetUp.
struct JournalCommit : testing::Test {
    static inline std::vector<CommittedWorldChange> consumed;
    static inline s64 consumer_calls = 0;

    static void consume(CommittedChangeJournal& journal) {
        consumer_calls += 1;
        // Takes a copy, so that the test can examine the list after the commit has returned.
        consumed = journal.changes;
    }

    Test_World world;

    void SetUp() override {
        world.start();
        consumed.clear();
        consumer_calls = 0;
        committed_world_change_consumer = consume;
    }
    void TearDown() override {
        // The consumer is a global and is removed first, so that neither the teardown nor a later
        // test calls into this fixture.
        committed_world_change_consumer = nullptr;
        reset_authoritative_host();
        world.stop();
    }

    CommittedChangeJournal* group_journal(int index) { return &world_tilemap.chunk_groups[index].committed_changes; }
    CommittedChangeJournal* host_journal() { return &authoritative_host.committed_changes; }
};

}  // namespace

TEST_F(JournalCommit, HostEntriesComeFirstThenTheGroupsInGroupOrderActiveOrNot) {
    activate_new_group();  // group 1 is active, the others are not: all eight are merged all the same
    record_committed_world_change(host_journal(), block(UPDATE, 10, 1));
    // The groups are filled in the order 7, 2, 0, so the expected order can only come from the
    // commit walking them by index, not from the time of recording.
    record_committed_world_change(group_journal(7), block(UPDATE, 80, 1));
    record_committed_world_change(group_journal(2), block(CREATE, 30, 1));
    record_committed_world_change(group_journal(0), block(UPDATE, 10, 5));
    record_committed_world_change(group_journal(0), block(UPDATE, 11, 1));
    record_committed_world_change(group_journal(2), block(DESTROY, 11, 2));

    // Six records become four entries. Block 10 keeps its first place from the host and takes
    // revision 5 from group 0; block 11 enters with group 0 and becomes DESTROY when group 2 is
    // merged. Blocks 30 and 80 follow from groups 2 and 7.
    EXPECT_EQ(commit_authoritative_world_changes(), 4);

    EXPECT_EQ(consumer_calls, 1);
    EXPECT_EQ(consumed,
              (std::vector{block(UPDATE, 10, 5), block(DESTROY, 11, 2), block(CREATE, 30, 1), block(UPDATE, 80, 1)}));
    EXPECT_TRUE(host_journal()->changes.empty());
    // The next frame has to start from empty journals, or the same changes would be handed on
    // twice.
    for (int i = 0; i < CHUNK_GROUP_COUNT; ++i) EXPECT_TRUE(group_journal(i)->changes.empty()) << i;
}

TEST_F(JournalCommit, AnEmptyFrameHandsNothingOn) {
    EXPECT_EQ(commit_authoritative_world_changes(), 0);
    // With nothing recorded the consumer is not called at all, rather than being called with an
    // empty journal.
    EXPECT_EQ(consumer_calls, 0);
}

TEST_F(JournalCommit, ResetEmptiesEveryJournalWithoutHandingAnythingOn) {
    record_committed_world_change(host_journal(), block(UPDATE, 1, 1));
    record_committed_world_change(group_journal(4), block(UPDATE, 2, 1));
    // Covers the host's own journal and those of the groups, which live in the tilemap. The commit
    // that follows would call the consumer if either entry had survived.
    reset_authoritative_host();
    EXPECT_EQ(commit_authoritative_world_changes(), 0);
    EXPECT_EQ(consumer_calls, 0);
}

TEST(CommittedWorldChangeText, NamesKindAndOperation) {
    EXPECT_EQ(sprint("%", change(Kind::CRAFT_ORDER, MOVE, 7, 3, 42)), "{CRAFT_ORDER MOVE id=7 revision=3 scope=42}");
    EXPECT_EQ(sprint("%", change(Kind::ECONOMIC_PRODUCTION, DESTROY, 1, 1)), "{ECONOMIC_PRODUCTION DESTROY id=1 revision=1 scope=0}");
    // Values without an enumerator must still print, as UNKNOWN.
    EXPECT_EQ(sprint("% %", Kind(15), CommittedWorldOperation(5)), "UNKNOWN UNKNOWN");
}
