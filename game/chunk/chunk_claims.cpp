#include "game/chunk/chunk_claims.h"

#include "game/chunk/tilemap.h"

std::unordered_map<player_id, ChunkClaim> home_chunk_claims_by_owner;
std::unordered_map<chunk_key, ChunkClaim, Chunk_Key_Hash> home_chunk_claims_by_key;
s64 next_home_claim_spiral_index = 0;

void remember_chunk_claim(const ChunkClaim& claim) {
    home_chunk_claims_by_owner[claim.owner_id] = claim;
    home_chunk_claims_by_key[claim.key] = claim;
    if (claim.spiral_index >= next_home_claim_spiral_index) next_home_claim_spiral_index = claim.spiral_index + 1;
    // The groups read a chunk's owner while they step; this runs between their steps.
    if (Chunk* chunk = get_chunk(claim.key)) chunk->owner_id = claim.owner_id;
}

void reset_home_chunk_claims() {
    home_chunk_claims_by_owner.clear();
    home_chunk_claims_by_key.clear();
    next_home_claim_spiral_index = 0;
}
