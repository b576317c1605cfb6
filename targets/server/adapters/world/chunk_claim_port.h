#pragma once

// The claim port of the home-chunk claims (game/chunk/chunk_claims.h): a new claim is stored in
// `chunk_claims` on the main connection before the world remembers it.

struct ChunkClaim;

// Inserts the claim's row; false, after the line "Failed to persist home chunk claim ...", when the database
// refuses it (a unique key, a lost connection). Main thread.
bool accept_home_chunk_claim_target(const ChunkClaim& claim);
