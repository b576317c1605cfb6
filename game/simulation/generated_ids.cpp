/*
 * Settles the ids of blocks and creatures that come out of generation. An unowned object gets a
 * hash of its kind and tile; an owned one goes by its stored id or the counter. The two bulk
 * functions apply that rule to a whole entity storage or chunk, pass over destroyed records, and
 * update the lookups only once the ids are set, because those lookups are keyed by id.
 */
#include "game/simulation/generated_ids.h"

#include "engine/math/fnv1a.h"
#include "engine/metrics.h"
#include "engine/platform/clock.h"
#include "game/block/block_spawn.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_spawn.h"
#include "game/world_runtime/world_runtime_binding.h"

namespace {

// The order and width of the five words are part of the id: changing either changes the generated
// ids, and stored rows no longer match. A negative coordinate keeps its two's complement bits, so
// tile x -1 is hashed as a word of all ones.
u64 make_generated_id(u8 kind_code, world_tile tile) {
    u64 hash = FNV1A64_OFFSET_BASIS;
    hash = fnv1a64_word(hash, GENERATED_ID_VERSION);
    hash = fnv1a64_word(hash, static_cast<u64>(world_seed()));
    hash = fnv1a64_word(hash, kind_code);  // the code byte and its seven zero bytes
    hash = fnv1a64_word(hash, static_cast<u64>(tile.x));
    hash = fnv1a64_word(hash, static_cast<u64>(tile.y));
    // The mask keeps bits 0 to 61, so a hash of all ones becomes 0x7FFFFFFFFFFFFFFF and a hash of
    // 0 still gives a non-zero id.
    return (hash & (GENERATED_ID_BIT - 1)) | GENERATED_ID_BIT;
}

}  // namespace

block_id make_generated_block_id(const TypeInfo* kind, world_tile tile) {
    return make_generated_id(static_cast<u8>(block_type_code(kind)), tile);
}

entity_id make_generated_entity_id(const TypeInfo* kind, world_tile tile) {
    return make_generated_id(static_cast<u8>(entity_type_code(kind)), tile);
}

void assign_generated_block_id(Block* block) {
    if (block->owner_id == 0) {
        block->id = make_generated_block_id(block->block_type, block->pos);
    } else if (block->id != 0) {
        // Without this the counter could later hand the same id to another block.
        remember_block_id(block->id);
    } else {
        block->id = allocate_block_id();
    }
}

void assign_generated_entity_id(Entity* entity) {
    if (entity->owner_id == 0) {
        // The id depends on the position at this moment, so it has to be assigned before the
        // creature leaves its tile.
        entity->id = make_generated_entity_id(entity->entity_type, world_to_tile(entity->p));
    } else if (entity->id != 0) {
        remember_entity_id(entity->id);
    } else {
        entity->id = allocate_entity_id();
    }
}

void assign_generated_entity_ids(EntityStorage* storage) {
    if (!storage) return;
    for_each_type(Entity_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(storage), [](Kind& creature) {
            Entity& entity = family_base<Entity>(creature);
            if (!entity_is_destroyed(entity)) assign_generated_entity_id(&entity);
        });
    });
    // The loop rewrites ids in place, so the index is rebuilt once after all of them are final.
    reindex_entity_storage(storage);
}

f64 assign_generated_chunk_block_ids(Chunk* chunk) {
    if (!chunk) return 0.0;
    // One reading serves as the timing start and as every block's checkpoint time.
    const f64 now = clock_seconds();
    const auto checkpoint = chunk_lifecycle_hooks().initialize_generated_block_target_state;
    for_each_type(Block_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(&chunk->blocks), [&](Kind& record) {
            Block& block = family_base<Block>(record);
            // The state is tested as a bit, so a destroyed block is skipped whatever other bits it
            // carries.
            if (static_cast<u8>(block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) return;
            assign_generated_block_id(&block);
            if (checkpoint) checkpoint(&block, now);
            register_block_in_chunk(block.id, world_tile_to_chunk_key(block.pos));
        });
    });
    const f64 elapsed = perf_elapsed_ms(now);
    Metric_Accumulator* site = metric_accumulator_for(__FILE__, __LINE__, "assign_generated_chunk_block_ids", "");
    site->sum += elapsed;
    site->count += 1;
    return elapsed;
}
