// Creatures found by id through the group index and the group's storage.

#include "game/simulation/authoritative_host.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "tests/game/entity_test_world.h"

#include <map>
#include <set>
#include <utility>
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

// Every stored creature's handle leads to what the lookup by id answers, and a handle kept from an id that
// has left leads nowhere for that id, whoever took its slot since.
struct Handle_Check {
    EntityStorage* storage;
    std::set<std::pair<u32, entity_id>> stale;  // handles seen with ids no longer stored

    void expect_agreement() const {
        std::map<entity_id, u32> handle_of_id;
        std::set<u32> handles;
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(storage), [&](const Kind& creature) {
                const Entity& entity = creature.entity;
                EXPECT_NE(entity.storage_handle, 0u) << "id " << entity.id;
                EXPECT_EQ(entity_storage_find_by_handle(storage, entity.storage_handle, entity.id),
                          entity_storage_find(storage, entity.id))
                    << "id " << entity.id;
                auto [known, fresh] = handle_of_id.try_emplace(entity.id, entity.storage_handle);
                // Every record of one id shares its handle, and no two ids share one.
                EXPECT_EQ(known->second, entity.storage_handle) << "id " << entity.id;
                if (fresh) {
                    EXPECT_TRUE(handles.insert(entity.storage_handle).second) << "id " << entity.id;
                }
            });
        });
        for (const auto& [handle, id] : stale) {
            if (handle_of_id.contains(id)) continue;  // the id came back since
            EXPECT_EQ(entity_storage_find_by_handle(storage, handle, id), nullptr) << "stale handle " << handle << " of id " << id;
        }
        // Freed handles are given again before the slots grow.
        EXPECT_LE(storage->handle_slots.size(), handle_of_id.size() + storage->free_handles.size());
        EXPECT_EQ(storage->handle_slots.size() - storage->free_handles.size(), handle_of_id.size());
    }

    // Remembers the handle of every record with the id before it goes.
    void before_removal(entity_id id) {
        if (const Entity_Id_Entry* entry = entity_storage_id_entry(storage, id)) stale.insert({entry->handle, id});
    }
};

TEST(EntityStorageHandle, LeadsWhereTheIdLookupDoesThroughAddsRemovalsReuseAndReindexing) {
    enum Op { COW, FOBBLE, PIG, REMOVE, RENAME };
    struct Step {
        Op op;
        entity_id id;
        entity_id to = 0;  // RENAME: the new id, then a reindex
        const char* what;
    } steps[] = {
        {COW, 1, 0, "a first id takes the first handle"},
        {PIG, 2, 0, "a second id takes another"},
        {FOBBLE, 2, 0, "a repeated id in an earlier kind shares the handle and becomes the first record"},
        {REMOVE, 2, 0, "the first record of a repeated id goes; the handle stays with the one left"},
        {REMOVE, 2, 0, "the last record goes; the handle is freed"},
        {PIG, 3, 0, "a new id takes the freed handle; the old id does not resolve through it"},
        {COW, 2, 0, "the old id comes back under another handle"},
        {REMOVE, 1, 0, "a removal in a reused bucket slot"},
        {FOBBLE, 4, 0, "the record reuses the freed bucket slot"},
        {REMOVE, 7, 0, "removing an id never stored changes nothing"},
        {RENAME, 3, 30, "an id changed in place is given its handle by the reindex"},
        {COW, 0, 0, "id 0 is stored and handled like any other"},
        {REMOVE, 0, 0, "and leaves like any other"},
    };
    EntityStorage storage;
    Handle_Check check{&storage, {}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        switch (step.op) {
            case COW: {
                Cow cow{};
                cow.entity.id = step.id;
                entity_storage_add(&storage, cow);
                break;
            }
            case FOBBLE: {
                Fobble fobble{};
                fobble.entity.id = step.id;
                entity_storage_add(&storage, fobble);
                break;
            }
            case PIG: {
                Pig pig{};
                pig.entity.id = step.id;
                entity_storage_add(&storage, pig);
                break;
            }
            case REMOVE: {
                const Entity_Id_Entry* entry = entity_storage_id_entry(&storage, step.id);
                const bool last = entry && entry->count == 1;
                if (last) check.before_removal(step.id);
                EXPECT_EQ(remove_entity_from_storage(&storage, step.id), entry != nullptr);
                break;
            }
            case RENAME: {
                check.before_removal(step.id);
                entity_storage_find(&storage, step.id)->id = step.to;
                reindex_entity_storage(&storage);
                break;
            }
        }
        check.expect_agreement();
    }
    EXPECT_EQ(entity_storage_find_by_handle(&storage, 0, 0), nullptr) << "handle 0 is none";
    EXPECT_EQ(entity_storage_find_by_handle(&storage, 1000, 2), nullptr) << "a handle past the slots";

    reset_entity_storage(&storage);
    EXPECT_TRUE(storage.handle_slots.empty());
    EXPECT_EQ(entity_storage_find_by_handle(&storage, 1, 2), nullptr);
}

// Thousands of creatures coming and going: the handles stay as many as the ids, every one leads to its
// creature and none of a departed id leads anywhere.
TEST(EntityStorageHandle, StaysRightWhileManyCreaturesComeAndGo) {
    EntityStorage storage;
    Handle_Check check{&storage, {}};
    entity_id next = 1;
    std::vector<entity_id> stored;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 3000; ++i) {
            Cow cow{};
            cow.entity.id = next;
            entity_storage_add(&storage, cow);
            stored.push_back(next++);
        }
        std::vector<entity_id> kept;
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if ((i + static_cast<std::size_t>(round)) % 3 == 0) {
                check.before_removal(stored[i]);
                ASSERT_TRUE(remove_entity_from_storage(&storage, stored[i]));
            } else {
                kept.push_back(stored[i]);
            }
        }
        stored = kept;
        check.expect_agreement();
    }
    EXPECT_EQ(storage.handle_slots.size() - storage.free_handles.size(), stored.size());
}

TEST_F(EntityLookup, APlaceLeadsToItsCreatureAndAStaleOneFallsBackToTheId) {
    Cow* cow = store<Cow>(group_a, 1);
    Pig* pig = store<Pig>(group_b, 2);
    const u32 cow_place = entity_place(group_a->id, cow->entity);
    const u32 pig_place = entity_place(group_b->id, pig->entity);
    ASSERT_NE(cow_place, 0u);
    ASSERT_NE(pig_place, 0u);
    // The pig's handle read as one of group a's.
    const u32 crossed = entity_place(group_a->id, pig->entity);

    struct Case {
        entity_id id;
        u32 place;
        Entity* direct;
        Entity* found;
        const char* what;
    } cases[] = {
        {1, cow_place, &cow->entity, &cow->entity, "its own place"},
        {2, pig_place, &pig->entity, &pig->entity, "in the other group"},
        {1, 0, nullptr, &cow->entity, "no place: by id"},
        {2, crossed, nullptr, &pig->entity, "a handle of another storage, naming another id there: by id"},
        {1, pig_place, nullptr, &cow->entity, "another creature's place: by id"},
        {9, cow_place, nullptr, nullptr, "an id nowhere stored"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Asking ahead for what the look-up reads changes none of its answers.
        prefetch_entity_slot_at_place(c.place);
        prefetch_entity_at_place(c.place);
        EXPECT_EQ(find_entity_at_place(c.id, c.place), c.direct);
        EXPECT_EQ(get_entity_raw_at(c.id, c.place), c.found);
        EXPECT_EQ(get_entity_raw_at(c.id, c.place), get_entity_raw(c.id));
    }

    struct Unplaced {
        chunk_group_id group;
        u32 handle;
    } unplaced[] = {{0, 1}, {CHUNK_GROUP_COUNT + 1, 1}, {group_a->id, 0}, {group_a->id, u32(1) << 28}};
    for (const Unplaced& u : unplaced) {
        Entity entity{};
        entity.storage_handle = u.handle;
        EXPECT_EQ(entity_place(u.group, entity), 0u) << "group " << u.group << " handle " << u.handle;
    }

    // Places no recorder makes lead nowhere, and asking ahead for them reads nothing outside the storages
    // (the sanitizer builds check the reads).
    const u32 handle_bits = 28;
    for (const u32 raw : {(u32(group_a->id) << handle_bits) | 999u, (u32(CHUNK_GROUP_COUNT + 1) << handle_bits) | 1u,
                          (u32(15) << handle_bits) | 1u, 5u}) {
        prefetch_entity_slot_at_place(raw);
        prefetch_entity_at_place(raw);
        EXPECT_EQ(find_entity_at_place(1, raw), nullptr) << "place " << raw;
    }

    // A place in a group that is not active leads nowhere.
    const ChunkGroup& inactive = world_tilemap.chunk_groups[7];
    ASSERT_EQ(find_active_chunk_group(inactive.id), nullptr);
    EXPECT_EQ(find_entity_at_place(2, entity_place(inactive.id, pig->entity)), nullptr);

    // The cow moves to group b as migration moves it: its old place no longer leads to it, and the id finds
    // it in its new storage, where it has a handle of its own.
    ASSERT_TRUE(entity_storage_remove_at<Cow>(&group_a->entities, 0, 0));
    Cow* moved = entity_storage_add_moved(&group_b->entities, cow);
    register_entity_in_group(1, group_b);
    EXPECT_EQ(find_entity_at_place(1, cow_place), nullptr);
    EXPECT_EQ(get_entity_raw_at(1, cow_place), &moved->entity);
    EXPECT_EQ(find_entity_at_place(1, entity_place(group_b->id, moved->entity)), &moved->entity);
    // Another creature takes the freed handle in group a; the stale place of the cow does not lead to it.
    Pig* newcomer = store<Pig>(group_a, 3);
    EXPECT_EQ(entity_place(group_a->id, newcomer->entity), cow_place);
    EXPECT_EQ(find_entity_at_place(1, cow_place), nullptr);
    EXPECT_EQ(get_entity_raw_at(3, cow_place), &newcomer->entity);
}

// A recorded change of a creature carries its place, and the consumers' lookup through it finds the record
// the change was made to; a creature outside every group records no place.
TEST_F(EntityLookup, ARecordedChangeCarriesThePlaceOfItsCreature) {
    Cow* cow = store<Cow>(group_a, 1);
    ASSERT_TRUE(record_entity_committed_change(&cow->entity, CommittedWorldOperation::UPDATE));
    ASSERT_EQ(group_a->committed_changes.changes.size(), 1u);
    const CommittedWorldChange change = group_a->committed_changes.changes[0];
    EXPECT_EQ(change.place, entity_place(group_a->id, cow->entity));
    EXPECT_EQ(find_entity_at_place(change.id, change.place), &cow->entity);

    // A later change of the same creature merges into the entry and keeps a place that leads to it.
    ASSERT_TRUE(record_entity_committed_change(&cow->entity, CommittedWorldOperation::UPDATE));
    ASSERT_EQ(group_a->committed_changes.changes.size(), 1u);
    EXPECT_EQ(find_entity_at_place(1, group_a->committed_changes.changes[0].place), &cow->entity);

    Cow loose{};
    loose.entity.id = 50;
    ASSERT_TRUE(record_entity_committed_change(&loose.entity, CommittedWorldOperation::UPDATE));
    const std::vector<CommittedWorldChange>& host = authoritative_host.committed_changes.changes;
    ASSERT_FALSE(host.empty());
    EXPECT_EQ(host.back().id, 50u);
    EXPECT_EQ(host.back().place, 0u);
}

}  // namespace
