/*
 * Checks what the change recorders do to an object and to the journals when a block, creature,
 * task, item or other object is published. A test builds an object, calls its recorder and then
 * looks at the object's revision and at the entries in the group journals and the host journal.
 * The recorder settles the revision, picks the journal from where the object belongs, and adds an
 * entry or folds into an existing one. The journals are shared state, so cases that count entries
 * clear them first. The last tests cover locking, a group's step, commits and migration.
 */
#include "game/object/records/block.h"
#include "game/chunk/block_occupancy.h"
#include "game/object/records/workshop.h"
#include "game/chunk/chunk_group_update.h"
#include "game/object/records/craft_order.h"
#include "game/object/records/fobble.h"
#include "game/item/item_spawn.h"
#include "game/object/entity_storage.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/player_contract/player_contract.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/player_contract/player_contract_committed_change_recorders.h"
#include "game/object/records/stockpile.h"
#include "game/object/records/task.h"
#include "tests/game/journal_test_world.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <limits>

namespace {

using enum CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;
constexpr u64 MAX = std::numeric_limits<u64>::max();

// Helpers that put creatures and carried stacks into the fixture's world. The id index and a
// group's storage are separate: entity_at only registers the id, while stored_fobble does both.
struct Recorders : Journal_Test_World {
    // A fobble stored in the group's creatures at the centre of `tile`; the stored copy.
    static Entity* stored_fobble(entity_id id, world_tile tile, ChunkGroup* group) {
        Fobble fobble;
        fobble.entity = entity_at(id, tile, group);
        entity_storage_add(&group->entities, fobble);
        return entity_storage_find(&group->entities, id);
    }

    // A stack the creature carries, kept in `pool`'s pool, its slot on `slot_tile`; returns its id.
    static item_id carry(Entity* carrier, ChunkGroup* pool, world_tile slot_tile, u64 revision) {
        ItemStack stack = create_item_stack(type_of<Log>(), 1, 0, 0);
        stack.revision = revision;
        // The slot's tile is chosen apart from the carrier's position, which lets a test start
        // with a stack that lags behind. item_pool_add also lists the slot in the carrier's
        // item_slots, which the moving test counts.
        const ItemSlot slot{.owner = {OWNER_KIND::ENTITY, carrier->id}, .pos = slot_tile};
        EXPECT_TRUE(item_pool_add(pool->id, stack, slot));
        return stack.id;
    }

    // An entity of group `group` at the centre of `tile`.
    static Entity entity_at(entity_id id, world_tile tile, ChunkGroup* group) {
        Entity entity;
        entity.id = id;
        // A tile is 32 units wide and 16 reaches its centre, so tile x 2 gives 2 * 32 + 16 = 80.
        entity.p = world_pos(tile.x * 32.0f + 16.0f, tile.y * 32.0f + 16.0f);
        register_entity_in_group(id, group);
        return entity;
    }
};

// How each recorder publishes an object of its kind that starts at a given revision; returns the object's
// revision afterwards.
struct Revision_Recorder {
    const char* name;
    std::function<u64(Recorders&, u64 start, CommittedWorldOperation)> publish;
};

// Recorders that raise the revision on UPDATE. Each lambda gives its object a nonzero id, because
// id 0 would be refused and the expectation inside would fail.
std::vector<Revision_Recorder> counted_recorders() {
    return {
            {"block",
             [](Recorders&, u64 start, CommittedWorldOperation op) {
                 Block block;
                 block.id = 1;
                 block.revision = start;
                 EXPECT_TRUE(record_block_committed_change(&block, op));
                 return block.revision;
             }},
            {"entity",
             [](Recorders&, u64 start, CommittedWorldOperation op) {
                 Entity entity;
                 entity.id = 1;
                 entity.revision = start;
                 EXPECT_TRUE(record_entity_committed_change(&entity, op));
                 return entity.revision;
             }},
            {"task",
             [](Recorders&, u64 start, CommittedWorldOperation op) {
                 Task task;
                 task.id = 1;
                 task.revision = start;
                 EXPECT_TRUE(record_task_committed_change(&task, op, 0));
                 return task.revision;
             }},
            {"craft order",
             [](Recorders&, u64 start, CommittedWorldOperation op) {
                 Block workshop;
                 workshop.id = 9;
                 CraftOrder order;
                 order.id = 1;
                 order.revision = start;
                 EXPECT_TRUE(record_craft_order_committed_change(&workshop, &order, op));
                 return order.revision;
             }},
    };
}

// Recorders that leave raising to other code: they publish the revision they find and only turn 0
// into 1.
std::vector<Revision_Recorder> plain_recorders() {
    return {
            {"item stack",
             [](Recorders&, u64 start, CommittedWorldOperation op) {
                 ItemStack stack;
                 stack.id = 1;
                 stack.revision = start;
                 EXPECT_TRUE(record_item_committed_change(&stack, op));
                 return stack.revision;
             }},
            {"stockpile",
             [](Recorders&, u64 start, CommittedWorldOperation op) {
                 Stockpile stockpile;
                 stockpile.id = 1;
                 stockpile.revision = start;
                 EXPECT_TRUE(record_stockpile_committed_change(&stockpile, op));
                 return stockpile.revision;
             }},
            {"timetable",
             [](Recorders&, u64 start, CommittedWorldOperation) {
                 // The timetable recorder takes no operation, so the one from the case is ignored;
                 // the plain column still fits, because its values do not depend on the operation.
                 Player player;
                 player.id = 1;
                 player.timetable_revision = start;
                 EXPECT_TRUE(record_player_timetable_committed_change(&player));
                 return player.timetable_revision;
             }},
    };
}

struct Revision_Case {
    u64 start;
    CommittedWorldOperation operation;
    u64 counted;  // blocks, creatures, tasks and craft orders: UPDATE adds one
    u64 plain;    // item stacks, stockpiles and timetables: only 0 becomes 1
};

// With UPDATE, a counted 0 first becomes 1 and then 2. MAX + 1 wraps to 0, which is again replaced
// by 1, while MAX - 1 simply reaches MAX. The other operations raise nothing: 5 stays 5, and a 0
// becomes 1.
const Revision_Case revision_cases[] = {
        {0, UPDATE, 2, 1}, {0, CREATE, 1, 1}, {0, DESTROY, 1, 1}, {5, UPDATE, 6, 5},
        {5, MOVE, 5, 5},   {5, CREATE, 5, 5}, {MAX, UPDATE, 1, MAX}, {MAX - 1, UPDATE, MAX, MAX - 1},
};

}  // namespace

TEST_F(Recorders, RevisionRulesPerRecorderAndTheJournalCarriesTheObjectsRevision) {
    // The member pointer selects which expected column, counted or plain, belongs to the recorders
    // passed in, so both groups share the same cases.
    auto check = [&](const std::vector<Revision_Recorder>& recorders, u64 Revision_Case::*expected) {
        for (const Revision_Recorder& recorder : recorders) {
            for (const Revision_Case& c : revision_cases) {
                // Earlier entries must go first: the objects reuse id 1, so an old entry could
                // absorb the new one or spoil the count of one.
                reset_authoritative_host();
                const u64 after = recorder.publish(*this, c.start, c.operation);
                EXPECT_EQ(after, c.*expected) << recorder.name << " from " << c.start << " with "
                                              << committed_world_operation_name(c.operation);
                // Collects from all journals, since which one receives the entry is tested
                // elsewhere; here there must be exactly one, carrying the revision the object
                // ended up with.
                std::vector<CommittedWorldChange> recorded;
                for (CommittedChangeJournal* journal : all_journals())
                    recorded.insert(recorded.end(), journal->changes.begin(), journal->changes.end());
                ASSERT_EQ(recorded.size(), 1u) << recorder.name;
                EXPECT_EQ(recorded[0].revision, after) << recorder.name;
            }
        }
    };
    check(counted_recorders(), &Revision_Case::counted);
    check(plain_recorders(), &Revision_Case::plain);
}

TEST_F(Recorders, RecordedIdentitiesAndScopes) {
    Block workshop;
    workshop.id = 77;
    workshop.pos = TILE_B;
    CraftOrder order;
    order.id = 5;
    Player player;
    player.id = 12;
    PlayerContract contract;
    contract.id = 31;
    // The order follows the workshop to group_b and names workshop 77 as its parent in the last
    // field. The other three have no place in a group and go to the host journal, in the order of
    // the calls.
    ASSERT_TRUE(record_craft_order_committed_change(&workshop, &order, CREATE));
    ASSERT_TRUE(record_player_timetable_committed_change(&player));
    ASSERT_TRUE(record_player_contract_committed_change(&contract, CREATE));
    ASSERT_TRUE(record_task_tree_committed_change(40, CREATE, 0));

    EXPECT_EQ(entries(group_b), (std::vector<CommittedWorldChange>{{Kind::CRAFT_ORDER, CREATE, 5, 1, 77}}));
    ASSERT_EQ(entries(host()).size(), 3u);
    EXPECT_EQ(entries(host())[0], (CommittedWorldChange{Kind::PLAYER_TIMETABLE, UPDATE, 12, 1, 0}));
    // The contract's revision comes from a counter shared by contracts, so only kind and id can be
    // compared with fixed values.
    EXPECT_EQ(entries(host())[1].kind, Kind::PLAYER_CONTRACT);
    EXPECT_EQ(entries(host())[1].id, 31u);
    EXPECT_EQ(entries(host())[2], (CommittedWorldChange{Kind::TASK_TREE, CREATE, 40, 1, 0}))
            << "a tree's revision 0 is stored as 1";
}

TEST_F(Recorders, ContractRevisionsComeFromOneCounter) {
    PlayerContract first;
    first.id = 1;
    PlayerContract second;
    second.id = 2;
    ASSERT_TRUE(record_player_contract_committed_change(&first, CREATE));
    ASSERT_TRUE(record_player_contract_committed_change(&second, UPDATE));
    // The counter's starting value is not assumed, only that it is at least 1 and that the next
    // contract gets the following number, even with a different id and operation.
    const u64 n = entries(host())[0].revision;
    EXPECT_GE(n, 1u);
    EXPECT_EQ(entries(host())[1].revision, n + 1);
}

TEST_F(Recorders, RefusalsChangeNoJournal) {
    Block block;
    block.id = 1;
    Block workshop;
    workshop.id = 2;
    CraftOrder order;
    order.id = 3;
    Player nobody;  // id 0
    const struct {
        const char* name;
        std::function<bool()> record;
    } refused[] = {
            {"null block", [] { return record_block_committed_change(nullptr, UPDATE); }},
            {"block NONE", [&] { return record_block_committed_change(&block, NONE); }},
            {"null stack", [] { return record_item_committed_change(nullptr, UPDATE); }},
            {"null entity", [] { return record_entity_committed_change(nullptr, MOVE); }},
            {"null task", [] { return record_task_committed_change(nullptr, UPDATE, 7); }},
            {"task tree NONE", [] { return record_task_tree_committed_change(4, NONE, 1); }},
            {"task tree root 0", [] { return record_task_tree_committed_change(0, CREATE, 1); }},
            {"null stockpile", [] { return record_stockpile_committed_change(nullptr, CREATE); }},
            {"null workshop", [&] { return record_craft_order_committed_change(nullptr, &order, UPDATE); }},
            {"null order", [&] { return record_craft_order_committed_change(&workshop, nullptr, UPDATE); }},
            {"null contract", [] { return record_player_contract_committed_change(nullptr, UPDATE); }},
            {"null player", [] { return record_player_timetable_committed_change(nullptr); }},
            {"player id 0", [&] { return record_player_timetable_committed_change(&nobody); }},
    };
    for (const auto& r : refused) EXPECT_FALSE(r.record()) << r.name;
    // Both objects start at 1, and an accepted UPDATE would have made the order 2. The arguments
    // therefore have to be checked before the revision is raised.
    EXPECT_EQ(block.revision, 1u) << "a refused NONE leaves the object alone";
    EXPECT_EQ(order.revision, 1u) << "a null workshop leaves the order alone";
    for (CommittedChangeJournal* journal : all_journals()) EXPECT_TRUE(journal->changes.empty());
}

TEST_F(Recorders, AnObjectWithIdZeroIsRefusedButKeepsItsRevisionChange) {
    // The id stays 0. The recorder raises the revision from 4 to 5 before the entry is refused, so
    // a false return does not mean an untouched object; the refusals for null and NONE come
    // earlier and change nothing.
    Block block;
    block.pos = TILE_A;
    block.revision = 4;
    EXPECT_FALSE(record_block_committed_change(&block, UPDATE));
    EXPECT_EQ(block.revision, 5u);
    for (CommittedChangeJournal* journal : all_journals()) EXPECT_TRUE(journal->changes.empty());
}

TEST_F(Recorders, TheJournalFollowsTheObject) {
    // A creature can be registered in the index under this group although it is not active, so the
    // recorder must also look at the group's state and fall back to the host journal.
    ChunkGroup* inactive = &world_tilemap.chunk_groups[5];
    ItemStack* stack_b = get_item_raw(spawn_item_in_world(type_of<Log>(), TILE_B, 1, 0).id);
    ItemStack loose;  // no locator
    loose.id = 9999;
    Entity walker_a = entity_at(600, TILE_A, group_a);
    Entity walker_b = entity_at(601, TILE_B, group_b);
    Entity stranded = entity_at(602, TILE_A, inactive);
    Entity unindexed;
    unindexed.id = 603;

    // For a task the assigned worker decides, and the fallback id counts only without one: task 10
    // names walker_b, so the fallback walker_a is ignored. A stockpile goes by its start tile even
    // when it ends elsewhere, and a craft order by its workshop's position.
    const struct {
        const char* name;
        std::function<bool()> record;
        CommittedChangeJournal* expected;
    } cases[] = {
            {"block in a grouped chunk", [] { Block b; b.id = 1; b.pos = TILE_A; return record_block_committed_change(&b, UPDATE); }, &group_a->committed_changes},
            {"block in an unloaded chunk", [] { Block b; b.id = 2; b.pos = TILE_UNLOADED; return record_block_committed_change(&b, UPDATE); }, host()},
            {"block in a chunk without group", [] { Block b; b.id = 3; b.pos = TILE_UNGROUPED; return record_block_committed_change(&b, UPDATE); }, host()},
            {"stack in group 2's pool", [&] { return record_item_committed_change(stack_b, UPDATE); }, &group_b->committed_changes},
            {"stack without locator", [&] { return record_item_committed_change(&loose, UPDATE); }, host()},
            {"creature of group 2", [&] { return record_entity_committed_change(&walker_b, UPDATE); }, &group_b->committed_changes},
            {"creature of an inactive group", [&] { return record_entity_committed_change(&stranded, UPDATE); }, host()},
            {"creature in no group", [&] { return record_entity_committed_change(&unindexed, UPDATE); }, host()},
            {"task assigned to a worker of group 2", [&] { Task t; t.id = 10; t.assigned_fobble_id = walker_b.id; return record_task_committed_change(&t, UPDATE, walker_a.id); }, &group_b->committed_changes},
            {"unassigned task with a fallback worker of group 1", [&] { Task t; t.id = 11; return record_task_committed_change(&t, UPDATE, walker_a.id); }, &group_a->committed_changes},
            {"unassigned task without fallback", [] { Task t; t.id = 12; return record_task_committed_change(&t, UPDATE, 0); }, host()},
            {"task of a worker in no group", [&] { Task t; t.id = 13; t.assigned_fobble_id = unindexed.id; return record_task_committed_change(&t, UPDATE, 0); }, host()},
            {"task of a worker of an inactive group", [&] { Task t; t.id = 14; t.assigned_fobble_id = stranded.id; return record_task_committed_change(&t, UPDATE, 0); }, host()},
            {"task tree", [] { return record_task_tree_committed_change(15, CREATE, 1); }, host()},
            {"stockpile starting in group 2", [] { Stockpile s; s.id = 1; s.start = TILE_B; s.end = world_tile(TILE_A.x + 40, TILE_A.y); return record_stockpile_committed_change(&s, CREATE); }, &group_b->committed_changes},
            {"stockpile starting outside every group", [] { Stockpile s; s.id = 2; s.start = TILE_UNLOADED; return record_stockpile_committed_change(&s, CREATE); }, host()},
            {"craft order of a workshop in group 1", [] { Block w; w.id = 3; w.pos = TILE_A; CraftOrder o; o.id = 1; return record_craft_order_committed_change(&w, &o, UPDATE); }, &group_a->committed_changes},
            {"craft order of a workshop in no group", [] { Block w; w.id = 4; w.pos = TILE_UNGROUPED; CraftOrder o; o.id = 1; return record_craft_order_committed_change(&w, &o, UPDATE); }, host()},
            {"contract", [] { PlayerContract c; c.id = 1; return record_player_contract_committed_change(&c, UPDATE); }, host()},
            {"timetable", [] { Player p; p.id = 1; return record_player_timetable_committed_change(&p); }, host()},
    };
    for (const auto& c : cases) {
        // Each case has to begin with empty journals, as the check demands one entry in the
        // expected journal and none in the others.
        for (CommittedChangeJournal* journal : all_journals()) reset_committed_change_journal(journal);
        ASSERT_TRUE(c.record()) << c.name;
        for (CommittedChangeJournal* journal : all_journals())
            EXPECT_EQ(journal->changes.size(), journal == c.expected ? 1u : 0u) << c.name;
    }
}

TEST_F(Recorders, AMovingCreaturePublishesWhatItCarriesBeforeItself) {
    const world_tile old_tile{TILE_A.x - 1, TILE_A.y};
    // The creature already stands on TILE_A while its slots will still say old_tile; that
    // difference is what makes the stacks follow.
    Entity* carrier = stored_fobble(70, TILE_A, group_a);
    // One carried stack lies in the carrier's pool, the other (just handed over) in group 2's; the middle
    // slot is empty.
    const item_id near_id = carry(carrier, group_a, old_tile, 4);
    // A slot without a stack has nothing to publish, but its tile must still follow the carrier.
    carrier->item_slots.slots.push_back(ItemSlot{.owner = {OWNER_KIND::ENTITY, carrier->id}, .pos = old_tile});
    const item_id far_id = carry(carrier, group_b, old_tile, MAX);

    // Each stack is raised and recorded into its own pool's journal: near_id from 4 to 5 in
    // group_a, far_id in group_b. The creature's entry comes last and keeps revision 1, because
    // MOVE does not raise it.
    ASSERT_TRUE(record_entity_committed_change(carrier, MOVE));

    EXPECT_EQ(get_item_raw(near_id)->revision, 5u);
    EXPECT_EQ(get_item_raw(far_id)->revision, 1u) << "the raise wraps to 1";
    EXPECT_EQ(entries(group_a), (std::vector<CommittedWorldChange>{{Kind::ITEM, UPDATE, near_id, 5, 0},
                                                                    {Kind::ENTITY, MOVE, 70, 1, 0}}));
    EXPECT_EQ(entries(group_b), (std::vector<CommittedWorldChange>{{Kind::ITEM, UPDATE, far_id, 1, 0}}));
    ASSERT_EQ(carrier->item_slots.slots.size(), 3u);
    for (const ItemSlot& slot : carrier->item_slots.slots) EXPECT_EQ(slot.pos, TILE_A);

    // Standing still, the stacks are not published again.
    reset_authoritative_host();
    // The earlier call left the slots on TILE_A, so there is no difference to publish; UPDATE
    // raises the creature from 1 to 2.
    ASSERT_TRUE(record_entity_committed_change(carrier, UPDATE));
    EXPECT_EQ(entries(group_a), (std::vector<CommittedWorldChange>{{Kind::ENTITY, UPDATE, 70, 2, 0}}));
    EXPECT_TRUE(entries(group_b).empty());
    EXPECT_TRUE(validate_item_pool(group_a->id));
    EXPECT_TRUE(validate_item_pool(group_b->id));
}

TEST_F(Recorders, ADestroyedCreaturePublishesOnlyItself) {
    Entity* carrier = stored_fobble(71, TILE_A, group_a);
    // The slot is not put on the carrier's tile. A MOVE would synchronise such a stack, so its
    // unchanged tile and revision show that DESTROY skips that step.
    const item_id stack = carry(carrier, group_a, world_tile(0, 0), 2);

    ASSERT_TRUE(record_entity_committed_change(carrier, DESTROY));

    EXPECT_EQ(entries(group_a), (std::vector<CommittedWorldChange>{{Kind::ENTITY, DESTROY, 71, 1, 0}}));
    EXPECT_EQ(get_item_raw(stack)->revision, 2u);
    EXPECT_EQ(carrier->item_slots.slots[0].pos, world_tile(0, 0));
}

TEST_F(Recorders, PositionSynchronisationCountsThePublishedStacks) {
    EXPECT_EQ(synchronize_authoritative_entity_item_positions(nullptr), 0);
    Entity* carrier = stored_fobble(72, TILE_B, group_b);
    const item_id away = carry(carrier, group_b, TILE_A, 1);
    carry(carrier, group_b, TILE_B, 1);  // already on the carrier's tile
    // Two stacks are carried but only the one on TILE_A lags behind, so the result is 1, and that
    // stack goes from revision 1 to 2.
    EXPECT_EQ(synchronize_authoritative_entity_item_positions(carrier), 1);
    EXPECT_EQ(entries(group_b), (std::vector<CommittedWorldChange>{{Kind::ITEM, UPDATE, away, 2, 0}}));
}

TEST_F(Recorders, AStackHeldByAWorkshopIsPublishedInTheWorkshopsGroup) {
    Workshop workshop;
    workshop.block.id = 900;
    workshop.block.pos = TILE_B;
    // The workshop must be in the chunk's storage before the stack is attached, since the owner is
    // given only by its kind and id 900.
    ASSERT_TRUE(insert_block_into_world_storage(get_chunk(TILE_B), workshop));
    ItemStack stack = create_item_stack(type_of<Log>(), 3, 0, 0);
    const ItemSpawnResult held = attach_item_stack_mutation(&stack, {OWNER_KIND::WORKSHOP, 900}, TILE_B, 0, true);
    ASSERT_TRUE(held.ok);
    EXPECT_EQ(get_kind_globally_raw<Workshop>(900)->item_slots.slots.size(), 1u);

    ASSERT_TRUE(record_item_spawn_committed_change(held));
    EXPECT_EQ(entries(group_b), (std::vector<CommittedWorldChange>{{Kind::ITEM, CREATE, stack.id, 1, 0}}));
    EXPECT_TRUE(validate_item_pool(group_b->id));
}

namespace {

// A creature's publication takes the shared-state hold only when a carried stack must follow it to a new tile
// or it records into the host journal; otherwise it touches only the creature and its group's journal, so the
// groups' animals do not queue on one mutex. Seen from outside: while another thread holds the tile map's
// mutex, a publication that needs no hold finishes at once and one that needs it waits for the release.
TEST_F(Recorders, ACreatureTakesTheSharedHoldOnlyWhenAStackFollowsItOrItHasNoGroup) {
    using namespace std::chrono_literals;
    const struct {
        const char* what;
        entity_id id;
        bool carries;
        bool off_tile;
        bool grouped;
        bool waits;
    } cases[] = {
        {"carrying nothing", 80, false, false, true, false},
        {"carrying a stack on its tile", 81, true, false, true, false},
        {"carrying a stack left on another tile", 82, true, true, true, true},
        {"in no group", 83, false, false, false, true},
    };
    for (const auto& c : cases) {
        Entity* creature = stored_fobble(c.id, TILE_A, group_a);
        if (c.carries) carry(creature, group_a, c.off_tile ? world_tile(TILE_A.x + 1, TILE_A.y) : TILE_A, 1);
        // The creature stays in group_a's storage; without its index entry the recorder finds no
        // group and turns to the host journal.
        if (!c.grouped) world_tilemap.entity_group_index.erase(c.id);
        // Set once the other thread owns the mutex. Timing starts only after that, otherwise the
        // record could slip in before the lock and look as if it needed no hold.
        std::atomic<bool> held{false};
        std::thread holder([&] {
            world_tilemap.mutex.lock();
            held = true;
            // Holding for 400 ms against a limit of 200 ms leaves about 200 ms on either side for
            // slow scheduling.
            std::this_thread::sleep_for(400ms);
            world_tilemap.mutex.unlock();
        });
        while (!held) std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(record_entity_committed_change(creature, UPDATE)) << c.what;
        const auto took = std::chrono::steady_clock::now() - start;
        // Joining ends each round because a std::thread destroyed while joinable terminates the
        // program, and the thread uses held by reference.
        holder.join();
        if (c.waits) {
            EXPECT_GE(took, 200ms) << c.what;
        } else {
            EXPECT_LT(took, 200ms) << c.what;
        }
    }
}


// In its group's step a creature's change goes to the journal of the group that steps it, which holds it in
// its storage, even when the id index does not name that group; once the step is over, the same record is
// placed by the index again (here in none: the host journal).
Entity* recorded_in_step = nullptr;
// Used as the fobble's step function. It notes which creature it was given and records it from
// inside the step, while the stepping group is known.
void record_the_stepped_creature(Entity* creature, f32) {
    recorded_in_step = creature;
    EXPECT_TRUE(record_entity_committed_change(creature, UPDATE));
}

TEST_F(Recorders, AStepRecordsItsCreatureInTheSteppingGroupAndNoLongerAfterTheStep) {
    Entity* creature = stored_fobble(95, TILE_A, group_a);
    // Without the index entry the id leads to no group, so the entry found in group_a below can
    // only come from the step itself.
    world_tilemap.entity_group_index.erase(95);
    // The table is global: it is saved, emptied so that no other step function runs, and put back
    // so that later tests step normally.
    const auto before = chunk_group_update_table;
    chunk_group_update_table = {};
    // The table is indexed by the type code less one, so code 1 would use entry 0.
    chunk_group_update_table.entities[static_cast<std::size_t>(entity_type_code(type_of<Fobble>())) - 1] =
        record_the_stepped_creature;
    update_chunk_group(group_a, 0.01f);
    chunk_group_update_table = before;
    EXPECT_EQ(recorded_in_step, creature);
    EXPECT_EQ(entries(group_a), (std::vector<CommittedWorldChange>{{Kind::ENTITY, UPDATE, 95, 2, 0}}));
    EXPECT_TRUE(entries(host()).empty());

    // The UPDATE in the step brought the revision to 2 and this one brings it to 3. It goes to the
    // host journal, while group_a keeps its single entry.
    EXPECT_TRUE(record_entity_committed_change(creature, UPDATE));
    EXPECT_EQ(entries(host()), (std::vector<CommittedWorldChange>{{Kind::ENTITY, UPDATE, 95, 3, 0}}));
    EXPECT_EQ(entries(group_a).size(), 1u);
}

// A creature keeps where its entry is so that its next record of the frame goes straight there. Across a
// commit or a migration that place may hold another creature's entry: the record must still land in its
// own entry and leave the other's alone.
TEST_F(Recorders, ACreatureRecordedAfterACommitOrAMigrationLandsInItsOwnEntry) {
    Entity walker = entity_at(600, TILE_A, group_a);
    Entity neighbour_a = entity_at(610, TILE_A, group_a);
    Entity second_a = entity_at(612, TILE_A, group_a);
    Entity neighbour_b = entity_at(611, TILE_B, group_b);
    const auto ids = [](ChunkGroup* group) {
        std::vector<u64> found;
        for (const CommittedWorldChange& change : entries(group)) found.push_back(change.id);
        return found;
    };
    const auto walker_entry = [&](ChunkGroup* group) {
        for (const CommittedWorldChange& change : entries(group))
            if (change.id == walker.id) return change;
        return CommittedWorldChange{};
    };

    // One frame: the walker moves twice and updates once, all into its first entry.
    ASSERT_TRUE(record_entity_committed_change(&walker, MOVE));
    ASSERT_TRUE(record_entity_committed_change(&walker, UPDATE));
    ASSERT_TRUE(record_entity_committed_change(&neighbour_a, UPDATE));
    // The walker's revisions run 1, 2 and 2, as MOVE keeps the number and UPDATE raises it. The
    // neighbour recorded in between holds place 1, and this record must still go back to place 0.
    ASSERT_TRUE(record_entity_committed_change(&walker, MOVE));
    EXPECT_EQ(ids(group_a), (std::vector<u64>{600, 610}));
    EXPECT_EQ(walker_entry(group_a).operation, MOVE);
    EXPECT_EQ(walker_entry(group_a).revision, walker.revision);

    // It migrates, still in the frame: its old place in the new group's journal is the neighbour's entry.
    ASSERT_TRUE(record_entity_committed_change(&neighbour_b, UPDATE));
    // Only the index changes here; the creature still remembers place 0, which in group_b's
    // journal belongs to 611. The walker must get a new entry behind it, and that entry starts as
    // UPDATE, since the earlier MOVE lies in group_a's journal.
    register_entity_in_group(walker.id, group_b);
    ASSERT_TRUE(record_entity_committed_change(&walker, UPDATE));
    EXPECT_EQ(ids(group_b), (std::vector<u64>{611, 600}));
    EXPECT_EQ(walker_entry(group_b).operation, UPDATE);
    EXPECT_EQ(entries(group_b).front().revision, neighbour_b.revision);

    // The frame is committed; in the next one its place in its old group's journal holds another creature.
    commit_authoritative_world_changes();
    for (CommittedChangeJournal* journal : all_journals()) ASSERT_TRUE(journal->changes.empty());
    // neighbour_a takes place 0 and second_a place 1. Those are the numbers of the walker's two
    // former places, in group_a and in group_b, so reusing either one unchecked would overwrite
    // another creature's entry.
    ASSERT_TRUE(record_entity_committed_change(&neighbour_a, UPDATE));
    ASSERT_TRUE(record_entity_committed_change(&second_a, UPDATE));
    register_entity_in_group(walker.id, group_a);
    ASSERT_TRUE(record_entity_committed_change(&walker, MOVE));
    // The update folds into the walker's new entry at place 2: the operation stays MOVE, so the
    // move is not hidden by a later update, and the entry takes the raised revision.
    ASSERT_TRUE(record_entity_committed_change(&walker, UPDATE));
    EXPECT_EQ(ids(group_a), (std::vector<u64>{610, 612, 600}));
    EXPECT_EQ(walker_entry(group_a).operation, MOVE);
    EXPECT_EQ(walker_entry(group_a).revision, walker.revision);
    EXPECT_EQ(entries(group_a)[1].operation, UPDATE);
    EXPECT_EQ(entries(group_a)[1].revision, second_a.revision);
    EXPECT_TRUE(entries(group_b).empty());
}

}  // namespace
