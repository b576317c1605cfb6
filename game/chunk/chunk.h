#pragma once

// A loaded chunk of the world. It keeps its address from its creation until it is removed or the tile
// map's chunk storage is reset, so references to it stay valid across frames.

#include "engine/math/vec2l.h"
#include "game/chunk/acting_block_set.h"
#include "game/chunk/chunk_geometry.h"
#include "game/object/block_storage.h"
#include "game/object/ids.h"

#include <array>
#include <atomic>
#include <mutex>

struct ChunkGroup;

using chunk_group_id = u64;

// The kind of ground of a tile. NONE is also the answer for a tile of an unloaded chunk.
enum class TILE_TYPE : u8 { NONE = 0, WATER = 1, GRASS = 2 };

// How far a chunk's generation has come. Nothing stores TILES_READY; it counts as generation in progress.
// Only READY chunks are simulated, walked on and accepted as command targets.
enum class ChunkGenerationState : u8 { EMPTY = 0, GENERATING_TILES = 1, TILES_READY = 2, FINALIZING = 3, READY = 4 };

// An occupancy cell's value for a tile reserved by a block that has no id yet (a generated block before its
// chunk is finalised). 0 is a free tile; any other value is the occupant's block id.
inline constexpr block_id BLOCK_OCCUPANT_RESERVED = ~block_id(0);

// What every frame reads of every chunk of a group (the frame's checks of key, group and state, and the
// count of acting blocks that tells a step whether the chunk has any) comes first, on one cache line: a
// chunk is over 10 KB, and those reads spread over it cost a miss of cache and of address translation
// each, for every chunk of the world, every frame.
struct Chunk {
    chunk_key key;
    player_id owner_id = 0;          // the player whose home chunk this is; 0 for none
    chunk_group_id chunk_group = 0;  // the id of `group`; 0 until the chunk joins one
    ChunkGenerationState generation_state = ChunkGenerationState::EMPTY;
    ChunkGroup* group = nullptr;  // the group that simulates the chunk
    // The blocks that a group step hands to their kind's update (game/chunk/acting_blocks.h).
    ActingBlockSet acting_blocks;
    // Tile kinds, indexed by the local tile index y * 32 + x.
    std::array<TILE_TYPE, CHUNK_TILE_COUNT> tiles{};
    BlockStorage blocks;
    // The id of the block on each tile, same index as `tiles`; changed only through the occupancy
    // procedures of game/chunk/block_occupancy.
    std::array<block_id, CHUNK_TILE_COUNT> block_occupants{};
    // Set while the chunk waits in the list of chunks whose blocks changed (game/chunk/chunk_block_changes.h).
    std::atomic<bool> blocks_change_noted{false};
    // Tells this incarnation of the chunk from any other with the same key: a finished generation job is
    // taken in only by the chunk it was made for.
    u64 generation_serial = 0;
    u64 terrain_revision = 0;
    // Guards the chunk's own contents for work that runs beside the chunk's group; no operation of the
    // chunk store takes it.
    std::mutex mutex;
};
