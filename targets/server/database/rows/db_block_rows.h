#pragma once

// The rows of the `blocks` table: ordinary rows of owned blocks, override rows of changed generated blocks
// and tombstones of destroyed ones, all written by one statement; the construction rows' JSON column.
// Main thread, main connection.

#include "game/object/records/block.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <array>
#include <string>
#include <string_view>

// One construction row as the `needed_materials` column holds it.
struct NeededMaterialRow {
    std::string material{};  // the item kind's struct name
    s32 amount = 0;
};
REFLECT(NeededMaterialRow, MEMBER(material), MEMBER(amount));

// The thirteen parameters of one row, built in place: the pointers refer to the record's own buffers, so
// it is neither copied nor moved.
struct DbBlockRow {
    std::string needed_materials;
    std::string data;
    std::string build_progress;
    DbInt8 id, block_type, owner_id, x, y, health, state, generator_version;
    Oid types[13];
    const char* values[13];
    int lengths[13];
    int formats[13];

    DbBlockRow() = default;
    DbBlockRow(const DbBlockRow&) = delete;
    DbBlockRow& operator=(const DbBlockRow&) = delete;
};
void db_build_block_row(DbBlockRow& row, s64 block_type_id, const Block* block, bool generated, bool deleted);

// The one upsert behind the three row kinds. While the pipeline runs outside a frame flush it only marks
// the block dirty (and an ordinary or override row sends nothing); a tombstone is sent at once even then,
// since the flush skips destroyed blocks and would never write it.
DbWriteResult db_upsert_block_row(PostgresBackend& backend, Block* block, bool generated, bool deleted);
DbWriteResult db_upsert_block(PostgresBackend& backend, Block* block);
// For generated ids (bit 62) only; any other id is refused with a verbose line and a deferred success.
DbWriteResult db_upsert_generated_block_override(PostgresBackend& backend, Block* block);
DbWriteResult db_tombstone_generated_block(PostgresBackend& backend, Block* block);
// Sent at once: queued on the pipeline when it runs, else run and checked.
DbWriteResult db_delete_block(PostgresBackend& backend, block_id id);
// The tombstone of a generated block that left memory before its destroy was stored: its row, which the
// block's saved state says exists, is flagged deleted by id. Never a DELETE: the chunk's next generation
// makes the block again, and only the flagged row keeps it destroyed. Sent at once, like the delete.
DbWriteResult db_tombstone_block_by_id(PostgresBackend& backend, block_id id);

// The rows with an amount and a named material, in row order, as a tab-indented JSON array.
std::string block_needed_materials_to_json(const Block* block);

struct NeededMaterialsRead {
    std::array<NeededMaterial, BLOCK_NEEDED_MATERIAL_ROWS> rows{};
    bool ok = false;
};
// "" gives eight empty rows and success; text that is not such an array gives eight empty rows and
// failure; a material name that names no item kind gives `Empty`; rows past the eighth are dropped.
NeededMaterialsRead block_needed_materials_from_json(std::string_view text);

inline constexpr std::string_view DB_UPSERT_BLOCK_SQL =
    "INSERT INTO blocks(id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, data, "
    "generated, deleted, generator_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) ON "
    "CONFLICT (id) DO UPDATE SET block_type = EXCLUDED.block_type, owner_id = EXCLUDED.owner_id, x = "
    "EXCLUDED.x, y = EXCLUDED.y, health = EXCLUDED.health, state = EXCLUDED.state, build_progress = "
    "EXCLUDED.build_progress, needed_materials = EXCLUDED.needed_materials, data = EXCLUDED.data, generated = "
    "EXCLUDED.generated, deleted = EXCLUDED.deleted, generator_version = EXCLUDED.generator_version";
