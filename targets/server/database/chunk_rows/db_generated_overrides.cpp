/*
 * Lays stored rows over the blocks that world generation has put into one chunk. Columns are
 * looked up by name and the chunk's blocks are indexed by id before the first row is handled. Each
 * row is then decoded and checked, and either removes the block with its id or patches it in
 * place. No row adds a block, so the chunk must already hold its generated blocks when this runs.
 */
#include "targets/server/database/chunk_rows/db_generated_overrides.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "game/chunk/tilemap.h"
#include "game/block/block_removal.h"
#include "game/object/block_storage.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/rows/db_chunk_reads.h"
#include "targets/server/database/rows/db_row_injection.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_type_registry.h"

#include <nlohmann/json.hpp>

#include <unordered_map>

namespace {

// Indexes into `columns`, not positions in the result: the order must match the name list given to
// db_find_result_columns.
enum Column { ID, BLOCK_TYPE, X, Y, HEALTH, STATE, BUILD_PROGRESS, NEEDED_MATERIALS, DATA, DELETED, COLUMN_COUNT };

// The header serves patching; bucket and slot are what remove_block_from_world_at takes, so a
// removal needs no search.
struct Indexed_Block {
    Block* block = nullptr;
    u32 bucket = 0;
    u32 slot = 0;
};

// The chunk's blocks by id with their places, built once per chunk so that no row scans the storage: for
// each id the block that the kind-ordered scan finds first.
std::unordered_map<block_id, Indexed_Block> index_chunk_blocks(Chunk* chunk) {
    std::unordered_map<block_id, Indexed_Block> index;
    index.reserve(static_cast<std::size_t>(chunk->blocks.count));
    for_each_type(Block_Kinds{}, [&]<class Kind>() {
        const Bucket_Array<Kind>& array = kind_array<Kind>(&chunk->blocks);
        for (u32 b = 0; b < array.buckets.size(); ++b) {
            for (u32 slot = 0; slot < BUCKET_SLOT_COUNT; ++slot) {
                if (!array.buckets[b]->occupied[slot]) continue;
                Block& header = family_base<Block>(*array.buckets[b]->record(slot));
                // try_emplace leaves an entry that is already there, so of two blocks with one id
                // the first find stays; assigning would keep the last.
                index.try_emplace(header.id, Indexed_Block{&header, b, slot});
            }
        }
    });
    return index;
}

}  // namespace

void db_apply_generated_block_overrides_for_chunk(PostgresBackend& backend, chunk_key key, PGresult* prefetched,
                                                  bool run_query) {
    Db_Owned_Result result(prefetched);
    Chunk* chunk = get_chunk(key);
    if (!chunk) return;

    f64 start = 0;
    if (!db_take_chunk_rows<DbTileBoundsParams>(backend, result, run_query, DB_READ_GENERATED_BLOCK_OVERRIDES_SQL, key, "apply", "blocks.generated", start)) return;

    int columns[COLUMN_COUNT];
    if (!db_find_result_columns(result.get(),
                                {"id", "block_type", "x", "y", "health", "state", "build_progress",
                                 "needed_materials", "data", "deleted"},
                                columns, "apply", "blocks.generated"))
        return;

    std::unordered_map<block_id, Indexed_Block> blocks = index_chunk_blocks(chunk);
    // Each row ends in exactly one of these counts, so they add up to `rows`. Two patches, two
    // tombstones (one for a block that is not there) and one unknown kind give patched=2
    // tombstoned=2 skipped=1.
    s64 patched = 0;
    s64 tombstoned = 0;
    s64 skipped = 0;
    const PGresult* cells = result.get();
    const int rows = PQntuples(cells);
    for (int row = 0; row < rows; ++row) {
        DbBlockRowValues values;
        s64 raw_id = 0;
        s64 type_id = 0;
        u8 state = 0;
        // Kept out of `fits`: it only gives the warning an id to print when the unsigned read
        // below fails.
        db_cell_s64(cells, row, columns[ID], raw_id);
        bool fits = db_cell_u64(cells, row, columns[ID], values.id);
        // The read stands left of `&& fits`, so it runs even after an earlier cell has failed.
        // With a bad id, x and y are still decoded and the warning can name the tile.
        fits = db_cell_s64(cells, row, columns[BLOCK_TYPE], type_id) && fits;
        fits = db_cell_s64(cells, row, columns[X], values.pos.x) && fits;
        fits = db_cell_s64(cells, row, columns[Y], values.pos.y) && fits;
        fits = db_cell_s32(cells, row, columns[HEALTH], values.health) && fits;
        fits = db_cell_u8(cells, row, columns[STATE], state) && fits;
        fits = db_cell_f32(cells, row, columns[BUILD_PROGRESS], values.build_progress) && fits;
        if (!fits) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "apply.blocks.generated: block % at % has out-of-range values; skipping.", raw_id, values.pos);
            skipped += 1;
            continue;
        }
        values.state = BLOCK_STATE(state);
        const bool tombstone = db_text_value(cells, row, columns[DELETED]) == "true";
        NeededMaterialsRead needed = block_needed_materials_from_json(db_text_value(cells, row, columns[NEEDED_MATERIALS]));
        values.data = db_text_value(cells, row, columns[DATA]);

        values.block_type = db_block_type_from_id(backend, type_id);
        if (values.block_type == type_of<Empty>()) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "apply.blocks.generated: block % at % has unknown block_type id=% (not in registry); skipping.",
                values.id, values.pos, type_id);
            skipped += 1;
            continue;
        }
        if (!needed.ok) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "apply.blocks.generated: malformed needed_materials JSON for block % at %; using none.", values.id,
                values.pos);
        }
        values.needed_materials = needed.rows;
        // Empty text means no data and is not reported, although accept would refuse it. Malformed
        // text does not end the row, which goes on with its header values.
        if (!values.data.empty() && !nlohmann::json::accept(values.data)) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "apply.blocks.generated: malformed data JSON for block % at %; specialization dropped.", values.id,
                values.pos);
        }

        auto found = blocks.find(values.id);
        if (tombstone) {
            tombstoned += 1;
            if (found == blocks.end()) continue;
            // The removal the tombstone asks for, at the place the index already knows.
            remove_block_from_world_at(chunk, found->second.block->block_type, found->second.bucket,
                                       found->second.slot);
            // The entry points to a block that has just been removed. With it gone, a second
            // tombstone for the id stops at the check above, and a later override is skipped.
            blocks.erase(found);
            continue;
        }
        // Generated blocks have no owner: the override row carries none.
        values.owner_id = 0;
        // An id missing from the index and a refusal by db_apply_block_row_to end in the same
        // warning; the index is tested first because `found->second` exists only for a hit.
        if (found != blocks.end() && db_apply_block_row_to(found->second.block, values)) {
            patched += 1;
            log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "apply.blocks.generated patched id=% type=% pos=% health=% state=%",
                values.id, type_struct_name(values.block_type), values.pos, values.health, state);
        } else {
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "apply.blocks.generated: override for % block id=% at % did not match current worldgen; skipping.",
                type_struct_name(values.block_type), values.id, values.pos);
            skipped += 1;
        }
    }
    result.reset();
    db_log_finish("apply", "blocks.generated", start, rows,
                  sprint("chunk=% patched=% tombstoned=% skipped=%", key, patched, tombstoned, skipped));
}
