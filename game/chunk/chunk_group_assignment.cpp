/*
 * Places a chunk in a simulation group, favouring groups that already hold its neighbours, and
 * links the two. Placement falls through three choices, each tried only when the one before
 * returns null. It changes world state without a lock, so the group threads must be parked
 * meanwhile.
 */
#include "game/chunk/chunk_group_assignment.h"

#include "definitions/logger.h"
#include "game/chunk/tilemap.h"

namespace {

s64 chunk_count(const ChunkGroup* group) { return static_cast<s64>(group->chunks.size()); }

u64 chunk_group_assignments = 0;

}  // namespace

u64 chunk_group_assignment_count() { return chunk_group_assignments; }

std::array<Chunk*, 4> get_neighbouring_chunks(chunk_key key) {
    const auto at = [key](s64 dx, s64 dy) { return get_chunk(chunk_key(vec2l_add(key, vec2l{dx, dy}))); };
    return {at(0, 1), at(0, -1), at(1, 0), at(-1, 0)};
}

ChunkGroup* pick_group_for_chunk(chunk_key key) {
    ChunkGroup* best = nullptr;
    for (Chunk* neighbour : get_neighbouring_chunks(key)) {
        if (!neighbour || !neighbour->group) continue;
        // With neighbour groups of 16, 9 and 12 chunks, the 16 is skipped as full, 9 is taken,
        // then 12 replaces it.
        if (chunk_count(neighbour->group) >= CHUNK_GROUP_CHUNK_LIMIT) continue;
        if (!best || chunk_count(neighbour->group) > chunk_count(best)) best = neighbour->group;
    }
    return best;
}

ChunkGroup* activate_new_group() {
    for (ChunkGroup& group : world_tilemap.chunk_groups) {
        if (group.active) continue;
        group.active = true;
        // Leftover time here would make the group's first frame run extra steps.
        group.accumulator = 0;
        group.gt = 0;
        group.ground_walk = {};
        reset_committed_change_journal(&group.committed_changes);
        group.chunks.clear();
        world_tilemap.active_groups.push_back(&group);
        return &group;
    }
    return nullptr;
}

ChunkGroup* smallest_active_chunk_group() {
    ChunkGroup* smallest = nullptr;
    for (ChunkGroup* group : world_tilemap.active_groups)
        if (!smallest || chunk_count(group) < chunk_count(smallest)) smallest = group;
    return smallest;
}

void add_chunk_to_a_group_or_make_a_new_one(Chunk* chunk) {
    ChunkGroup* group = pick_group_for_chunk(chunk->key);
    if (!group) group = activate_new_group();
    if (!group) group = smallest_active_chunk_group();
    // Reached only if every group is flagged active while the active list is empty.
    if (!group) fatal_assertion("no chunk group available for chunk %", chunk->key);
    // Key list, pointer and id must agree, or the group's next frame check ends in a fatal
    // assertion.
    group->chunks.push_back(chunk->key);
    chunk->group = group;
    chunk->chunk_group = group->id;
    chunk_group_assignments += 1;
}
