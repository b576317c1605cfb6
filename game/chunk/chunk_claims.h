#pragma once

// Home-chunk claims: every player's one home chunk, filed by owner and by chunk, and the spiral index the
// next claim starts its search at. Homes lie on a golden-angle spiral around the world's centre, outside a
// reserved zone and at least 7 chunks apart. Main thread only; the tables take no lock. A claim is stored
// in the database (through the claim port of the chunk lifecycle hooks) before it is remembered here.
//
// The module also holds the area rule of the area commands: one chunk, at most 1024 tiles.

#include "game/chunk/chunk_geometry.h"
#include "game/object/ids.h"

#include <unordered_map>

struct Chunk;

struct ChunkClaim {
    chunk_key key;
    player_id owner_id = 0;
    s64 spiral_index = 0;
};

extern std::unordered_map<player_id, ChunkClaim> home_chunk_claims_by_owner;
extern std::unordered_map<chunk_key, ChunkClaim, Chunk_Key_Hash> home_chunk_claims_by_key;
// One more than the largest spiral index remembered so far, or 0.
extern s64 next_home_claim_spiral_index;

inline constexpr f32 HOME_CLAIM_GOLDEN_ANGLE = 2.3999631f;  // radians, the f32 of pi * (3 - sqrt(5))
inline constexpr f32 HOME_CLAIM_BASE_RADIUS = 20.0f;        // chunks
inline constexpr f32 HOME_CLAIM_RADIUS_GROWTH = 7.0f;       // chunks times the square root of the index
inline constexpr f32 HOME_CLAIM_RESERVED_RADIUS = 608.0f;   // tiles around world tile (0, 0)
inline constexpr s64 HOME_CLAIM_MIN_DISTANCE_SQUARED = 49;  // chunks squared between two homes
inline constexpr s64 HOME_CLAIM_CANDIDATE_BUDGET = 100000;  // spiral indexes tried per claim
inline constexpr s64 AREA_COMMAND_MAX_TILES = 1024;

struct HomeChunkClaimResult {
    bool ok = false;
    ChunkClaim claim;  // zeroed when not ok
};

// The player's home claim: the one remembered, else the first valid candidate from the next spiral index
// on, stored through the claim port and then remembered (logged). A refused store ends the search at once;
// after the candidate budget an error line. Either failure answers ok false with a zeroed claim, and leaves
// the tables and the next index as they were.
HomeChunkClaimResult allocate_home_chunk_claim(player_id owner);

// Files the claim in both tables (a later claim of the same owner or chunk replaces the entry), raises the
// next spiral index past it, and gives a loaded chunk of the key its owner.
void remember_chunk_claim(const ChunkClaim& claim);

// The chunk's owner from the claims, 0 when its key is unclaimed; nothing for null.
void apply_chunk_claim_owner(Chunk* chunk);

// Both tables empty and the next spiral index 0.
void reset_home_chunk_claims();

// The spiral's chunk at an index. Angle and radius in f32, the square root, cosine and sine taken in f64
// and narrowed to f32, rounded halves away from zero: stored claims must find the same chunks on every
// build, so the file is compiled without contracted multiply-adds.
chunk_key home_claim_candidate(s64 index);
// Halves away from zero (2.5 -> 3, -2.5 -> -3), through an f32 floor.
s64 home_claim_round(f32 v);

// Whether any tile of the chunk lies within the reserved radius of the centre (f32 arithmetic).
bool chunk_intersects_reserved_home_center(chunk_key key);
// Whether a remembered home lies at a squared chunk distance below 49.
bool claim_too_close_to_existing(chunk_key key);
// Not reserved, not claimed and not too close.
bool chunk_home_claim_candidate_valid(chunk_key key);

// The tiles of the inclusive rectangle of two corners given in any order.
s64 area_tile_count(world_tile a, world_tile b);
// Both corners in one chunk and at most 1024 tiles.
bool area_command_allowed(world_tile a, world_tile b);
