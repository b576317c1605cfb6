#include "game/object/records/block.h"
#include "game/chunk/thread_roles.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/chunk/committed_change_journal.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/item/item_committed_change_recorders.h"
#include "tests/game/journal_test_world.h"

#include <algorithm>
#include <array>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr int THREADS = 8;
constexpr int JOURNALS = 9;  // the eight group journals and the host journal
constexpr u64 SHARED_OBJECTS = 900;
constexpr u64 OWN_OBJECTS = 450;
constexpr u64 OWN_ID_BASE = 1'000'000;

using Journals = std::array<CommittedChangeJournal, JOURNALS>;

CommittedChangeJournal* journal_of(Journals& journals, u64 id) { return &journals[id % JOURNALS]; }

// Every thread records the shared objects and objects of its own, in an order of its own, each into the
// journal its id belongs to. Thread 0 creates the shared objects, the odd threads move them, the rest update
// them. With `as_groups`, thread t runs as the thread of group t + 1.
void record_from_eight_threads(Journals& journals, bool as_groups) {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            if (as_groups) mark_group_thread(static_cast<chunk_group_id>(t + 1));
            std::vector<u64> ids;
            for (u64 id = 1; id <= SHARED_OBJECTS; ++id) ids.push_back(id);
            for (u64 i = 0; i < OWN_OBJECTS; ++i) ids.push_back(OWN_ID_BASE * (t + 1) + i);
            std::shuffle(ids.begin(), ids.end(), std::mt19937(t));
            CommittedWorldOperation operation = t == 0      ? CommittedWorldOperation::CREATE
                                                : t % 2 == 1 ? CommittedWorldOperation::MOVE
                                                             : CommittedWorldOperation::UPDATE;
            for (u64 id : ids) {
                CommittedWorldChange change{CommittedWorldObjectKind::ITEM, operation, id, u64(t + 1), 0};
                ASSERT_TRUE(record_committed_world_change(journal_of(journals, id), change));
            }
            if (as_groups) mark_group_thread(0);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// Checks one journal's entries: each in its own journal, once, shared ones created with the largest
// revision, own ones with their thread's. Returns how many there are.
std::size_t expect_each_identity_once(Journals& journals, int j) {
    std::vector<u64> seen;
    for (const CommittedWorldChange& entry : journals[j].changes) {
        seen.push_back(entry.id);
        EXPECT_EQ(journal_of(journals, entry.id), &journals[j]);
        if (entry.id <= SHARED_OBJECTS) {
            EXPECT_EQ(entry.operation, CommittedWorldOperation::CREATE) << entry.id;
            EXPECT_EQ(entry.revision, u64(THREADS)) << entry.id;
        } else {
            EXPECT_EQ(entry.revision, entry.id / OWN_ID_BASE) << entry.id;
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "an identity was recorded twice";
    return seen.size();
}

}  // namespace

// Eight threads stand for the eight chunk groups of the parallel step: each records into every one of nine
// shared journals (eight group journals and the host journal), because the journal follows the object and
// not the thread. Shared objects are recorded by every thread; each thread also records objects of its own.
// Nothing may be lost or doubled, and every shared entry ends with the strongest operation and the largest
// revision.
TEST(JournalConcurrency, EightThreadsRecordingIntoSharedJournalsLoseNothing) {
    Journals journals;
    record_from_eight_threads(journals, false);

    std::size_t total = 0;
    for (int j = 0; j < JOURNALS; ++j) total += expect_each_identity_once(journals, j);
    EXPECT_EQ(total, SHARED_OBJECTS + THREADS * OWN_OBJECTS);
}

// The same recordings made by the group threads themselves: each group journal belongs to one of them,
// which records into it without a lock, while every other group thread records into a part of its own;
// the host journal keeps its lock. Once the step is over the parts are folded in, and the result is the
// one recording under a lock gives: one entry per identity, the strongest operation, the largest revision.
TEST(JournalConcurrency, GroupThreadsRecordIntoTheirOwnAndOtherGroupsJournalsWithoutLosingAnything) {
    Journals journals;
    for (int j = 0; j < THREADS; ++j) journals[j].owner = static_cast<u64>(j + 1);
    record_from_eight_threads(journals, true);

    CommittedChangeJournal host;
    std::size_t total = 0;
    for (int j = 0; j < JOURNALS; ++j) {
        settle_committed_change_journal(&journals[j]);
        total += expect_each_identity_once(journals, j);
        merge_committed_change_journal(&host, &journals[j]);
    }
    EXPECT_EQ(total, SHARED_OBJECTS + THREADS * OWN_OBJECTS);
    EXPECT_EQ(host.changes.size(), total);
    // Recording into a group journal again finds the folded entries: nothing is appended twice.
    CommittedWorldChange again{CommittedWorldObjectKind::ITEM, CommittedWorldOperation::UPDATE, 9, 99, 0};
    const std::size_t before = journal_of(journals, 9)->changes.size();
    ASSERT_TRUE(record_committed_world_change(journal_of(journals, 9), again));
    EXPECT_EQ(journal_of(journals, 9)->changes.size(), before);
}

namespace {

struct JournalConcurrencyWorld : Journal_Test_World {};

// The same through a recorder: eight threads publish blocks that lie in two groups and outside every group,
// each thread its own blocks, so the recorders choose journals and record into them side by side.
TEST_F(JournalConcurrencyWorld, EightThreadsPublishingBlocksLandEachInItsJournal) {
    constexpr int BLOCKS_PER_THREAD = 300;
    constexpr int UPDATES = 3;
    const world_tile places[] = {TILE_A, TILE_B, TILE_UNLOADED};
    std::vector<std::vector<Block>> blocks(THREADS, std::vector<Block>(BLOCKS_PER_THREAD));
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < BLOCKS_PER_THREAD; ++i) {
            blocks[t][i].id = block_id(t * BLOCKS_PER_THREAD + i + 1);
            blocks[t][i].pos = places[i % 3];
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < UPDATES; ++round)
                for (Block& block : blocks[t]) ASSERT_TRUE(record_block_committed_change(&block, CommittedWorldOperation::UPDATE));
        });
    }
    for (std::thread& thread : threads) thread.join();

    CommittedChangeJournal* expected[] = {&group_a->committed_changes, &group_b->committed_changes, host()};
    for (int place = 0; place < 3; ++place) {
        std::vector<CommittedWorldChange>& journal = expected[place]->changes;
        EXPECT_EQ(journal.size(), std::size_t(THREADS * BLOCKS_PER_THREAD / 3)) << place;
        for (const CommittedWorldChange& entry : journal) {
            EXPECT_EQ((entry.id - 1) % BLOCKS_PER_THREAD % 3, u64(place)) << entry.id;
            EXPECT_EQ(entry.revision, u64(1 + UPDATES)) << entry.id;
        }
    }
}

// Eight group threads place and publish items side by side, each on the ground of its own group: item ids
// come from the one shared counter and every placement enters the one shared locator table, so an id taken
// twice or a locator lost to a concurrent write shows up here (and a sanitized run reports the race).
TEST_F(JournalConcurrencyWorld, EightGroupsPlacingItemsShareTheIdCounterAndTheLocatorTable) {
    constexpr s64 SPAWNS_PER_THREAD = 200;
    std::vector<Chunk*> chunks{get_chunk(TILE_A), get_chunk(TILE_B)};
    for (int g = 2; g < THREADS; ++g) chunks.push_back(grouped_chunk(chunk_key(20 * g, -20)));
    for (Chunk* chunk : chunks) ASSERT_NE(chunk->group, nullptr);

    std::vector<std::vector<item_id>> placed(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            const chunk_key key = chunks[t]->key;
            for (s64 i = 0; i < SPAWNS_PER_THREAD; ++i) {
                // A tile of its own for every placement, so each one creates a stack.
                const world_tile tile{key.x * 32 + i % 32, key.y * 32 + i / 32};
                const ItemSpawnResult result = spawn_gold(player_id(t + 1), tile, 1);
                ASSERT_TRUE(result.ok);
                ASSERT_EQ(result.operation, ItemSpawnOperation::CREATE);
                ASSERT_TRUE(record_item_spawn_committed_change(result));
                placed[t].push_back(result.id);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::vector<item_id> every_id;
    for (int t = 0; t < THREADS; ++t) {
        ChunkGroup* group = chunks[t]->group;
        EXPECT_TRUE(validate_item_pool(group->id));
        ASSERT_EQ(group->committed_changes.changes.size(), std::size_t(SPAWNS_PER_THREAD)) << t;
        for (s64 i = 0; i < SPAWNS_PER_THREAD; ++i) {
            const item_id id = placed[t][i];
            EXPECT_EQ(group->committed_changes.changes[i], (CommittedWorldChange{CommittedWorldObjectKind::ITEM, CommittedWorldOperation::CREATE, id, 1, 0}));
            ItemLocator locator;
            ASSERT_TRUE(get_item_locator(id, &locator)) << id;
            EXPECT_EQ(locator.pool_id, group->id) << id;
            every_id.push_back(id);
        }
    }
    std::sort(every_id.begin(), every_id.end());
    EXPECT_EQ(std::adjacent_find(every_id.begin(), every_id.end()), every_id.end()) << "an item id was handed out twice";
    EXPECT_EQ(item_locator_table_size(&world_tilemap.item_locators), every_id.size());
    EXPECT_EQ(item_ids.peek(), every_id.size() + 1);
}

}  // namespace
