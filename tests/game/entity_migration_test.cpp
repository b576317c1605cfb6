// Creatures moving between two hand-built groups that touch: group A holds chunk (0, 0) and group B its
// neighbour (1, 0). A creature of A placed across the border moves to B whole, with the stacks it carries;
// the ones that must not move stay in A untouched; the storages' counts and id indexes stay right.

#include "game/behaviour/behaviour_builders.h"
#include "game/behaviour/walk_leaf.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/entity_lookups.h"
#include "game/entity/entity_migration.h"
#include "game/navigation/path.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "tests/game/item_test_world.h"
#include "tests/support/log_capture.h"

#include <cstdint>
#include <string>

namespace {

constexpr world_tile ACROSS{33, 2};  // in chunk (1, 0), group B

struct Entity_Migration : Item_Test_World {
    static Fobble* carrier_record() { return get_fobble_raw(CARRIER); }

    // A creature stored straight into the group and indexed; the stored record.
    template <class Kind>
    static Kind* store(ChunkGroup* group, entity_id id, world_tile tile, bool destroyed = false) {
        Kind creature{};
        creature.entity.id = id;
        creature.entity.lifecycle_state = destroyed ? ENTITY_STATE::DESTROYED : ENTITY_STATE::NONE;
        creature.entity.p = tile_to_world_center(tile);
        Kind* stored = entity_storage_add_moved(&group->entities, &creature);
        register_entity_in_group(id, group);
        return stored;
    }

    static chunk_group_id group_of(entity_id id) {
        chunk_group_id group = 0;
        find_entity_chunk_group_id(id, &group);
        return group;
    }

    static bool slot_is_carried_by(item_id stack, const Entity& holder) {
        World_Shared_Hold hold;
        const ItemSlot* slot = get_item_slot_raw(stack);
        const auto& slots = holder.item_slots.slots;
        return slot && !slots.empty() && slot >= slots.data() && slot < slots.data() + slots.size();
    }
};

TEST_F(Entity_Migration, AFobbleArrivesWithItsTaskTreePathAndStacks) {
    const item_id first = put(carrier(), CARRIER_TILE, 3);
    const item_id second = put(carrier(), CARRIER_TILE, 5, type_of<Log>());
    Fobble* walker = carrier_record();
    walker->taskid = 55;
    walker->assigned = true;
    // The record owns its tree: the move hands the pointer over, and the groups' reset frees it once.
    BehaviourNode* const tree = make_woodcutbehaviour(true);
    walker->behaviour = tree;
    walker->path = {world_tile(40, 2), world_tile(34, 2)};
    walker->name = "Wanderer of the long border";
    walker->entity.p = tile_to_world_center(ACROSS);
    const Fobble* husk = walker;
    const s64 count_a = group_a->entities.count, count_b = group_b->entities.count;

    Log_Capture log;
    migrate_entities_out(group_a);

    EXPECT_EQ(group_a->entities.count, count_a - 1);
    EXPECT_EQ(group_b->entities.count, count_b + 1);
    EXPECT_EQ(group_of(CARRIER), group_b->id);
    EXPECT_EQ(entity_storage_find(&group_a->entities, CARRIER), nullptr);
    Fobble* arrived = carrier_record();
    ASSERT_NE(arrived, nullptr);
    EXPECT_NE(arrived, husk);
    EXPECT_EQ(entity_storage_find(&group_b->entities, CARRIER), &arrived->entity);
    EXPECT_EQ(arrived->taskid, 55u);
    EXPECT_TRUE(arrived->assigned);
    EXPECT_EQ(arrived->behaviour, tree);
    EXPECT_EQ(arrived->path, (Path{world_tile(40, 2), world_tile(34, 2)}));
    EXPECT_EQ(arrived->name, "Wanderer of the long border");
    // The freed slot owns nothing any more: its reuse cannot release what the arrived fobble uses.
    EXPECT_EQ(husk->behaviour, nullptr);
    EXPECT_TRUE(husk->path.empty());
    EXPECT_TRUE(husk->entity.item_slots.slots.empty());

    for (item_id stack : {first, second}) {
        EXPECT_EQ(pool_of(stack), group_b->id) << stack;
        EXPECT_TRUE(same_item_owner(owner_of(stack), carrier())) << stack;
        EXPECT_TRUE(slot_is_carried_by(stack, arrived->entity)) << stack;
    }
    EXPECT_TRUE(validate_item_pool(group_a->id));
    EXPECT_TRUE(validate_item_pool(group_b->id));
    EXPECT_TRUE(entries(group_a).empty() && entries(group_b).empty()) << "the move itself records nothing";
    EXPECT_TRUE(log.lines().empty()) << log.text();

    // Its next change goes to the new group's journal, the stacks following it to its tile with it.
    ASSERT_TRUE(record_entity_committed_change(&arrived->entity, CommittedWorldOperation::UPDATE));
    EXPECT_TRUE(entries(group_a).empty());
    EXPECT_EQ(entries(group_b).size(), 3u) << "the creature and its two stacks";
    // Staying put the next frame is no move at all.
    migrate_entities_out(group_b);
    EXPECT_EQ(group_of(CARRIER), group_b->id);
    EXPECT_EQ(group_b->entities.count, count_b + 1);
}

TEST_F(Entity_Migration, CowsFobblesAndPigsAllCross) {
    store<Cow>(group_a, 20, ACROSS);
    store<Pig>(group_a, 21, world_tile(35, 9));
    store<Cow>(group_a, 22, world_tile(3, 3));  // stays
    carrier_record()->entity.p = tile_to_world_center(world_tile(60, 30));
    migrate_entities_out(group_a);
    EXPECT_EQ(group_of(20), group_b->id);
    EXPECT_EQ(group_of(21), group_b->id);
    EXPECT_EQ(group_of(CARRIER), group_b->id);
    EXPECT_EQ(group_of(22), group_a->id);
    EXPECT_EQ(group_a->entities.count, 1);
    EXPECT_EQ(group_b->entities.count, 3);
    EXPECT_EQ(get_entity(20)->entity_type, type_of<Cow>());
    EXPECT_EQ(get_entity(21)->entity_type, type_of<Pig>());
}

// Creatures that must not move stay where they are, with nothing logged and nothing changed, and are tried
// again the next frame.
TEST_F(Entity_Migration, CreaturesThatMustNotMoveStayHomeSilently) {
    init_chunk(chunk_key(5, 5));  // loaded, in no group
    const struct {
        const char* what;
        void (*arrange)(Fobble* walker);
    } cases[] = {
        {"an unloaded chunk", [](Fobble* w) { w->entity.p = tile_to_world_center(world_tile(-50, -50)); }},
        {"a chunk in no group", [](Fobble* w) { w->entity.p = tile_to_world_center(world_tile(5 * 32 + 1, 5 * 32 + 1)); }},
        {"its own group's chunk", [](Fobble* w) { w->entity.p = tile_to_world_center(world_tile(20, 20)); }},
        {"destroyed", [](Fobble* w) { w->entity.lifecycle_state = ENTITY_STATE::DESTROYED; }},
        {"a carried slot without a stack", [](Fobble* w) { w->entity.item_slots.slots.push_back({.owner = carrier()}); }},
        {"a slot naming a stack without a locator",
         [](Fobble* w) { w->entity.item_slots.slots.push_back({.owner = carrier(), .stack_id = 999999}); }},
        {"a stack whose locator leads to another slot",
         [](Fobble* w) {
             // A copy of the real slot: the stack's holder leads back to the first one, not to this one.
             w->entity.item_slots.slots.push_back(w->entity.item_slots.slots.front());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fobble* walker = carrier_record();
        *walker = Fobble{};
        walker->entity.id = CARRIER;
        walker->entity.lifecycle_state = ENTITY_STATE::NONE;
        walker->entity.p = tile_to_world_center(ACROSS);
        const item_id carried = put(carrier(), CARRIER_TILE);
        c.arrange(walker);
        // Placed by hand: the search looks only at creatures noted as moved.
        entity_storage_note_crossing(&group_a->entities, *walker);
        const std::size_t slots = walker->entity.item_slots.slots.size();
        Log_Capture log;
        for (int frame = 0; frame < 2; ++frame) migrate_entities_out(group_a);
        EXPECT_EQ(group_of(CARRIER), group_a->id);
        EXPECT_EQ(carrier_record(), walker);
        EXPECT_EQ(group_a->entities.count, 1);
        EXPECT_EQ(group_b->entities.count, 0);
        EXPECT_EQ(walker->entity.item_slots.slots.size(), slots);
        EXPECT_EQ(pool_of(carried), group_a->id) << "nothing moved ahead of a check that fails";
        EXPECT_TRUE(log.lines().empty()) << log.text();
        walker->entity.item_slots.slots.resize(1);  // the fixture's own stack only, for the next case's reset
        World_Shared_Hold hold;
        clear_item_slot_storage(&walker->entity.item_slots);
    }
}

// The id index names the first creature of an id only; a live one behind a destroyed one still blocks,
// every frame, and a destroyed one alone does not.
TEST_F(Entity_Migration, ALiveCreatureOfTheSameIdInTheTargetKeepsTheWalkerHomeWithAWarningEachFrame) {
    const struct {
        const char* what;
        bool destroyed_first;
        bool live_twin;
        bool carries;
    } cases[] = {
        {"a live twin", false, true, true},
        {"a live twin behind a destroyed one", true, true, true},
        {"only a destroyed twin", true, false, false},
        {"only a destroyed twin, and the walker carries", true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        if (c.destroyed_first) store<Cow>(group_b, CARRIER, world_tile(50, 5), true);
        if (c.live_twin) store<Pig>(group_b, CARRIER, world_tile(50, 6));
        register_entity_in_group(CARRIER, group_a);
        const item_id carried = c.carries ? put(carrier(), CARRIER_TILE) : 0;
        carrier_record()->entity.p = tile_to_world_center(ACROSS);
        Log_Capture log;
        for (int frame = 0; frame < 3; ++frame) migrate_entities_out(group_a);
        const auto warnings = log.matching("entity.migrate duplicate id=7 type=Fobble source_group=1 target_group=2 "
                                           "source_p=(1072, 80) target_p=(1616, 208); keeping source");
        if (c.live_twin) {
            EXPECT_EQ(warnings.size(), 3u) << log.text();
            EXPECT_EQ(group_of(CARRIER), group_a->id);
            EXPECT_EQ(group_a->entities.count, 1);
            // The stacks moved ahead of the check stay in B's pool, where the carrier still finds them.
            EXPECT_EQ(pool_of(carried), group_b->id);
            EXPECT_TRUE(slot_is_carried_by(carried, *get_entity_raw(CARRIER)));
        } else if (c.carries) {
            // Its stacks would lead to the destroyed record: it waits, silently, until that one is taken out.
            EXPECT_TRUE(log.lines().empty()) << log.text();
            EXPECT_EQ(group_of(CARRIER), group_a->id);
            EXPECT_EQ(pool_of(carried), group_a->id);
            ASSERT_TRUE(remove_entity_from_storage(&group_b->entities, CARRIER));
            migrate_entities_out(group_a);
            EXPECT_EQ(group_of(CARRIER), group_b->id);
            EXPECT_EQ(pool_of(carried), group_b->id);
            EXPECT_TRUE(slot_is_carried_by(carried, *get_entity(CARRIER)));
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.text();
            EXPECT_EQ(group_of(CARRIER), group_b->id);
            EXPECT_EQ(group_a->entities.count, 0);
            EXPECT_EQ(group_b->entities.count, 2);
            EXPECT_EQ(group_b->entities.by_id.at(CARRIER).count, 2);
            const Fobble* arrived = kind_storage_find<Fobble>(&group_b->entities, CARRIER);
            ASSERT_NE(arrived, nullptr);
            EXPECT_FALSE(entity_is_destroyed(arrived->entity));
        }
        EXPECT_TRUE(validate_item_pool(group_a->id));
        EXPECT_TRUE(validate_item_pool(group_b->id));
    }
}

// A destroyed record of the walker's id ahead of it in the walk is not what leaves: the walked slot is freed
// and the destroyed one stays, still indexed.
TEST_F(Entity_Migration, TheWalkedSlotLeavesNotTheFirstRecordOfItsId) {
    Cow* ghost = store<Cow>(group_a, 30, ACROSS, true);
    Cow* walker = store<Cow>(group_a, 30, ACROSS);
    walker->path = {world_tile(40, 3)};
    ASSERT_EQ(entity_storage_find(&group_a->entities, 30), &ghost->entity);
    const s64 count_a = group_a->entities.count;

    migrate_entities_out(group_a);

    EXPECT_EQ(group_a->entities.count, count_a - 1);
    EXPECT_EQ(entity_storage_find(&group_a->entities, 30), &ghost->entity);
    EXPECT_TRUE(entity_is_destroyed(ghost->entity));
    EXPECT_EQ(group_a->entities.by_id.at(30).count, 1);
    EXPECT_EQ(group_of(30), group_b->id);
    Entity* arrived = entity_storage_find(&group_b->entities, 30);
    ASSERT_NE(arrived, nullptr);
    EXPECT_FALSE(entity_is_destroyed(*arrived));
    EXPECT_EQ(reinterpret_cast<Cow*>(arrived)->path, Path{world_tile(40, 3)});
    // A later add reuses the freed slot without touching the ghost.
    store<Pig>(group_a, 31, world_tile(2, 2));
    store<Cow>(group_a, 32, world_tile(2, 3));
    EXPECT_EQ(entity_storage_find(&group_a->entities, 30), &ghost->entity);
    EXPECT_EQ(entity_storage_find(&group_a->entities, 32)->id, 32u);
}

// The search looks only at creatures noted since the last one: those added, those whose step crossed a chunk
// edge and those that had to wait. Each case starts from a frame in which every creature was looked at.
TEST_F(Entity_Migration, OnlyCreaturesThatMovedOrWaitAreLookedAtAndWaitersAreTriedAgain) {
    static constexpr entity_id COW = 40;
    static constexpr world_tile IN_NO_GROUP{5 * 32 + 1, 5 * 32 + 1};
    const struct {
        const char* what;
        // Moves the cow (or not) and changes the world; returns where the cow should be after two frames.
        chunk_group_id (*act)(Entity_Migration& world, Cow& cow);
    } cases[] = {
        {"a step across the border",
         [](Entity_Migration& w, Cow& cow) {
             const world_pos before = cow.entity.p;
             cow.entity.p = tile_to_world_center(ACROSS);
             note_creature_step(cow.entity, type_of<Cow>(), before);
             return w.group_b->id;
         }},
        {"a step within its chunk",
         [](Entity_Migration& w, Cow& cow) {
             const world_pos before = cow.entity.p;
             cow.entity.p = tile_to_world_center(world_tile(9, 9));
             note_creature_step(cow.entity, type_of<Cow>(), before);
             EXPECT_TRUE(w.group_a->entities.crossing_notes.empty()) << "nothing to look at";
             return w.group_a->id;
         }},
        {"put across without a step or a note stays (only noted creatures are looked at)",
         [](Entity_Migration& w, Cow& cow) {
             cow.entity.p = tile_to_world_center(ACROSS);
             return w.group_a->id;
         }},
        {"a step into a chunk of no group, whose chunk then joins B without the cow moving again",
         [](Entity_Migration& w, Cow& cow) {
             const world_pos before = cow.entity.p;
             cow.entity.p = tile_to_world_center(IN_NO_GROUP);
             note_creature_step(cow.entity, type_of<Cow>(), before);
             migrate_entities_out(w.group_a);
             EXPECT_EQ(group_of(COW), w.group_a->id);
             EXPECT_EQ(w.group_a->entities.crossing_notes.size(), 1u) << "it waits, noted";
             Chunk* chunk = get_chunk(chunk_key(5, 5));
             w.group_b->chunks.push_back(chunk->key);
             chunk->group = w.group_b;
             chunk->chunk_group = w.group_b->id;
             return w.group_b->id;
         }},
        {"a step into a group that is not active, which then becomes active",
         [](Entity_Migration& w, Cow& cow) {
             w.group_b->active = false;
             const world_pos before = cow.entity.p;
             cow.entity.p = tile_to_world_center(ACROSS);
             note_creature_step(cow.entity, type_of<Cow>(), before);
             for (int frame = 0; frame < 2; ++frame) migrate_entities_out(w.group_a);
             EXPECT_EQ(group_of(COW), w.group_a->id);
             w.group_b->active = true;
             return w.group_b->id;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        init_chunk(chunk_key(5, 5));
        Cow* cow = store<Cow>(group_a, COW, world_tile(3, 3));
        migrate_entities_out(group_a);
        ASSERT_EQ(group_of(COW), group_a->id);
        ASSERT_TRUE(group_a->entities.crossing_notes.empty()) << "a creature at home is not looked at again";
        const chunk_group_id expected = c.act(*this, *cow);
        for (int frame = 0; frame < 2; ++frame) migrate_entities_out(group_a);
        EXPECT_EQ(group_of(COW), expected);
        ChunkGroup* home = expected == group_a->id ? group_a : group_b;
        ASSERT_NE(entity_storage_find(&home->entities, COW), nullptr);
        EXPECT_TRUE(group_a->entities.crossing_notes.empty());
    }
}

// A fobble steered over the border is noted by its step and leaves at the next search.
TEST_F(Entity_Migration, AFobbleSteeredOverTheBorderLeaves) {
    migrate_entities_out(group_a);
    Fobble* walker = carrier_record();
    walker->entity.p = world_pos(vec2{31.9f * 32.0f, 2.5f * 32.0f});
    walker->entity.v = vec2{200.0f, 0.0f};
    for (int step = 0; step < 50 && world_to_chunk(walker->entity.p) == chunk_key(0, 0); ++step)
        steer_fobble_toward(walker, tile_to_world_center(ACROSS), 0.05f);
    ASSERT_EQ(world_to_chunk(walker->entity.p), chunk_key(1, 0));
    migrate_entities_out(group_a);
    EXPECT_EQ(group_of(CARRIER), group_b->id);
}

// Noted out of order (the later slot first), the creatures leave in storage order, and so arrive in it.
TEST_F(Entity_Migration, NotedCreaturesLeaveInStorageOrder) {
    store<Cow>(group_a, 41, world_tile(3, 3));
    store<Cow>(group_a, 42, world_tile(4, 4));
    store<Cow>(group_a, 43, world_tile(5, 5));
    migrate_entities_out(group_a);
    for (entity_id id : {43u, 41u, 42u}) {
        Entity* cow = entity_storage_find(&group_a->entities, id);
        const world_pos before = cow->p;
        cow->p = tile_to_world_center(ACROSS);
        note_creature_step(*cow, type_of<Cow>(), before);
        note_creature_step(*cow, type_of<Cow>(), before);  // noted twice, moved once
    }
    migrate_entities_out(group_a);
    std::vector<entity_id> arrived;
    bucket_array_for_each(&kind_array<Cow>(&group_b->entities), [&](Cow& cow) { arrived.push_back(cow.entity.id); });
    EXPECT_EQ(arrived, (std::vector<entity_id>{41, 42, 43}));
    EXPECT_EQ(group_b->entities.count, 3);
}

}  // namespace
