#include "game/chunk/chunk_group_update.h"

#include "definitions/logger.h"
#include "game/chunk/tilemap.h"
#include "game/object/kind_codes.h"

ChunkGroupUpdateTable chunk_group_update_table;

namespace {

Chunk* required_chunk(const ChunkGroup* group, chunk_key key) {
    Chunk* chunk = get_chunk(key);
    if (!chunk) fatal_assertion("chunk group % contains missing chunk %", group->id, key);
    return chunk;
}

void require_every_chunk(const ChunkGroup* group) {
    for (chunk_key key : group->chunks) required_chunk(group, key);
}

ENTITY_STATE base_state(const Entity& creature) { return creature.lifecycle_state; }
BLOCK_STATE base_state(const Block& block) { return block.state; }

// The procedure of a kind, found by its code, and every live record of the kind handed to it.
template <class Kind, class Base, class List, class Procedure, std::size_t N, class Flag>
void update_live_records(Kind_Storage<Base, List>* storage, const std::array<Procedure, N>& table, u8 code,
                         Flag destroyed, f32 dt) {
    const Procedure update = table[code - 1];
    if (!update) return;
    bucket_array_for_each(&kind_array<Kind>(storage), [&](Kind& record) {
        Base& base = family_base<Base>(record);
        if ((static_cast<u8>(base_state(base)) & static_cast<u8>(destroyed)) == 0) update(&base, dt);
    });
}

}  // namespace

void pre_update_chunk_group(ChunkGroup* group) { require_every_chunk(group); }

void post_update_chunk_group(ChunkGroup* group) { require_every_chunk(group); }

void update_chunk_group(ChunkGroup* group, f32 dt) {
    for_each_type(Entity_Kinds{}, [&]<class Kind>() {
        update_live_records<Kind>(&group->entities, chunk_group_update_table.entities,
                                  static_cast<u8>(entity_type_code(type_of<Kind>())), ENTITY_STATE::DESTROYED, dt);
    });
    for (chunk_key key : group->chunks) update_chunk(required_chunk(group, key), dt);
}

void update_chunk(Chunk* chunk, f32 dt) {
    for_each_type(Block_Kinds{}, [&]<class Kind>() {
        update_live_records<Kind>(&chunk->blocks, chunk_group_update_table.blocks,
                                  static_cast<u8>(block_type_code(type_of<Kind>())), BLOCK_STATE::DESTROYED, dt);
    });
}
