// The `entities` rows against a real database: the upsert, the delete and the tombstone of a generated
// creature with its revival, what pipeline mode defers and what it sends at once, and the chunk read with
// its half-open world bounds, its skipped rows and the result it is handed.

#include "game/entity/entity_lookups.h"
#include "game/object/records.h"
#include "game/object/specialization_json.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "tests/server/database/chunk_rows/chunk_rows_db_fixture.h"
#include "tests/support/log_capture.h"

#include <string>

namespace {

constexpr entity_id GENERATED_COW = GENERATED_ID_BIT | 1234;

class Entity_Rows : public Chunk_Rows_Test {
protected:
    std::string row(entity_id id) {
        return database().query_value(
            "SELECT concat_ws('|', t.name, e.owner_id, e.x, e.y, e.health, e.data->>'eatingtimer', e.deleted) FROM entities e "
            "JOIN entity_types t ON t.id = e.entity_type WHERE e.id = " + std::to_string(static_cast<s64>(id)));
    }
    std::string count() { return database().query_value("SELECT count(*) FROM entities"); }

    static Cow cow_at(entity_id id, world_pos p, player_id owner = 0) {
        Cow cow;
        cow.entity.id = id;
        cow.entity.owner_id = owner;
        cow.entity.p = p;
        cow.entity.health = 80;
        cow.eatingtimer = 2.5f;
        return cow;
    }
    void write(Cow cow) { ASSERT_TRUE(db_upsert_entity(backend(), &cow.entity).ok); }
};

TEST_F(Entity_Rows, UpsertDeleteTombstoneAndRevive) {
    Cow owned = cow_at(40, world_pos(-0.5f, 1e-3f), 5);
    DbWriteResult written = db_upsert_entity(backend(), &owned.entity);
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_FALSE(written.deferred);
    EXPECT_EQ("Cow|5|-0.5|0.001|80|2.5|f", row(40));

    Cow wild = cow_at(GENERATED_COW, world_pos(3, 4));
    write(wild);
    ASSERT_TRUE(db_delete_entity(backend(), 40).ok);
    ASSERT_TRUE(db_delete_entity(backend(), GENERATED_COW).ok);
    EXPECT_EQ("1", count());
    EXPECT_EQ("t", database().query_value("SELECT deleted FROM entities WHERE id = " +
                                          std::to_string(static_cast<s64>(GENERATED_COW))));
    // Any upsert brings a tombstoned creature back.
    wild.entity.health = 7;
    write(wild);
    EXPECT_EQ("Cow|0|3|4|7|2.5|f", row(GENERATED_COW));

    // A kind the registry lacks is refused with nothing sent.
    Cow unknown = cow_at(41, world_pos(0, 0));
    unknown.entity.entity_type = type_of<Wall>();
    Log_Capture log;
    DbWriteResult refused = db_upsert_entity(backend(), &unknown.entity);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "upsert.entities: unknown entity_type Wall (not seeded)");
    EXPECT_TRUE(log.contains("[Error] [Database] upsert.entities: unknown entity_type Wall (not seeded)"));
    EXPECT_EQ("1", count());
}

TEST_F(Entity_Rows, PipelineModeDefersUpsertsButSendsDeletesAtOnce) {
    write(cow_at(50, world_pos(1, 1)));
    write(cow_at(GENERATED_COW, world_pos(2, 2)));
    ASSERT_TRUE(db_async_start(backend()));

    Cow changed = cow_at(50, world_pos(9, 9));
    DbWriteResult deferred = db_upsert_entity(backend(), &changed.entity);
    EXPECT_TRUE(deferred.ok);
    EXPECT_TRUE(deferred.deferred);
    EXPECT_TRUE(deferred.error.empty());
    EXPECT_TRUE(entity_persistence_is_dirty(&changed.entity));
    EXPECT_EQ(backend().dirty_entity_ids, std::vector<u64>{50});
    EXPECT_EQ(db_async_awaited_count(backend()), 0);

    // Deletes go on the open batch without a frame flush.
    ASSERT_TRUE(db_delete_entity(backend(), 50).ok);
    ASSERT_TRUE(db_delete_entity(backend(), GENERATED_COW).ok);
    EXPECT_EQ(db_async_awaited_count(backend()), 2);
    ASSERT_TRUE(db_async_sync_frame(backend()));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ("", database().query_value("SELECT id FROM entities WHERE id = 50"));
    EXPECT_EQ("t", database().query_value("SELECT deleted FROM entities WHERE id = " +
                                          std::to_string(static_cast<s64>(GENERATED_COW))));

    // Inside a frame flush the upsert is queued.
    backend().frame_flush_active = true;
    Cow revived = cow_at(GENERATED_COW, world_pos(6, 6));
    DbWriteResult queued = db_upsert_entity(backend(), &revived.entity);
    backend().frame_flush_active = false;
    EXPECT_TRUE(queued.ok);
    ASSERT_TRUE(db_async_sync_frame(backend()));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ("f", database().query_value("SELECT deleted FROM entities WHERE id = " +
                                          std::to_string(static_cast<s64>(GENERATED_COW))));
}

TEST_F(Entity_Rows, AChunkReadsItsHalfOpenAreaIntoItsGroup) {
    Chunk* chunk = hydrating_chunk(chunk_key(-1, -1));
    const struct {
        entity_id id;
        world_pos p;
        bool in_chunk;
    } creatures[] = {
        {60, {-0.5f, -0.5f}, true},   {61, {-1024.0f, -1024.0f}, true}, {62, {0.0f, -3.0f}, false},
        {63, {-3.0f, 0.0f}, false},   {64, {-1024.5f, -3.0f}, false},   {65, {-3.0f, -1025.0f}, false},
    };
    for (const auto& c : creatures) write(cow_at(c.id, c.p, 5));
    Cow tombstoned = cow_at(GENERATED_COW, world_pos(-5, -5));
    write(tombstoned);
    ASSERT_TRUE(db_delete_entity(backend(), GENERATED_COW).ok);

    db_read_entities_for_chunk(backend(), chunk->key, nullptr, true);
    for (const auto& c : creatures) {
        Entity* entity = get_entity(c.id);
        EXPECT_EQ(entity != nullptr, c.in_chunk) << c.id;
        if (!entity) continue;
        EXPECT_EQ(entity->p, c.p);
        EXPECT_EQ(entity->owner_id, 5u);
        EXPECT_EQ(reinterpret_cast<Cow*>(entity)->eatingtimer, 2.5f);
    }
    EXPECT_EQ(get_entity_raw(GENERATED_COW), nullptr);
    EXPECT_EQ(chunk->group->entities.count, 2);
}

TEST_F(Entity_Rows, UnusableRowsAreSkippedWithTheirWarningsAndTheRestAreRead) {
    Chunk* chunk = hydrating_chunk(chunk_key(0, 0));
    const std::string unknown = unknown_kind_id("entity_types");
    const std::string cow = registry_id("entity_types", "Cow");
    ASSERT_EQ("", database().exec("INSERT INTO entities (id, entity_type, owner_id, x, y, health, data) VALUES "
                                  "(70, " + unknown + ", 0, 1, 1, 5, NULL), "
                                  "(71, " + cow + ", 0, 2, 2, 4294967296, NULL), "
                                  "(-72, " + cow + ", 0, 3, 3, 5, NULL), "
                                  "(73, " + cow + ", 0, 4, 4, 5, NULL)"));
    Log_Capture log;
    db_read_entities_for_chunk(backend(), chunk->key, nullptr, true);
    EXPECT_TRUE(log.contains("[Warning] [Database] read.entities: entity 70 has unknown entity_type id=" + unknown +
                             " (not in registry); skipping."))
        << log.text();
    EXPECT_TRUE(log.contains("[Warning] [Database] read.entities: entity 71 at (2, 2) has out-of-range values; skipping."))
        << log.text();
    EXPECT_TRUE(log.contains("[Warning] [Database] read.entities: entity -72 at (3, 3) has out-of-range values; skipping."))
        << log.text();
    EXPECT_EQ(chunk->group->entities.count, 1);
    Entity* read = get_entity(73);
    ASSERT_NE(read, nullptr);
    // A NULL text gives the kind's initial values.
    EXPECT_EQ(reinterpret_cast<Cow*>(read)->eatingtimer, 5.0f);
    EXPECT_TRUE(entity_persistence_is_saved(read));
}

TEST_F(Entity_Rows, AHandedInResultIsTheOnlySourceAndTheIdTestReadsItsIdColumn) {
    Chunk* chunk = hydrating_chunk(chunk_key(0, 0));
    write(cow_at(80, world_pos(10, 10)));
    PGresult* prefetched =
        db_exec_chunk_statement(backend(), DB_READ_ENTITIES_FOR_CHUNK_SQL, DbWorldBoundsParams(chunk->key));
    ASSERT_EQ(PQresultStatus(prefetched), PGRES_TUPLES_OK);
    EXPECT_TRUE(db_entity_result_contains_id(prefetched, 80));
    EXPECT_FALSE(db_entity_result_contains_id(prefetched, 81));
    EXPECT_FALSE(db_entity_result_contains_id(prefetched, 0));
    EXPECT_FALSE(db_entity_result_contains_id(nullptr, 80));
    write(cow_at(81, world_pos(11, 10)));

    db_read_entities_for_chunk(backend(), chunk->key, prefetched, true);
    EXPECT_NE(get_entity(80), nullptr);
    EXPECT_EQ(get_entity(81), nullptr);
    Log_Capture log;
    db_read_entities_for_chunk(backend(), chunk->key, nullptr, false);
    EXPECT_EQ(get_entity(81), nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.text();

    PGresult* without_id = PQexecParams(backend().conn, "SELECT x FROM entities", 0, nullptr, nullptr, nullptr,
                                        nullptr, 1);
    EXPECT_FALSE(db_entity_result_contains_id(without_id, 80));
    PQclear(without_id);
}

}  // namespace
