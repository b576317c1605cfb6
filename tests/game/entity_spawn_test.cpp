// Creatures spawned from requests into chunk groups, attached with their refusals, generated into a job's
// storage, and compared for publication.

#include "game/entity/entity_spawn.h"
#include "tests/game/entity_test_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"

#include <filesystem>
#include <fstream>
#include <utility>

namespace {

// Spawns creatures from requests and checks both the returned result and what the chunk groups,
// the id index and the id counter hold afterwards. A request passes through spawn_entity_by_type,
// spawn_entity or spawn_entity_from_spec, while the attach and generation tests call those stages
// directly, generation filling a local storage that belongs to no group. The tests share
// process-wide state: the world, which the base fixture starts and stops around each test, and the
// default objects, which one test swaps out and back. The last test compares bare entities and
// needs no world.
struct EntitySpawn : Entity_Test_World {
    Scoped_Game_Root root;  // default objects, if this test registers them, are written here
    static s64 stored_count() {
        s64 n = 0;
        for (const ChunkGroup& group : world_tilemap.chunk_groups) n += group.entities.count;
        return n;
    }
};

// Each case breaks one condition only: the first two name a bad kind at a valid position, the last
// two a valid kind at a position without a group. The error therefore tells which check refused
// the request.
TEST_F(EntitySpawn, RefusedRequestsStoreNothingAndTakeNoId) {
    struct Case {
        ENTITY_TYPE type;
        world_pos pos;
        EntitySpawnError error;
        const char* what;
    } cases[] = {
        {ENTITY_TYPE::NONE, POS_A, EntitySpawnError::INVALID_ENTITY_TYPE, "code 0"},
        {ENTITY_TYPE(4), POS_A, EntitySpawnError::INVALID_ENTITY_TYPE, "code 4"},
        {ENTITY_TYPE::COW, POS_UNLOADED, EntitySpawnError::MISSING_CHUNK_GROUP, "an unloaded chunk"},
        {ENTITY_TYPE::PIG, POS_UNGROUPED, EntitySpawnError::MISSING_CHUNK_GROUP, "a chunk in no group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EntitySpawnResult result = spawn_entity_by_type(c.type, 1, c.pos);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.id, 0u);
        EXPECT_EQ(result.error, c.error);
    }
    // A request of another kind is refused by the instance before anything else.
    const EntitySpawnResult wrong = spawn_entity_from_spec<Cow>(make_entity_spawn_spec<Pig>(1, POS_A, 0));
    // The spec is valid in itself, a pig at a grouped position, so only the mismatch with the Cow
    // instance can refuse it.
    EXPECT_EQ(wrong.error, EntitySpawnError::INVALID_ENTITY_TYPE);
    // The counter starts at 1 in a fresh world, so a peek of 1 after five refusals shows that none
    // of them drew an id. The stored count sums over all groups, which would also catch a creature
    // put into the wrong one.
    EXPECT_EQ(world.entity_ids.peek(), 1u);
    EXPECT_EQ(stored_count(), 0);
}

// A request with id 0 asks for the counter's next id; any other id is used as given. The counter
// must stay ahead of ordinary given ids, or a later spawn would draw one already in use: after 1
// and 2 are drawn, the given 42 moves it to 43.
TEST_F(EntitySpawn, IdsComeFromTheCounterOrTheRequest) {
    const EntitySpawnResult first = spawn_entity_by_type(ENTITY_TYPE::COW, 0, POS_A);
    const EntitySpawnResult second = spawn_entity_by_type(ENTITY_TYPE::PIG, 0, POS_B);
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(second.id, 2u);

    const EntitySpawnResult given = spawn_entity_from_spec<Fobble>(make_entity_spawn_spec<Fobble>(5, POS_A, 42));
    ASSERT_TRUE(given.ok);
    EXPECT_EQ(given.id, 42u);
    EXPECT_EQ(world.entity_ids.peek(), 43u);

    // If the counter followed this id as it followed 42, its next value would carry the generated
    // bit too, and ordinary spawns would take ids from the generated range. The cow spawned next
    // still gets 43.
    const entity_id generated = GENERATED_ID_BIT | 7;
    EXPECT_TRUE(spawn_entity_from_spec<Pig>(make_entity_spawn_spec<Pig>(0, POS_B, generated)).ok);
    EXPECT_EQ(world.entity_ids.peek(), 43u) << "a generated id leaves the counter";
    EXPECT_EQ(spawn_entity<Cow>(0, POS_A).id, 43u);

    EXPECT_EQ(get_entity(1)->entity_type, type_of<Cow>());
    EXPECT_EQ(get_entity(2)->entity_type, type_of<Pig>());
    EXPECT_NE(get_fobble_raw(42), nullptr);
    EXPECT_NE(get_entity(generated), nullptr);
    // Group A holds ids 1, 42 and 43; group B holds 2 and the generated one.
    EXPECT_EQ(group_a->entities.count, 3);
    EXPECT_EQ(group_b->entities.count, 2);
}

TEST_F(EntitySpawn, ASpawnedFobbleIsACopyOfItsDefaultObjectWithTheRequestApplied) {
    const EntitySpawnResult result = spawn_entity_by_type(ENTITY_TYPE::FOBBLE, 9, POS_B);
    ASSERT_TRUE(result.ok);
    Fobble* fobble = get_fobble_raw(result.id);
    ASSERT_NE(fobble, nullptr);
    EXPECT_EQ(fobble->entity.entity_type, type_of<Fobble>());
    EXPECT_EQ(fobble->entity.id, result.id);
    EXPECT_EQ(fobble->entity.owner_id, 9u);
    EXPECT_EQ(fobble->entity.p, POS_B);
    EXPECT_EQ(fobble->entity.lifecycle_state, ENTITY_STATE::NONE);
    EXPECT_EQ(fobble->entity.revision, 1u);
    EXPECT_EQ(fobble->entity.health, 0);
    EXPECT_EQ(fobble->hunger, 100.0f);
    EXPECT_EQ(fobble->speed, 32.0f);
    const Ability& a = fobble->abilities;
    for (s32 ability : {a.attack, a.defence, a.crafting, a.building, a.woodcutting, a.mining, a.agility}) EXPECT_EQ(ability, 1);
    EXPECT_EQ(fobble->state, FOBBLE_STATE::IDLE);
    EXPECT_EQ(fobble->taskid, 0u);
    EXPECT_EQ(fobble->behaviour, nullptr);
    EXPECT_EQ(world_tilemap.entity_group_index.at(result.id), group_b->id);

    // The copy owns its strings and lists: renaming it changes neither the default object nor the next one.
    const Fobble* cdo = reinterpret_cast<const Fobble*>(entity_cdo(type_of<Fobble>()));
    // Taken by value before the rename, so that the later comparison has a text of its own and
    // cannot follow a change to the default object.
    const std::string default_name = cdo->name;
    fobble->name = "Renamed Fobble with a name far too long for any small-string buffer";
    fobble->path.push_back(world_tile(1, 2));
    const Fobble* next = get_fobble_raw(spawn_entity<Fobble>(9, POS_B).id);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(cdo->name, default_name);
    EXPECT_TRUE(cdo->path.empty());
    EXPECT_EQ(next->name, default_name);
    EXPECT_TRUE(next->path.empty());
}

TEST_F(EntitySpawn, AttachRefusesInOrderAndKeepsTheLiveCreatureOnADuplicate) {
    Cow nameless{};
    // Both conditions fail here, no group and id 0, so the error returned shows that the group is
    // checked first. The next line supplies the group and reaches the id check.
    EXPECT_EQ(attach_entity_to_group(nullptr, nameless).error, EntitySpawnError::MISSING_CHUNK_GROUP) << "even with id 0";
    EXPECT_EQ(attach_entity_to_group(group_a, nameless).error, EntitySpawnError::INVALID_ID);

    Cow stored = create_entity_from_spawn_spec<Cow>(make_entity_spawn_spec<Cow>(0, POS_A, 77));
    ASSERT_TRUE(attach_entity_to_group(group_a, stored).ok);
    // Same id, but another kind and another group: the duplicate check has to look beyond the
    // target group's storage and beyond the incoming kind.
    Pig incoming = create_entity_from_spawn_spec<Pig>(make_entity_spawn_spec<Pig>(4, POS_B, 77));
    Log_Capture capture;
    const EntitySpawnResult duplicate = attach_entity_to_group(group_b, incoming);
    EXPECT_EQ(duplicate.error, EntitySpawnError::DUPLICATE_ID);
    EXPECT_EQ(capture.matching("entity.attach duplicate id=77 incoming_type=Pig existing_type=Cow incoming_p=(10272, 10304) "
                               "existing_p=(112, 144) target_group=2; keeping existing")
                  .size(),
              1u)
        << capture.text();
    EXPECT_TRUE(capture.contains("[Warning] [Content]")) << capture.text();
    EXPECT_EQ(get_entity(77)->entity_type, type_of<Cow>());
    EXPECT_EQ(group_b->entities.count, 0);

    // A destroyed holder of the id does not count as a duplicate.
    get_entity(77)->lifecycle_state = ENTITY_STATE::DESTROYED;
    // The refused pig is attached again unchanged, so a refusal must leave the caller's creature
    // usable. The destroyed cow was not removed from group A, yet the id now leads to the pig.
    EXPECT_TRUE(attach_entity_to_group(group_b, incoming).ok);
    EXPECT_EQ(get_entity(77)->entity_type, type_of<Pig>());
}

TEST_F(EntitySpawn, GeneratedAnimalsStartFromCompiledDefaultsWithTheirKindsHealth) {
    EntityStorage storage;
    EXPECT_FALSE(add_generated_entity_to_storage<Cow>(nullptr, POS_A));
    ASSERT_TRUE(add_generated_entity_to_storage<Cow>(&storage, POS_A));
    ASSERT_TRUE(add_generated_entity_to_storage<Pig>(&storage, POS_B));
    EXPECT_EQ(storage.count, 2);
    // Both generated creatures have id 0, so the id alone cannot tell them apart; the lookup works
    // because it searches one kind's records at a time.
    const Cow* cow = kind_storage_find<Cow>(&storage, 0);
    const Pig* pig = kind_storage_find<Pig>(&storage, 0);
    ASSERT_TRUE(cow && pig);
    EXPECT_EQ(cow->entity.health, 100);
    EXPECT_EQ(pig->entity.health, 80);
    for (const Entity* e : {&cow->entity, &pig->entity}) {
        EXPECT_EQ(e->id, 0u);
        EXPECT_EQ(e->owner_id, 0u);
        EXPECT_EQ(e->lifecycle_state, ENTITY_STATE::NONE);
        EXPECT_EQ(e->revision, 1u);
    }
    EXPECT_EQ(cow->entity.p, POS_A);
    EXPECT_EQ(pig->entity.entity_type, type_of<Pig>());
    EXPECT_EQ(pig->state, PIG_STATE::IDLE);
    EXPECT_EQ(pig->eatingtimer, 5.0f);
    EXPECT_EQ(pig->wander_think_timer, -1.0f);
    // This storage is local and belongs to no group, so the test resets it itself.
    reset_entity_storage(&storage);
}

// A spawned animal is a copy of its kind's default object, so it takes what the kind's file holds (health
// 0 from the compiled defaults alone); a generated animal starts from the compiled defaults with its kind's
// health, whatever the file says.
TEST_F(EntitySpawn, SpawnedAnimalsFollowTheDefaultObjectFileAndGeneratedOnesIgnoreIt) {
    // The default objects are read once per process: this test reads them afresh from its own game root
    // and gives the process's back afterwards.
    Entity_Cdos process_defaults;
    // The local set starts empty, so the swap parks the process's objects in it and leaves the
    // global set empty. The swap after the loop puts them back.
    std::swap(process_defaults, entity_cdos);
    const std::filesystem::path cdo_folder = root.path() / "data" / "CDO";
    std::filesystem::create_directories(cdo_folder);
    struct Case {
        const char* what;
        const char* cow_file;  // null: no file, the compiled defaults are written
        s32 spawned_health;
        f32 spawned_eatingspeed;
    } cases[] = {
        {"compiled defaults", nullptr, 0, 1.0f},
        {"a file that sets health and speed", "{\"health\": 55, \"eatingspeed\": 2.5}", 55, 2.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, because objects already read in the first case would hide the
        // second case's file.
        entity_cdos = {};
        std::filesystem::remove(cdo_folder / "Cow.cdo");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the spawn below reads it.
        if (c.cow_file) std::ofstream(cdo_folder / "Cow.cdo") << c.cow_file;

        const EntitySpawnResult cow = spawn_entity_by_type(ENTITY_TYPE::COW, 0, POS_A);
        const EntitySpawnResult pig = spawn_entity_by_type(ENTITY_TYPE::PIG, 0, POS_A);
        ASSERT_TRUE(cow.ok && pig.ok);
        const Cow* spawned = reinterpret_cast<const Cow*>(get_entity(cow.id));
        EXPECT_EQ(spawned->entity.health, c.spawned_health);
        EXPECT_EQ(spawned->eatingspeed, c.spawned_eatingspeed);
        // No pig file is supplied in either case: the cow's 55 must not reach another kind.
        EXPECT_EQ(get_entity(pig.id)->health, 0);

        EntityStorage generated;
        ASSERT_TRUE(add_generated_entity_to_storage<Cow>(&generated, POS_A));
        const Cow* wild = kind_storage_find<Cow>(&generated, 0);
        ASSERT_NE(wild, nullptr);
        // In the second case the spawned cow has health 55 and speed 2.5, while this one keeps 100
        // and 1.0.
        EXPECT_EQ(wild->entity.health, 100);
        EXPECT_EQ(wild->eatingspeed, 1.0f);
        reset_entity_storage(&generated);
    }
    std::swap(process_defaults, entity_cdos);
}

TEST(EntityDomainState, ComparesThePublishedMembersOnly) {
    EXPECT_FALSE(entity_domain_state_changed(nullptr, nullptr));
    Entity base{};
    base.entity_type = type_of<Cow>();
    base.id = 3;
    // A creature appearing or vanishing counts as a change; absent on both sides does not.
    EXPECT_TRUE(entity_domain_state_changed(nullptr, &base));
    EXPECT_TRUE(entity_domain_state_changed(&base, nullptr));
    EXPECT_FALSE(entity_domain_state_changed(&base, &base));

    // The tiny velocity and acceleration values, -0.0001 and 1e-30 against zero, require an exact
    // comparison: any tolerance would lose them. The two false rows are changes that alone must
    // not cause a publication.
    struct Case {
        const char* what;
        void (*change)(Entity&);
        bool changed;
    } cases[] = {
        {"kind", [](Entity& e) { e.entity_type = type_of<Pig>(); }, true},
        {"id", [](Entity& e) { e.id = 4; }, true},
        {"owner", [](Entity& e) { e.owner_id = 1; }, true},
        {"position", [](Entity& e) { e.p.y = 0.5f; }, true},
        {"velocity", [](Entity& e) { e.v.x = -0.0001f; }, true},
        {"acceleration", [](Entity& e) { e.a.y = 1e-30f; }, true},
        {"health", [](Entity& e) { e.health = -1; }, true},
        {"lifecycle", [](Entity& e) { e.lifecycle_state = ENTITY_STATE::DESTROYED; }, true},
        {"revision alone", [](Entity& e) { e.revision = 99; }, false},
        {"carried slots alone", [](Entity& e) { e.item_slots.slots.push_back(ItemSlot{}); }, false},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that one member differs at a time and an earlier change
        // cannot mask a missing comparison.
        Entity after = base;
        c.change(after);
        EXPECT_EQ(entity_domain_state_changed(&base, &after), c.changed) << c.what;
    }
}

}  // namespace
