/*
 * Turns one chunk's stored rows into blocks standing in that chunk. Each row is decoded, its kind
 * resolved and its JSON checked before the tile is asked for, so a refused row takes no place.
 * Rows are handled in result order against the chunk as earlier rows left it, and a row whose tile
 * is taken only produces a warning naming what stands there. Blocks that went in and are not
 * destroyed are marked as saved.
 */
#include "targets/server/database/chunk_rows/db_stored_blocks.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "game/block/workshop_json_apply.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/tilemap.h"
#include "game/object/block_storage.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/rows/db_chunk_reads.h"
#include "targets/server/database/rows/db_row_injection.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"

#include <nlohmann/json.hpp>

namespace {

// Slots of `columns`, in the same order as the names passed to db_find_result_columns; a new
// column has to go into both at the same place.
enum Column { ID, BLOCK_TYPE, OWNER_ID, X, Y, HEALTH, STATE, BUILD_PROGRESS, NEEDED_MATERIALS, DATA, COLUMN_COUNT };

// The block standing on a taken tile, for the overlap warning. A tile held by the reservation marker has no
// block with an id on it: it is named as id 0 of kind "reserved".
struct Standing_Block {
    s64 id = 0;
    std::string_view kind = "reserved";
};

// The marker is tested before the storage is searched. A tile that is not reserved but has no
// block stored at this position gives id 0 and "none", so the warning can tell the two cases
// apart.
Standing_Block standing_block(const Chunk* chunk, world_tile tile) {
    if (get_block_occupant_id(chunk, tile) == BLOCK_OCCUPANT_RESERVED) return {};
    const Block* block = find_block_in_storage_by_pos(&chunk->blocks, tile);
    if (!block) return {0, "none"};
    return {static_cast<s64>(block->id), type_struct_name(block->block_type)};
}

}  // namespace

void db_read_blocks_for_chunk(PostgresBackend& backend, chunk_key key, PGresult* prefetched, bool run_query) {
    Db_Owned_Result result(prefetched);
    Chunk* chunk = get_chunk(key);
    if (!chunk) return;

    f64 start = 0;
    if (!db_take_chunk_rows<DbTileBoundsParams>(backend, result, run_query, DB_READ_BLOCKS_FOR_CHUNK_SQL, key, "read", "blocks", start)) return;

    int columns[COLUMN_COUNT];
    if (!db_find_result_columns(result.get(),
                                {"id", "block_type", "owner_id", "x", "y", "health", "state", "build_progress",
                                 "needed_materials", "data"},
                                columns, "read", "blocks"))
        return;

    const int rows = PQntuples(result.get());
    for (int row = 0; row < rows; ++row) {
        const PGresult* cells = result.get();
        s64 raw_id = 0;
        db_cell_s64(cells, row, columns[ID], raw_id);
        DbBlockRowValues values;
        s64 type_id = 0;
        u8 state = 0;
        // A failed id or kind stops this chain early, but x and y are read in any case, because
        // the warning needs the position. The cells after them are read only while everything has
        // fitted.
        bool fits = db_cell_u64(cells, row, columns[ID], values.id) &&
                    db_cell_s64(cells, row, columns[BLOCK_TYPE], type_id) &&
                    db_cell_u64(cells, row, columns[OWNER_ID], values.owner_id);
        fits = db_cell_s64(cells, row, columns[X], values.pos.x) && fits;
        fits = db_cell_s64(cells, row, columns[Y], values.pos.y) && fits;
        fits = fits && db_cell_s32(cells, row, columns[HEALTH], values.health) &&
               db_cell_u8(cells, row, columns[STATE], state) &&
               db_cell_f32(cells, row, columns[BUILD_PROGRESS], values.build_progress);
        if (!fits) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.blocks: block % at % has out-of-range values; skipping.", raw_id,
                values.pos);
            continue;
        }
        values.state = BLOCK_STATE(state);
        NeededMaterialsRead needed = block_needed_materials_from_json(db_text_value(cells, row, columns[NEEDED_MATERIALS]));
        values.data = db_text_value(cells, row, columns[DATA]);

        values.block_type = db_block_type_from_id(backend, type_id);
        if (values.block_type == type_of<Empty>()) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "read.blocks: block % at % has unknown block_type id=% (not in registry); skipping.", values.id,
                values.pos, type_id);
            continue;
        }
        // A workshop of a type this server does not know is no workshop it can run, and loaded as none it
        // would be written back so and lose what the row says: the row is left as it is.
        if (values.block_type == type_of<Workshop>() && workshop_text_names_unlisted_value(values.data)) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "read.blocks: workshop % at % names a type or state this server does not know; skipping.", values.id, values.pos);
            continue;
        }
        if (!needed.ok) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.blocks: malformed needed_materials JSON for block % at %; using none.",
                values.id, values.pos);
        }
        values.needed_materials = needed.rows;
        // Does not refuse the row: the block still asks for its tile, with `values.data` passed on
        // as read.
        if (!values.data.empty() && !nlohmann::json::accept(values.data)) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "read.blocks: malformed data JSON for block % at %; specialization dropped.", values.id, values.pos);
        }

        // Asked anew for each row. If ids 7 and 9 are both stored at tile (3, 4) and 7 has gone
        // in, 9 finds the tile taken and is logged as overlapping 7.
        if (can_place_block(chunk, values.pos)) {
            db_inject_block(chunk, values);
            // The tile's cell names the block exactly when it went in; a loaded block matches its row, so it
            // is saved and not written back.
            bool loaded = values.id != 0 && get_block_occupant_id(chunk, values.pos) == values.id;
            // `state` holds flags, so the DESTROYED bit is tested by mask, whatever other bits are
            // set. A destroyed block is injected all the same, only not marked as saved.
            bool destroyed = (state & static_cast<u8>(BLOCK_STATE::DESTROYED)) != 0;
            if (loaded && !destroyed) block_persistence_mark_saved_id(values.id);
        } else {
            Standing_Block standing = standing_block(chunk, values.pos);
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.blocks: block % type=% at % overlaps existing block % type=%; skipping.",
                values.id, type_struct_name(values.block_type), values.pos, standing.id, standing.kind);
        }
    }
    // `rows` is what the statement returned, skipped rows included, not the number of blocks
    // loaded.
    db_log_finish("read", "blocks", start, rows, "");
}
