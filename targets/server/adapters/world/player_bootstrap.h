#pragma once

// The start of a player: the home chunk claimed at login, then, once per account, the first Fobble on a
// walkable tile at or near the home chunk, the starting bundle (1000 Gold and one Axe) on that tile and the
// camera looking at it. Login queues a starter state; the integrate stage tries every queued one once per
// frame until it is done, because the home chunk and the chunks around it may still be generating. The
// database flag `users.starting_bundle_issued` is the authority on whether an account ever had its start;
// its write is retried with each frame's output until it is taken. Also the search for a spawn tile of
// further Fobbles. Main thread only; the blocking reads run inside synchronous barriers while the main
// connection is in pipeline mode.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"
#include "targets/server/runtime_state.h"

#include <string_view>

// The reasons of the synchronous barriers opened here.
inline constexpr std::string_view HOME_CHUNK_CLAIM_BARRIER = "home chunk claim";
inline constexpr std::string_view STARTER_STATE_READ_BARRIER = "starter-state read";
inline constexpr std::string_view STARTING_BUNDLE_READ_BARRIER = "starting-bundle read";

// Chunk rings searched around a home chunk when the home chunk has no walkable tile.
inline constexpr s64 STARTER_CHUNK_RING_LIMIT = 4;
// Tile rings searched around a player's spawn anchor.
inline constexpr s64 PLAYER_SPAWN_RING_LIMIT = 32;

struct Spawn_Tile_Search {
    bool found = false;
    world_tile tile;
};

// The first walkable tile of a READY chunk in rings around its local tile (16, 16); not found and (0, 0)
// for a chunk that is not loaded or not READY, or has no walkable tile.
Spawn_Tile_Search find_traversable_tile_in_ready_chunk(chunk_key key);

// A walkable tile of a READY chunk in rings around the player's spawn anchor (`player_spawn_offset`), rings
// 0 to 32; not found and the anchor when there is none.
Spawn_Tile_Search find_player_spawn_tile(player_id id);

// A walkable tile of the home chunk, else of the chunk rings 1 to 4 around it, each ring's chunks made
// and queued for generation as they are met. Not found after a ring that had a chunk not yet READY (the
// search is repeated in a later frame), or after ring 4.
Spawn_Tile_Search find_starter_spawn_tile_near_home(player_id id, chunk_key home);

// At login: the player's home claim (made when it has none, inside the barrier "home chunk claim"), then
// its starter state queued. False, nothing queued, when the claim failed.
bool ensure_player_home_claim_and_starter_state(player_id id);

// Appends {player, home chunk} unless the player has an entry already (which then reads the database and
// searches afresh, keeping its Fobble), and asks for the home chunk: the player waits for it, and a READY
// one is queued as the player's snapshot at once.
void queue_starter_state_if_needed(player_id id, chunk_key home);

// One attempt at a starter state: true when it is done (given now, or found given before). A failed step
// leaves the rest to the next attempt; the Fobble an attempt spawned is kept in the entry and reused by
// the next attempt while it lives, so a retry never makes a second one.
bool issue_starter_state_if_possible(PendingStarterState& state);

// Tries every queued starter state that is due once: its player is logged in, and its last search did not
// come back empty, or a chunk within its rings became READY or lost a block since. A finished one is
// replaced by the last entry, which is then tried in its place in the same pass.
void process_pending_starter_states();
bool starter_state_due(const PendingStarterState& state);
// A chunk became READY or lost a block: the waiting starts around it search again.
void note_starter_chunk_changed(chunk_key key);

// The starting bundle on the tile, once per account: true when the player has it (given now, or found
// given in memory or in the database); false for an unknown player, a failed read or a failed placement.
// A refused marker write still counts as given: the marker joins the retry list.
bool issue_starting_bundle_if_needed(player_id id, world_tile tile);

// Writes the marker of every listed player once, in list order; a written one leaves the list. Returns how
// many were written. With the pipeline on it leaves them to the frame flush (returns 0), which writes them
// after the frame's rows, in their batch.
s64 flush_pending_starting_bundle_markers();
