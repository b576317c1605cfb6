#pragma once

// Reads what a client learns of the world from the server's replication messages: blocks, creatures and
// item stacks, as plain records, and cuts the snapshot of one chunk out of everything a client received.
//
//   std::optional<Chunk_Snapshot> home = find_chunk_snapshot(client.packets(), {20, 0});
//   ASSERT_TRUE(home && !home->malformed);
//   const Snapshot_Entity* fobble = home->find_entity(fobble_id);
//
// Like the rest of the test client it is made from the wire layouts alone, never from the server's packet
// code, so a layout fault on the server shows up here as a malformed message or a wrong value.

#include "tests/support/test_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The codes of replication messages and of the kinds they carry, as a client knows them.
namespace replication_wire {
// Replication types.
constexpr std::uint8_t UPSERT = 1;
constexpr std::uint8_t UPDATE = 2;
constexpr std::uint8_t DESTROY = 3;

// Object families (the third header byte, and the first byte of every record).
constexpr std::uint8_t BLOCK = 1;
constexpr std::uint8_t ENTITY = 3;
constexpr std::uint8_t ITEM = 4;
constexpr std::uint8_t ITEMSTACK = 5;

// Block kinds.
constexpr std::uint8_t BED = 1;
constexpr std::uint8_t BUSH = 2;
constexpr std::uint8_t DOOR = 3;
constexpr std::uint8_t EXCHANGE = 4;
constexpr std::uint8_t TREE = 5;
constexpr std::uint8_t WALL = 6;
constexpr std::uint8_t WHEAT = 7;
constexpr std::uint8_t WORKSHOP = 8;
constexpr std::uint8_t IRON_ORE = 9;

// Creature kinds.
constexpr std::uint8_t COW = 1;
constexpr std::uint8_t FOBBLE = 2;
constexpr std::uint8_t PIG = 3;

// Item kinds.
constexpr std::uint8_t BERRY = 1;
constexpr std::uint8_t GOLD = 2;
constexpr std::uint8_t ITEM_BED = 3;
constexpr std::uint8_t ITEM_WHEAT = 4;
constexpr std::uint8_t LOG = 5;
constexpr std::uint8_t AXE = 6;
constexpr std::uint8_t IRON_ORE_ITEM = 7;
constexpr std::uint8_t PICKAXE = 8;
constexpr std::uint8_t RAW_MEAT = 9;
constexpr std::uint8_t BREAD = 10;
constexpr std::uint8_t FLOUR = 11;

// Holders of a stack's slot.
constexpr std::uint8_t HOLDER_GROUND = 1;
constexpr std::uint8_t HOLDER_WORKSHOP = 2;
constexpr std::uint8_t HOLDER_CREATURE = 3;
constexpr std::uint8_t HOLDER_STOCKPILE = 4;
constexpr std::uint8_t HOLDER_EXCHANGE = 5;

// The server event that closes a chunk's snapshot.
constexpr std::uint16_t CHUNK_READY_EVENT = 4;
}  // namespace replication_wire

// World tiles and chunk keys: x then y. A tile is 32 world units and a chunk 32 tiles on a side, both
// counted with rounding toward negative infinity.
struct Wire_Tile {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const Wire_Tile&) const = default;
};
using Wire_Chunk_Key = Wire_Tile;

Wire_Tile tile_of_position(float x, float y);
Wire_Chunk_Key chunk_of_tile(Wire_Tile tile);

// Waits for the camera event that a login's start sends and gives the tile it names (the starter Fobble's);
// nothing when none came within the wait.
std::optional<Wire_Tile> wait_for_start_camera(Test_Client& client, std::chrono::milliseconds wait);

struct Snapshot_Block {
    std::uint8_t kind = 0;
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    Wire_Tile tile;
    std::int32_t health = 0;
    std::uint8_t state = 0;
    // A Bush's or a Wheat's growth state and progress; 0 for the other kinds.
    std::uint8_t growth_state = 0;
    float growth = 0;
};

struct Snapshot_Entity {
    std::uint8_t kind = 0;
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    float x = 0;
    float y = 0;
    // The tile under the position.
    Wire_Tile tile;
    std::int32_t health = 0;
    std::uint8_t lifecycle_state = 0;
    // A Fobble's name; empty for the other kinds.
    std::string name;
    // A Cow's or a Pig's state (IDLE 1, WALKING 2, EATING 3); 0 for the other kinds.
    std::uint8_t animal_state = 0;
    // A Fobble's hunger (100 sated), its state (IDLE 1, WALKING 2, ...), its task and whether it is
    // assigned; 0 for the other kinds.
    float hunger = 0;
    std::uint8_t fobble_state = 0;
    std::uint64_t task = 0;
    std::uint8_t assigned = 0;
};

struct Snapshot_Item {
    std::uint8_t kind = 0;
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    std::int64_t amount = 0;
    std::uint8_t state = 0;
    // The slot that holds the stack: its holder (a `replication_wire::HOLDER_*` code and the holder's id:
    // chunk group, workshop, creature, stockpile or exchange), its tile and its index.
    std::uint8_t holder_kind = 0;
    std::uint64_t holder = 0;
    Wire_Tile tile;
    std::int64_t slot_index = 0;
};

// The records read from replication messages, in arrival order per family.
struct Replicated_Objects {
    std::vector<Snapshot_Block> blocks;
    std::vector<Snapshot_Entity> entities;
    std::vector<Snapshot_Item> items;

    const Snapshot_Block* find_block(std::uint64_t id) const;
    const Snapshot_Entity* find_entity(std::uint64_t id) const;
    const Snapshot_Item* find_item(std::uint64_t id) const;
    std::vector<Snapshot_Entity> entities_of(std::uint8_t kind, std::uint64_t owner) const;
    // The stacks whose slot lies on the tile, whoever holds them.
    std::vector<Snapshot_Item> items_on(Wire_Tile tile) const;
    std::vector<Snapshot_Item> items_held_by(std::uint8_t holder_kind, std::uint64_t holder) const;
};

// Body readers: `body` is what follows the three header bytes. Each reads the whole body and gives
// nothing when a record is cut short, carries codes that disagree, or leaves bytes over.
// One or more block entries back to back (a single UPSERT, UPDATE or DESTROY, or a snapshot's batch).
std::optional<std::vector<Snapshot_Block>> read_block_entries(const Bytes& body);
// One or more entity entries back to back (an UPSERT, or an UPDATE batch).
std::optional<std::vector<Snapshot_Entity>> read_entity_entries(const Bytes& body);
// A stack and the slot that holds it (UPSERT and UPDATE ITEM).
std::optional<Snapshot_Item> read_item_body(const Bytes& body);

enum class Upsert_Read { NOT_AN_UPSERT, READ, MALFORMED };
// Adds the records of one UPSERT BLOCK, ENTITY or ITEM message to `into`. Any other packet is left alone
// (NOT_AN_UPSERT); a malformed one adds nothing.
Upsert_Read read_upsert(const Received_Packet& packet, Replicated_Objects& into);

// The CHUNK_READY server event: the chunk, its group and its owner (0 for none).
struct Chunk_Ready {
    Wire_Chunk_Key key;
    std::uint64_t group = 0;
    std::uint64_t owner = 0;
};
std::optional<Chunk_Ready> read_chunk_ready(const Received_Packet& packet);

struct Chunk_Snapshot : Replicated_Objects {
    Chunk_Ready ready;
    // Where the CHUNK_READY event of the snapshot sits in the packets searched.
    std::size_t ready_index = 0;
    // A message of the snapshot could not be read.
    bool malformed = false;
};

// The snapshot of the chunk that the first CHUNK_READY event for `key` at or after `from` closes. The
// server sends up to two snapshots in a row and then their CHUNK_READY events, each snapshot in the order
// creatures (each followed by the stacks it carries), ground stacks, blocks; the records kept are those
// of that order that lie in the chunk: creatures standing in it with their carried stacks, stacks whose
// slot lies in it, and its blocks. Nothing when no such event arrived.
//
// An update published for the same chunk just before the snapshot would look like part of it: take the
// snapshot of a chunk the client did not watch before.
std::optional<Chunk_Snapshot> find_chunk_snapshot(const std::vector<Received_Packet>& packets, Wire_Chunk_Key key,
                                                  std::size_t from = 0);
