// Creatures found by id through the group index and the group's storage.

#include "tests/game/entity_test_world.h"

#include <vector>

namespace {

struct EntityLookup : Entity_Test_World {};

TEST_F(EntityLookup, RawPlainAndFobbleLookupsOfEachCase) {
    Entity* cow = &store<Cow>(group_a, 1)->entity;
    Entity* fobble = &store<Fobble>(group_a, 2)->entity;
    Entity* dead_fobble = &store<Fobble>(group_b, 3, true)->entity;
    Entity* dead_pig = &store<Pig>(group_b, 4, true)->entity;
    // Indexed in a group that is not active, and indexed where the storage no longer holds it.
    register_entity_in_group(5, &world_tilemap.chunk_groups[7]);
    store<Cow>(group_a, 6);
    ASSERT_TRUE(remove_entity_from_storage(&group_a->entities, 6));

    struct Case {
        entity_id id;
        Entity* raw;
        Entity* live;
        Entity* fobble;
        Entity* live_fobble;
        const char* what;
    } cases[] = {
        {1, cow, cow, nullptr, nullptr, "a live cow is no fobble"},
        {2, fobble, fobble, fobble, fobble, "a live fobble"},
        {3, dead_fobble, nullptr, dead_fobble, nullptr, "a DESTROYED fobble: raw forms only"},
        {4, dead_pig, nullptr, nullptr, nullptr, "a DESTROYED pig"},
        {5, nullptr, nullptr, nullptr, nullptr, "indexed in an inactive group"},
        {6, nullptr, nullptr, nullptr, nullptr, "indexed but gone from the storage"},
        {7, nullptr, nullptr, nullptr, nullptr, "never indexed"},
        {0, nullptr, nullptr, nullptr, nullptr, "id 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(get_entity_raw(c.id), c.raw);
        EXPECT_EQ(get_entity(c.id), c.live);
        EXPECT_EQ(reinterpret_cast<Entity*>(get_fobble_raw(c.id)), c.fobble);
        EXPECT_EQ(reinterpret_cast<Entity*>(get_fobble(c.id)), c.live_fobble);
    }
}

TEST_F(EntityLookup, TheIndexNamesTheGroupThatIsSearched) {
    store<Cow>(group_a, 8);
    Entity* in_b = &store<Pig>(group_b, 8)->entity;
    // The last registration wins: group b's pig, although group a also stores a creature with that id.
    EXPECT_EQ(get_entity_raw(8), in_b);
    register_entity_in_group(8, group_a);
    EXPECT_EQ(get_entity_raw(8)->entity_type, type_of<Cow>());
}

// The storage's id index answers what a scan in kind order would, through adds into reused slots, removals
// of the indexed creature and ids changed in place.
TEST(EntityStorageIndex, FollowsTheScanThroughRepeatsRemovalsAndReindexing) {
    EntityStorage storage;
    auto add = [&]<class Kind>(Kind creature, entity_id id) {
        creature.entity.id = id;
        entity_storage_add(&storage, creature);
    };
    auto scan = [&](entity_id id) { return kind_storage_find(static_cast<Kind_Storage<Entity, Entity_Kinds>*>(&storage), id); };
    auto agrees = [&](const std::vector<entity_id>& ids) {
        for (entity_id id : ids) EXPECT_EQ(entity_storage_find(&storage, id), scan(id)) << "id " << id;
    };

    add(Pig{}, 9);
    add(Fobble{}, 9);
    add(Cow{}, 1);
    add(Cow{}, 2);
    agrees({1, 2, 9});
    EXPECT_EQ(entity_storage_find(&storage, 9)->entity_type, type_of<Fobble>());

    // Cow 1's slot is freed and reused by a cow with the repeated id: it now comes before the fobble.
    ASSERT_TRUE(remove_entity_from_storage(&storage, 1));
    add(Cow{}, 9);
    agrees({1, 2, 9});
    EXPECT_EQ(entity_storage_find(&storage, 9)->entity_type, type_of<Cow>());
    ASSERT_TRUE(remove_entity_from_storage(&storage, 9));
    EXPECT_EQ(entity_storage_find(&storage, 9)->entity_type, type_of<Fobble>());
    ASSERT_TRUE(remove_entity_from_storage(&storage, 9));
    EXPECT_EQ(entity_storage_find(&storage, 9)->entity_type, type_of<Pig>());
    ASSERT_TRUE(remove_entity_from_storage(&storage, 9));
    EXPECT_EQ(entity_storage_find(&storage, 9), nullptr);

    // Ids changed in place are found once the storage is reindexed.
    entity_storage_find(&storage, 2)->id = 40;
    reindex_entity_storage(&storage);
    agrees({2, 40});
    EXPECT_NE(entity_storage_find(&storage, 40), nullptr);

    reset_entity_storage(&storage);
    EXPECT_EQ(entity_storage_find(&storage, 40), nullptr);
    EXPECT_TRUE(storage.by_id.empty());
}

}  // namespace
