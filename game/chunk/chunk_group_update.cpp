#include "game/chunk/chunk_group_update.h"

#include "definitions/logger.h"
#include "game/chunk/acting_blocks.h"
#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/stepped_creature.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/walk_search_budget.h"
#include "game/object/kind_codes.h"

#include <type_traits>

ChunkGroupUpdateTable chunk_group_update_table;

namespace {

thread_local Stepped_Creature stepped;

}  // namespace

const Stepped_Creature& stepped_creature() { return stepped; }

Stepped_Creature_Scope::Stepped_Creature_Scope(const Entity* record, chunk_group_id group) : before_(stepped) {
    stepped = {record, group};
}

Stepped_Creature_Scope::~Stepped_Creature_Scope() { stepped = before_; }

namespace {

Chunk* required_chunk(const ChunkGroup* group, chunk_key key) {
    Chunk* chunk = get_chunk(key);
    if (!chunk) fatal_assertion("chunk group % contains missing chunk %", group->id, key);
    return chunk;
}

ENTITY_STATE base_state(const Entity& creature) { return creature.lifecycle_state; }
BLOCK_STATE base_state(const Block& block) { return block.state; }

template <class Base, class Flag>
bool live(const Base& base, Flag destroyed) {
    return (static_cast<u8>(base_state(base)) & static_cast<u8>(destroyed)) == 0;
}

// The procedure of a kind, found by its code, and every live record of the kind handed to it. A creature
// is handed over as the stepped one of `holder`, the group whose storage this is.
template <class Kind, class Base, class List, class Procedure, std::size_t N, class Flag>
void update_live_records(Kind_Storage<Base, List>* storage, const std::array<Procedure, N>& table, u8 code,
                         Flag destroyed, f32 dt, chunk_group_id holder = 0) {
    const Procedure update = table[code - 1];
    if (!update) return;
    bucket_array_for_each(&kind_array<Kind>(storage), [&](Kind& record) {
        Base& base = family_base<Base>(record);
        if (!live(base, destroyed)) return;
        if constexpr (std::is_same_v<Base, Entity>) {
            Stepped_Creature_Scope scope(&base, holder);
            update(&base, dt);
        } else {
            update(&base, dt);
        }
    });
}

// Whether a block kind has an update but no acting rule, so that a step walks every block of the kind.
bool some_block_kind_walks_every_block() {
    for (std::size_t index = 0; index < Block_Kinds::size; ++index)
        if (chunk_group_update_table.blocks[index] && !chunk_group_update_table.block_acts[index]) return true;
    return false;
}

// Most chunks of a world hold no block that acts. While every kind with an update has an acting rule, such
// a chunk has nothing to hand to an update, and its set's count says so without the step reading the
// chunk's storage and per-kind lists: with thousands of chunks a step, those reads were most of its cost.
void update_group_chunk(Chunk* chunk, bool walks_every_block, f32 dt) {
    if (walks_every_block || chunk->acting_blocks.count > 0) update_chunk(chunk, dt);
}

}  // namespace

void pre_update_chunk_group(ChunkGroup* group) {
    // The frame found and checked the chunks just before; on its own the procedure finds them itself.
    if (group->frame_chunks_found && group->frame_chunks.size() == group->chunks.size()) return;
    group->frame_chunks_revision = chunk_storage_revision();
    group->frame_chunks.clear();
    for (chunk_key key : group->chunks) group->frame_chunks.push_back(required_chunk(group, key));
    group->frame_chunks_found = true;
}

void post_update_chunk_group(ChunkGroup* group) {
    // Chunks found before the steps are still loaded unless the table changed since: only then is each
    // looked up again (a lookup by hash for every chunk of the group was a large part of an idle frame).
    const bool found_and_unchanged = group->frame_chunks_found && group->frame_chunks.size() == group->chunks.size() &&
                                     group->frame_chunks_revision == chunk_storage_revision();
    group->frame_chunks_found = false;
    if (found_and_unchanged) return;
    for (chunk_key key : group->chunks) required_chunk(group, key);
}

void update_chunk_group(ChunkGroup* group, f32 dt) {
    begin_walk_search_step(&walk_search_budget_of(group->id));
    for_each_type(Entity_Kinds{}, [&]<class Kind>() {
        update_live_records<Kind>(&group->entities, chunk_group_update_table.entities,
                                  static_cast<u8>(entity_type_code(type_of<Kind>())), ENTITY_STATE::DESTROYED, dt,
                                  group->id);
    });
    // Between the frame's pre- and post-update the chunks were found once for all its steps; a step run
    // on its own finds them itself.
    const bool walks_every_block = some_block_kind_walks_every_block();
    if (group->frame_chunks_found && group->frame_chunks.size() == group->chunks.size()) {
        for (Chunk* chunk : group->frame_chunks) update_group_chunk(chunk, walks_every_block, dt);
    } else {
        for (chunk_key key : group->chunks) update_group_chunk(required_chunk(group, key), walks_every_block, dt);
    }
}

void update_chunk(Chunk* chunk, f32 dt) {
    for_each_type(Block_Kinds{}, [&]<class Kind>() {
        const std::size_t index = static_cast<std::size_t>(block_type_code(type_of<Kind>())) - 1;
        const Block_Update_Procedure update = chunk_group_update_table.blocks[index];
        if (!update) return;
        if (!chunk_group_update_table.block_acts[index]) {
            update_live_records<Kind>(&chunk->blocks, chunk_group_update_table.blocks, static_cast<u8>(index + 1),
                                      BLOCK_STATE::DESTROYED, dt);
            return;
        }
        for_each_acting_block<Kind>(chunk, [&](Kind& record) {
            Block& block = family_base<Block>(record);
            if (live(block, BLOCK_STATE::DESTROYED)) update(&block, dt);
        });
    });
}
