#pragma once

// Turning a request (kind, owner, tile, id) into a stored block, and the blocks that world generation places.
// One generic rule per procedure, instantiated per kind: the spawn path for the kinds that players place
// (beds, exchanges, walls, wheat; workshops compose spec, create and attach on their own), generation for
// the terrain resources (bushes, trees, iron ore). Nothing here records a change: the caller records the
// block's CREATE once its own later steps have succeeded, or removes the block again.
//
// Threads: the spawn path runs on the main thread; generation runs on a chunk-generation worker on a chunk
// that no group simulates yet, and since generated blocks carry id 0 it never touches the block index.

#include "game/chunk/block_occupancy.h"
#include "game/object/kind_codes.h"

#include <concepts>
#include <string_view>

enum class BlockSpawnError : u8 {
    NONE = 0,
    INVALID_BLOCK_TYPE = 1,     // the request names another kind than the procedure that received it
    INVALID_ID = 2,             // the block's id is 0 when it is attached
    MISSING_CHUNK = 3,          // no loaded chunk for the tile, or no chunk given
    TILE_NOT_PLACEABLE = 4,     // the placement test refused the tile
    STORAGE_INSERT_FAILED = 5,  // the insertion refused the block
};

struct BlockSpawnSpec {
    BLOCK_TYPE block_type = BLOCK_TYPE::NONE;
    block_id id = 0;  // 0: take the next id from the block-id counter
    player_id owner_id = 0;
    world_tile pos{};
};

struct BlockSpawnResult {
    bool ok = false;
    block_id id = 0;   // the stored block's id on success
    world_tile pos{};  // the stored block's tile on success
    BlockSpawnError error = BlockSpawnError::NONE;
};

// The kinds that players place, and of those the ones spawned straight from a request.
template <class Kind>
concept Placed_Block_Kind = std::same_as<Kind, Bed> || std::same_as<Kind, Exchange> || std::same_as<Kind, Wall> ||
                            std::same_as<Kind, Wheat> || std::same_as<Kind, Workshop>;
template <class Kind>
concept Requested_Block_Kind = Placed_Block_Kind<Kind> && !std::same_as<Kind, Workshop>;
// The terrain resources that generation places.
template <class Kind>
concept Generated_Block_Kind = std::same_as<Kind, Bush> || std::same_as<Kind, Tree> || std::same_as<Kind, IronOre>;

// The common start of a block: id, owner and tile set, BUILDING added to its state (other flags stay).
void init_block(Block* block, block_id id, player_id owner, world_tile tile);

// The runtime state's next block id, which is then raised by one.
block_id allocate_block_id();

// The construction cost, written into row 0 of the block's materials: 16 logs for beds, walls and
// exchanges; a workshop's by its type (a mill 12, a bakery 20, any other 16); wheat needs none.
void apply_block_construction_cost(Bed* block);
void apply_block_construction_cost(Exchange* block);
void apply_block_construction_cost(Wall* block);
void apply_block_construction_cost(Wheat* block);
void apply_block_construction_cost(Workshop* block);

// The `init` of a terrain resource: `init_block`, then BUILDING cleared, so it is complete at once.
template <Generated_Block_Kind Kind>
void init(Kind* block, block_id id, player_id owner, world_tile tile) {
    Block& header = family_base<Block>(*block);
    init_block(&header, id, owner, tile);
    header.state = BLOCK_STATE(static_cast<u8>(header.state) & ~static_cast<u8>(BLOCK_STATE::BUILDING));
}

template <Placed_Block_Kind Kind>
BlockSpawnSpec make_block_spawn_spec(player_id owner, world_tile tile, block_id id) {
    return {block_type_code(type_of<Kind>()), id, owner, tile};
}

template <Placed_Block_Kind Kind>
void apply_block_spawn_spec(Kind* block, const BlockSpawnSpec& spec) {
    Block& header = family_base<Block>(*block);
    init_block(&header, spec.id, spec.owner_id, spec.pos);
    header.block_type = type_of<Kind>();
    apply_block_construction_cost(block);
}

// The kind's compiled default with the request applied.
template <Placed_Block_Kind Kind>
Kind create_block_from_spawn_spec(const BlockSpawnSpec& spec) {
    Kind block{};
    apply_block_spawn_spec(&block, spec);
    return block;
}

BlockSpawnResult block_spawn_failure(BlockSpawnError error);

// Stores a built block in the chunk: the first failing check of (chunk, id, placement, insertion) is the
// result's error.
template <Placed_Block_Kind Kind>
BlockSpawnResult attach_block_to_world(Chunk* chunk, Kind* block) {
    if (!chunk) return block_spawn_failure(BlockSpawnError::MISSING_CHUNK);
    const Block& header = family_base<Block>(*block);
    if (header.id == 0) return block_spawn_failure(BlockSpawnError::INVALID_ID);
    if (!can_place_block(chunk, header.pos)) return block_spawn_failure(BlockSpawnError::TILE_NOT_PLACEABLE);
    if (!insert_block_into_world_storage(chunk, *block)) return block_spawn_failure(BlockSpawnError::STORAGE_INSERT_FAILED);
    return {true, header.id, header.pos, BlockSpawnError::NONE};
}

// A request's id that is not 0 stays and keeps the counter ahead of it; 0 takes the next counter id. An id
// taken or remembered is not given back when the block is then refused. Neither the chunk's generation
// state nor the terrain is looked at: commands test `can_place_block_at` first.
template <Requested_Block_Kind Kind>
BlockSpawnResult spawn_block_in_world_from_spec(const BlockSpawnSpec& spec) {
    if (spec.block_type != block_type_code(type_of<Kind>())) return block_spawn_failure(BlockSpawnError::INVALID_BLOCK_TYPE);
    Chunk* chunk = get_chunk(spec.pos);
    if (!chunk) return block_spawn_failure(BlockSpawnError::MISSING_CHUNK);
    BlockSpawnSpec request = spec;
    if (request.id != 0) {
        remember_block_id(request.id);
    } else {
        request.id = allocate_block_id();
    }
    Kind block = create_block_from_spawn_spec<Kind>(request);
    return attach_block_to_world(chunk, &block);
}

template <Requested_Block_Kind Kind>
BlockSpawnResult spawn_block_in_world(player_id owner, world_tile tile) {
    return spawn_block_in_world_from_spec<Kind>(make_block_spawn_spec<Kind>(owner, tile, 0));
}

// A terrain resource on a free tile of the chunk, complete, with id 0 and owner 0: it holds its tile with
// the reservation marker until finalisation gives it its id. False when the tile is taken (a tile keeps the
// first resource placed on it) or the insertion refuses.
template <Generated_Block_Kind Kind>
bool add_generated_block_to_chunk(Chunk* chunk, world_tile tile) {
    if (!can_place_block(chunk, tile)) return false;
    Kind block{};
    init(&block, 0, 0, tile);
    return insert_block_into_world_storage(chunk, block);
}

// Lowers the block's rows of that material, in row order, by as much of the amount as they still need, and
// returns the rest no row needed. A non-positive amount returns 0; a null block returns the amount. Rows
// are not cleared and nothing else changes.
s64 consume_block_material(Block* block, const TypeInfo* material, s64 amount);

// "Bed", "Bush", ... "IronOre" for the codes 1 to 9; the empty string for any other code.
std::string_view block_type_name(u8 code);
