// The consumer of the frame's committed changes and the publish of the server replication journal, driven
// through the host's commit with the real client host and the test client: what is marked, what is sent,
// in which order, and when.

#include "targets/server/adapters/world/world_change_consumers.h"

#include "game/chunk/block_occupancy.h"
#include "game/object/records/workshop.h"
#include "game/chunk/chunk_group.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/economy/economy_ledger.h"
#include "game/entity/entity_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/player_contract/player_contract_table.h"
#include "game/simulation/authoritative_host.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/chunk/tile_block_lookup.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/world/pending_destroys.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/log_capture.h"
#include "tests/support/replication_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using enum CommittedWorldObjectKind;
// Short names for the change tables below. A change reads as kind, operation, id, a further number
// and the id of what holds the object: the workshop of a craft order, the group of a production
// event, 0 in the other tests. Creatures add their place as a sixth value.
constexpr CommittedWorldOperation CREATE = CommittedWorldOperation::CREATE;
constexpr CommittedWorldOperation UPDATE = CommittedWorldOperation::UPDATE;
constexpr CommittedWorldOperation MOVE = CommittedWorldOperation::MOVE;
constexpr CommittedWorldOperation DESTROY = CommittedWorldOperation::DESTROY;

// What a client can tell of a message: its head and the id that names its object.
struct Seen {
    // The head's two numbers stay raw bytes, so a message of an unexpected type still shows up in
    // a failed comparison rather than being dropped.
    std::uint8_t replication_type;
    std::uint8_t object_type;
    u64 id;
    bool operator==(const Seen&) const = default;
};

// Found by GoogleTest through the argument's namespace when a matcher fails. The casts to int
// matter: a std::uint8_t is streamed as a character, so type 1 would print as a control character.
void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "{" << int(seen.replication_type) << "," << int(seen.object_type) << "," << seen.id << "}";
}

// The numbers as they stand in a message, written out so that the tests compare against fixed
// values. The trailing underscore keeps them apart from the operations above and from the kinds
// that `using enum` brings in, such as BLOCK and TASK.
constexpr std::uint8_t UPSERT_ = 1, UPDATE_ = 2, DESTROY_ = 3;
constexpr std::uint8_t BLOCK_ = 1, CRAFTORDER_ = 2, STOCKPILE_ = 8, TASK_ = 9;

// Reduces a packet to what the tests compare by skipping the fixed bytes in front of the id. A
// packet that can't be read as replication gives {0,0,0}, which equals no expected entry, so it
// fails an ElementsAre instead of vanishing. An object type without a case keeps its type and gets
// id 0.
Seen seen(const Received_Packet& packet) {
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message) return {0, 0, 0};
    Wire_Reader body(message->body);
    u64 id = 0;
    switch (message->object_type) {
        case BLOCK_: body.take(3); id = body.u64(); break;      // kind, object code, kind code
        case STOCKPILE_: id = body.u64(); break;
        // The id stands at byte 24 in a destroy and at byte 25 otherwise. The comma operator
        // guarantees that the skip happens before the read.
        case CRAFTORDER_: body.take(24); id = message->replication_type == DESTROY_ ? body.u64() : (body.take(1), body.u64()); break;
        // The id stands at byte 9 in a destroy (1 + 8) and at byte 3 otherwise (1 + 2). A change
        // of either layout must be followed here, or the tests compare the wrong bytes as an id.
        case TASK_: body.take(1); id = message->replication_type == DESTROY_ ? (body.take(8), body.u64()) : (body.take(2), body.u64()); break;
        default: break;
    }
    return {message->replication_type, message->object_type, id};
}

class WorldChangeConsumers : public testing::Test {
protected:
    // Player 1 must already exist here, since nothing in SetUp creates it and get_player is used
    // unchecked; net_ is a member and so is built before SetUp runs. The subscription to the home
    // chunk is made for that same player, whose messages received() reads.
    void SetUp() override {
        install_server_world_change_consumers();
        home_ = init_chunk(chunk_key(0, 0));
        ASSERT_NE(nullptr, home_);
        home_->tiles.fill(TILE_TYPE::GRASS);
        add_chunk_subscription(1, chunk_key(0, 0));
        Player* owner = get_player(1);
        owner->task_manager = new TaskManager;
        init_task_manager(owner->task_manager);
    }
    // The journal, dirty lists, economy, stockpiles and contracts are globals that outlive the
    // fixture, so what one test leaves would show in the next. The consumer pointer is cleared by
    // hand, so that later commits in the same process don't reach this consumer.
    void TearDown() override {
        reset_server_world_change_consumers();
        reset_server_persistence_state();
        economy_reset_runtime(false);
        reset_authoritative_stockpiles();
        reset_player_contracts();
        committed_world_change_consumer = nullptr;
    }

    // One frame's changes, as the groups and the host recorded them, handed through the host's commit.
    void commit(std::initializer_list<CommittedWorldChange> changes) {
        // Changes are first gathered in the host's list and then committed together, so one call
        // is one frame. Tests that need a merge across frames call it twice.
        for (const CommittedWorldChange& change : changes) record_committed_world_change(&authoritative_host.committed_changes, change);
        commit_authoritative_world_changes();
    }

    // Gives what arrived since the last call, in order of arrival: a second call with nothing sent
    // in between is empty. A test can therefore check each step separately, but must not read
    // twice for the same messages.
    std::vector<Seen> received() {
        std::vector<Seen> out;
        for (const Received_Packet& packet : net_.received(0)) out.push_back(seen(packet));
        return out;
    }

    // Returns the stored block, not the local one it was copied from, so a test can alter the
    // world through the pointer. The insert is checked with EXPECT because ASSERT needs a function
    // returning void.
    template <class Kind>
    Kind* place(block_id id, world_tile pos) {
        Kind block{};
        block.block.id = id;
        block.block.owner_id = 1;
        block.block.pos = pos;
        EXPECT_TRUE(insert_block_into_world_storage(home_, block));
        return find_in_storage_by_id<Kind>(&home_->blocks, id);
    }

    // Children are given as ids alone, so a parent can be added before the tasks it names, as the
    // tree tests do. The task is looked up again by id after storing, so the pointer is to the
    // stored one.
    template <class Kind>
    Kind* add_task(task_id id, std::vector<task_id> children = {}) {
        Kind task;
        task.task.id = id;
        task.task.owner_id = 1;
        task.task.children = std::move(children);
        task_storage_add(get_player(1)->task_manager->tasks, task);
        return task_as<Kind>(get_task(id));
    }

    // One client, read as index 0 and playing as player 1, which is why the helpers give blocks
    // and tasks owner 1.
    Replication_Clients net_{1};
    Chunk* home_ = nullptr;
};

TEST_F(WorldChangeConsumers, ATimetableChangeMarksAndSendsNothing) {
    // Timetables pass through the same commit as everything else, so this shows that the consumer
    // drops the kind itself: no journal entry, nothing to publish and no task marked.
    commit({{PLAYER_TIMETABLE, UPDATE, 1, 1, 0}});
    EXPECT_TRUE(server_replication_journal.changes.empty());
    EXPECT_EQ(0, flush_server_committed_replication_changes());
    EXPECT_THAT(received(), IsEmpty());
    EXPECT_TRUE(main_db_backend.dirty_task_ids.empty());
}

TEST_F(WorldChangeConsumers, ChangesAreMarkedAndPublishedInTheOrderFirstRecorded) {
    place<Wall>(7, world_tile(1, 1));
    place<Bed>(8, world_tile(2, 1));
    authoritative_stockpiles[5] = Stockpile{.id = 5, .owner_id = 1};
    // Traced: this frame records block 8 and stockpile 5, the next adds block 7 and touches 8
    // again. Blocks are marked 8, 7 and the journal holds 8, 5, 7. Block 8 keeps its first
    // position and its CREATE, so it leaves as an upsert, while 7 leaves as an update.
    commit({{BLOCK, CREATE, 8, 1, 0}, {STOCKPILE, CREATE, 5, 1, 0}});
    commit({{BLOCK, UPDATE, 7, 1, 0}, {BLOCK, UPDATE, 8, 2, 0}});  // 8 merges into its CREATE
    EXPECT_THAT(main_db_backend.dirty_block_ids, ElementsAre(8u, 7u));
    EXPECT_THAT(main_db_backend.dirty_stockpile_ids, ElementsAre(5u));
    EXPECT_THAT(received(), IsEmpty());  // nothing leaves before the publish

    EXPECT_EQ(3, flush_server_committed_replication_changes());
    EXPECT_THAT(received(), ElementsAre(Seen{UPSERT_, BLOCK_, 8}, Seen{UPSERT_, STOCKPILE_, 5}, Seen{UPDATE_, BLOCK_, 7}));
    EXPECT_TRUE(server_replication_journal.changes.empty());
}

// Creatures that change frame after frame are found again in the replication journal through their place;
// whatever became of the place since (another creature took it, a publish emptied the journal, an entry
// before it was taken out), each creature keeps exactly one entry, in the order first recorded.
TEST_F(WorldChangeConsumers, CreaturesKeepOneEntryEachWhateverBecameOfTheirPlace) {
    // Builds a place from a group and a storage handle alone; no creature is put into the world,
    // as the cases look at the journal and not at messages.
    auto place_of = [](chunk_group_id group, u32 handle) {
        Entity creature{};
        creature.storage_handle = handle;
        return entity_place(group, creature);
    };
    // a and b share a group and differ in handle; a and c share the handle 5 and differ in group.
    // A place that left out either part would confuse two of them.
    const u32 a = place_of(1, 5), b = place_of(1, 6), c = place_of(3, 5);
    struct Case {
        const char* name;
        std::vector<std::vector<CommittedWorldChange>> frames;  // an empty frame stands for a publish
        // Id and operation expected in the journal after the last frame, in order. Entries
        // published by an empty frame no longer count.
        std::vector<std::pair<u64, CommittedWorldOperation>> entries;
    };
    // Each case makes a remembered position misleading. In the takeover, 11 arrives at place a
    // where 10 was recorded, so the id must be compared too and 11 is appended: 10, 12, 11. In the
    // destroy case, removing 12 moves 10 from index 1 to 0, and its next update must still find it
    // rather than add a second entry.
    const Case cases[] = {
        {"one creature walks three frames",
         {{{ENTITY, UPDATE, 10, 1, 0, a}}, {{ENTITY, UPDATE, 10, 2, 0, a}}, {{ENTITY, UPDATE, 10, 3, 0, a}}},
         {{10, UPDATE}}},
        {"a place taken over by another creature",
         {{{ENTITY, UPDATE, 10, 1, 0, a}, {ENTITY, UPDATE, 12, 1, 0, c}}, {{ENTITY, UPDATE, 11, 1, 0, a}, {ENTITY, UPDATE, 12, 2, 0, c}}},
         {{10, UPDATE}, {12, UPDATE}, {11, UPDATE}}},
        {"a creature that moved to another place",
         {{{ENTITY, CREATE, 10, 1, 0, a}}, {{ENTITY, UPDATE, 10, 2, 0, b}}, {{ENTITY, UPDATE, 10, 3, 0, a}}},
         {{10, CREATE}}},
        {"a publish between the frames",
         {{{ENTITY, UPDATE, 10, 1, 0, a}, {ENTITY, UPDATE, 11, 1, 0, b}}, {}, {{ENTITY, UPDATE, 11, 2, 0, b}, {ENTITY, UPDATE, 10, 2, 0, a}}},
         {{11, UPDATE}, {10, UPDATE}}},
        {"an entry before it taken out by a destroy",
         {{{ENTITY, UPDATE, 12, 1, 0, c}, {ENTITY, UPDATE, 10, 1, 0, a}},
          {{ENTITY, DESTROY, 12, 2, 0, c}, {ENTITY, UPDATE, 10, 2, 0, a}, {ENTITY, UPDATE, 11, 1, 0, b}}},
         {{10, UPDATE}, {11, UPDATE}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::vector<CommittedWorldChange>& frame : c.frames) {
            // After the publish the journal starts empty, so the order is counted anew: 10, 11
            // before it becomes 11, 10 after it.
            if (frame.empty()) {
                flush_server_committed_replication_changes();
                continue;
            }
            // Done by hand because the fixture's commit takes an initializer_list, which a vector
            // can't be turned into.
            for (const CommittedWorldChange& change : frame) record_committed_world_change(&authoritative_host.committed_changes, change);
            commit_authoritative_world_changes();
        }
        std::vector<std::pair<u64, CommittedWorldOperation>> entries;
        for (const CommittedWorldChange& change : server_replication_journal.changes) {
            EXPECT_EQ(ENTITY, change.kind);
            entries.emplace_back(change.id, change.operation);
        }
        EXPECT_EQ(c.entries, entries);
        // Journal, remembered places and dirty lists must not reach the next case, since the cases
        // reuse the same ids and places. Later cases still commit through the consumer, so these
        // resets have to leave it installed.
        flush_server_committed_replication_changes();
        reset_server_world_change_consumers();
        reset_server_persistence_state();
    }
}

TEST_F(WorldChangeConsumers, AnUpdateThenADestroyGivesOnlyTheDestroyBeforeThePublish) {
    place<Wall>(7, world_tile(1, 1));
    commit({{BLOCK, UPDATE, 7, 1, 0}});
    commit({{BLOCK, DESTROY, 7, 2, 0}});
    // The destroy removes the buffered update and adds no entry of its own. It waits among the
    // pending destroys, which the retry below carries out and sends; the publish afterwards finds
    // nothing.
    EXPECT_TRUE(server_replication_journal.changes.empty());
    EXPECT_EQ(1, retry_pending_server_destroys());
    EXPECT_EQ(nullptr, get_block_raw(7));
    EXPECT_THAT(received(), ElementsAre(Seen{DESTROY_, BLOCK_, 7}));
    EXPECT_EQ(0, flush_server_committed_replication_changes());
    EXPECT_THAT(received(), IsEmpty());
}

// Entries whose object or operation has nothing to send are skipped and not counted.
TEST_F(WorldChangeConsumers, EntriesWithNothingToSendAreSkipped) {
    Wall* wall = place<Wall>(7, world_tile(1, 1));
    // The wall stays in storage with the state DESTROYED, so it is found and marked, yet its
    // update isn't sent.
    wall->block.state = BLOCK_STATE::DESTROYED;
    add_task<WalkTask>(30);
    authoritative_stockpiles[5] = Stockpile{.id = 5, .owner_id = 1};
    commit({{BLOCK, UPDATE, 7, 1, 0},       // destroyed
            {BLOCK, MOVE, 9, 1, 0},         // no such block either
            {TASK, CREATE, 30, 1, 0},       // a task alone is only updated
            {TASK, MOVE, 30, 1, 0},
            {TASK_TREE, UPDATE, 31, 1, 0},  // the root is gone
            {STOCKPILE, MOVE, 5, 1, 0},
            {STOCKPILE, DESTROY, 6, 1, 0}});
    EXPECT_EQ(0, flush_server_committed_replication_changes());
    EXPECT_THAT(received(), IsEmpty());
    // Found objects are still marked; the destroyed wall too.
    EXPECT_THAT(main_db_backend.dirty_block_ids, ElementsAre(7u));
    // Task 30 is marked once although two changes name it, and the missing root 31 isn't marked at
    // all.
    EXPECT_THAT(main_db_backend.dirty_task_ids, ElementsAre(30u));
}

TEST_F(WorldChangeConsumers, ATaskTreeIsMarkedParentFirstAndSentChildrenFirst) {
    // The tree is 1 with children 10 and 20, and 11 under 10. Marking visits a task before its
    // children: 1, 10, 11, 20. Sending visits the children first: 11, 10, 20, 1, so a client has
    // heard of the children before the task that names them.
    add_task<GatherTask>(1, {10, 20});
    add_task<WoodCutTask>(10, {11});
    add_task<SleepTask>(11);
    add_task<HuntTask>(20);
    commit({{TASK_TREE, CREATE, 1, 1, 0}});
    EXPECT_THAT(main_db_backend.dirty_task_ids, ElementsAre(1u, 10u, 11u, 20u));
    // The count is of journal entries, not messages: one tree entry counts as 1 though four
    // messages leave.
    EXPECT_EQ(1, flush_server_committed_replication_changes());
    EXPECT_THAT(received(), ElementsAre(Seen{UPSERT_, TASK_, 11}, Seen{UPSERT_, TASK_, 10}, Seen{UPSERT_, TASK_, 20},
                                        Seen{UPSERT_, TASK_, 1}));

    commit({{TASK_TREE, UPDATE, 1, 2, 0}});
    EXPECT_EQ(1, flush_server_committed_replication_changes());
    EXPECT_THAT(received(), ElementsAre(Seen{UPDATE_, TASK_, 11}, Seen{UPDATE_, TASK_, 10}, Seen{UPDATE_, TASK_, 20},
                                        Seen{UPDATE_, TASK_, 1}));

    // Unlike the destroy of a single task, that of a tree goes out with the publish. The tasks are
    // still stored at that point, which is how the children can be walked and named.
    commit({{TASK_TREE, DESTROY, 1, 3, 0}});
    EXPECT_EQ(1, flush_server_committed_replication_changes());
    EXPECT_THAT(received(), ElementsAre(Seen{DESTROY_, TASK_, 11}, Seen{DESTROY_, TASK_, 10}, Seen{DESTROY_, TASK_, 20},
                                        Seen{DESTROY_, TASK_, 1}));
}

TEST_F(WorldChangeConsumers, ADestroyedTaskTakesItsBufferedTreeEntryWithIt) {
    add_task<GatherTask>(1, {10});
    add_task<HuntTask>(10);
    // Queued so that the test can show the destroy taking the id out of the owner's queue as well
    // as out of storage.
    get_player(1)->task_manager->taskqueue = {1};
    commit({{TASK_TREE, UPDATE, 1, 1, 0}, {TASK, UPDATE, 10, 1, 0}});
    // A TASK destroy also removes the TASK_TREE entry with the same id, though the kinds differ;
    // otherwise the publish would send an update of a tree whose root is gone. The child's own
    // entry stays, so 10 is still updated.
    commit({{TASK, DESTROY, 1, 2, 0}});
    ASSERT_EQ(1u, server_replication_journal.changes.size());
    EXPECT_EQ(10u, server_replication_journal.changes[0].id);
    EXPECT_EQ(1, retry_pending_server_destroys());
    EXPECT_EQ(nullptr, get_task(1));
    EXPECT_THAT(get_player(1)->task_manager->taskqueue, IsEmpty());
    EXPECT_EQ(1, flush_server_committed_replication_changes());
    // The destroy comes first because the retry sent it before the publish ran.
    EXPECT_THAT(received(), ElementsAre(Seen{DESTROY_, TASK_, 1}, Seen{UPDATE_, TASK_, 10}));
}

TEST_F(WorldChangeConsumers, CraftOrdersAreFoundThroughTheirWorkshop) {
    Workshop* workshop = place<Workshop>(40, world_tile(4, 4));
    // Orders live inside the workshop, so the last value of each change below, 40 or 41, is what
    // leads to them.
    workshop->orders.push_back(CraftOrder{.id = 3, .item_type = type_of<Bread>()});
    commit({{CRAFT_ORDER, CREATE, 3, 1, 40},
            {CRAFT_ORDER, UPDATE, 4, 1, 40},     // no such order in the workshop
            {CRAFT_ORDER, DESTROY, 5, 1, 40},    // gone already: the destroy still goes
            {CRAFT_ORDER, DESTROY, 6, 1, 41}});  // no workshop: nothing
    // An order has no mark of its own here: its workshop's block is marked, and once for all the
    // changes.
    EXPECT_THAT(main_db_backend.dirty_block_ids, ElementsAre(40u));
    EXPECT_EQ(2, flush_server_committed_replication_changes());
    EXPECT_THAT(received(), ElementsAre(Seen{UPSERT_, CRAFTORDER_, 3}, Seen{DESTROY_, CRAFTORDER_, 5}));
}

TEST_F(WorldChangeConsumers, ProductionEventsAreAcceptedOnceAndLeaveTheirGroup) {
    // Production events are held by a chunk group, so the home chunk needs one before the events
    // can be stored and the changes can name its id.
    add_chunk_to_a_group_or_make_a_new_one(home_);
    ASSERT_NE(nullptr, home_->group);
    ChunkGroup& group = *home_->group;
    // Event 11 has player 1 as producer and is accepted; 12 has producer 0 and is refused. Event
    // 13 is never stored, so the commit has to cope with a change that leads to nothing.
    for (auto [id, producer] : {std::pair<u64, u64>{11, 1}, {12, 0}}) {
        EconomicProductionEvent event;
        event.id = id;
        event.producer_id = producer;
        event.game_created = 5.0;
        group.economic_events.events.push_back(event);
    }
    Log_Capture capture;
    commit({{ECONOMIC_PRODUCTION, CREATE, 11, 1, group.id},
            {ECONOMIC_PRODUCTION, CREATE, 12, 1, group.id},    // refused: no producer
            {ECONOMIC_PRODUCTION, CREATE, 13, 1, group.id}});  // missing
    EXPECT_TRUE(economy_runtime.events.contains(11));
    EXPECT_FALSE(economy_runtime.events.contains(12));
    // The refused event leaves its group as the accepted one does: nothing else would take it out.
    EXPECT_TRUE(group.economic_events.events.empty());
    EXPECT_THAT(capture.text(), testing::HasSubstr("[Error] server economic event commit failed id=12\n"));
    EXPECT_THAT(capture.text(), testing::HasSubstr("[Error] server economic event commit failed id=13\n"));
    // Production is settled during the commit itself, so nothing is left for the publish.
    EXPECT_TRUE(server_replication_journal.changes.empty());
}

// A contract goes to its liege and, when another player, its vassal: player 1 hears once of each contract
// it is a party to, whatever the change, and nothing of the others'.
TEST_F(WorldChangeConsumers, AContractGoesToEachOfItsPartiesOnce) {
    // The ASSERT inside leaves only the lambda, not the test: a failed insert is reported and the
    // test runs on.
    auto contract = [](player_contract_id id, player_id liege, player_id vassal) {
        PlayerContract stored{};
        stored.id = id;
        stored.liege_id = liege;
        stored.vassal_id = vassal;
        stored.status = CONTRACT_STATUS::PENDING;
        ASSERT_NE(nullptr, insert_player_contract(stored));
    };
    contract(1, 1, 2);
    contract(2, 3, 1);
    contract(3, 1, 1);
    contract(4, 2, 3);
    commit({{PLAYER_CONTRACT, CREATE, 1, 1, 0},
            {PLAYER_CONTRACT, UPDATE, 2, 1, 0},
            {PLAYER_CONTRACT, DESTROY, 3, 1, 0},    // still sent: the contract as it stands
            {PLAYER_CONTRACT, UPDATE, 4, 1, 0},     // to others only
            {PLAYER_CONTRACT, UPDATE, 9, 1, 0}});   // no such contract
    ASSERT_EQ(5u, server_replication_journal.changes.size()) << "every contract change is recorded";
    // Set between commit and publish on purpose: contract 2 was recorded while PENDING and must
    // arrive as ACTIVE, which shows that the journal keeps ids and not copies of the contract.
    set_player_contract_status(2, CONTRACT_STATUS::ACTIVE);  // the publish sends what stands then

    // Counts contracts sent, not receivers: 1, 2, 3 and also 4, whose parties are players 2 and 3.
    // Contract 9 isn't found and doesn't count.
    EXPECT_EQ(4, flush_server_committed_replication_changes());
    std::vector<std::pair<u64, s64>> upserts;
    for (const Received_Packet& packet : net_.received(0)) {
        std::optional<Rpc_Event> event = read_rpc_event(packet);
        ASSERT_TRUE(event && event->id == 9);
        ASSERT_EQ(4664u, event->arguments.size());
        // The id is the first 8 bytes and the status follows after 24 more, at byte 32.
        Wire_Reader reader(event->arguments);
        const u64 id = reader.u64();
        reader.take(24);
        upserts.emplace_back(id, reader.s64());
    }
    // The second number is the status, 1 for PENDING and 2 for ACTIVE. Contract 3 has player 1 on
    // both sides and still arrives once; 4 doesn't arrive here.
    EXPECT_THAT(upserts, ElementsAre(std::pair<u64, s64>{1, 1}, std::pair<u64, s64>{2, 2}, std::pair<u64, s64>{3, 1}));
}

}  // namespace
