#pragma once

// The ids of generated blocks and creatures: a hash of the generator version, the world seed, the kind's
// code and the tile, so a generated object has the same id on every start and stored overrides, tombstones
// and creature rows find it again after regeneration. Bit 62 marks such an id and bit 63 is clear;
// counter ids never reach bit 62. Blocks and creatures have separate id spaces.
//
// Threads: the id makers are pure. A generation worker assigns the ids of its own job's creatures, which
// are all unowned, so only the hashing branch runs there; the counter branches and the block ids of a
// finalised chunk run on the main thread while the groups are parked.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"

struct Block;
struct Chunk;
struct Entity;
struct EntityStorage;
struct TypeInfo;

inline constexpr u64 GENERATED_ID_VERSION = 1;

// FNV-1a-64 over the 40-byte input {version u64, seed u64, kind code u8 + 7 zero bytes, tile x s64,
// tile y s64}, all little-endian, masked to 62 bits with bit 62 set. A type without a code hashes code 0.
block_id make_generated_block_id(const TypeInfo* kind, world_tile tile);
entity_id make_generated_entity_id(const TypeInfo* kind, world_tile tile);

// Owned: a non-zero id stays and raises the counter past it, id 0 takes the next counter id. Unowned: the
// generated id of its kind and tile (a creature's tile is that of its position), whatever id it had.
void assign_generated_block_id(Block* block);
void assign_generated_entity_id(Entity* entity);

// Every live creature of a generation job's storage, cows, fobbles, pigs in storage order; the storage's
// id index follows. Nothing for null.
void assign_generated_entity_ids(EntityStorage* storage);

// Gives every live block of a chunk being finalised its id, kinds in BLOCK_TYPE order: the id, the
// persistence checkpoint of a generated block, then its registration (occupancy cell and block index).
// Timed at the site "assign_generated_chunk_block_ids"; returns the milliseconds it took. 0 for null.
f64 assign_generated_chunk_block_ids(Chunk* chunk);
