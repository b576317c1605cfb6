#pragma once

// Home-chunk claims: every player's one home chunk, filed by owner and by chunk, and the spiral index the
// next claim starts its search at. Main thread only; the tables take no lock. A claim is stored in the
// database before it is remembered here.

#include "game/chunk/chunk_geometry.h"
#include "game/object/ids.h"

#include <unordered_map>

struct ChunkClaim {
    chunk_key key;
    player_id owner_id = 0;
    s64 spiral_index = 0;
};

extern std::unordered_map<player_id, ChunkClaim> home_chunk_claims_by_owner;
extern std::unordered_map<chunk_key, ChunkClaim, Chunk_Key_Hash> home_chunk_claims_by_key;
// One more than the largest spiral index remembered so far, or 0.
extern s64 next_home_claim_spiral_index;

// Files the claim in both tables (a later claim of the same owner or chunk replaces the entry), raises the
// next spiral index past it, and gives a loaded chunk of the key its owner.
void remember_chunk_claim(const ChunkClaim& claim);

// Both tables empty and the next spiral index 0.
void reset_home_chunk_claims();
