#include "tests/support/chunk_snapshot_reader.h"

#include <algorithm>
#include <cmath>

namespace {

// The event a login's start sends with the starter Fobble's place.
constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT = 3;
constexpr std::int64_t TILE_UNITS = 32;
constexpr std::int64_t CHUNK_TILES = 32;
// Eight rows of {material kind u8, amount s32} in every block record.
constexpr int NEEDED_MATERIAL_ROWS = 8;

std::int64_t floor_div(std::int64_t a, std::int64_t n) { return a >= 0 ? a / n : (a + 1) / n - 1; }

Wire_Tile read_tile(Wire_Reader& in) {
    Wire_Tile tile;
    tile.x = in.s64();
    tile.y = in.s64();
    return tile;
}

// A string as the wire carries it (s64 byte count, then the bytes), refusing a count the packet cannot hold.
std::optional<std::string> read_string(Wire_Reader& in) {
    const std::int64_t count = in.s64();
    if (in.failed() || count < 0 || static_cast<std::uint64_t>(count) > in.remaining()) return std::nullopt;
    const Bytes bytes = in.take(static_cast<std::size_t>(count));
    return std::string(bytes.begin(), bytes.end());
}

// One block entry: the kind byte, then the record, whose first two bytes repeat the family and the kind.
std::optional<Snapshot_Block> read_block_entry(Wire_Reader& in) {
    Snapshot_Block block;
    block.kind = in.u8();
    const std::uint8_t family = in.u8();
    const std::uint8_t kind = in.u8();
    if (in.failed() || family != replication_wire::BLOCK || kind != block.kind) return std::nullopt;
    block.id = in.u64();
    block.owner = in.u64();
    block.tile = read_tile(in);
    block.health = in.s32();
    block.state = in.u8();
    for (int row = 0; row < NEEDED_MATERIAL_ROWS; ++row) {
        in.u8();
        in.s32();
    }
    in.f32();  // build progress
    switch (block.kind) {
    case replication_wire::BED:
    case replication_wire::DOOR:
    case replication_wire::EXCHANGE:
    case replication_wire::WALL:
        break;
    case replication_wire::TREE:
    case replication_wire::IRON_ORE:
        in.s64();  // material
        break;
    case replication_wire::BUSH:
        block.growth_state = in.u8();
        block.growth = in.f32();
        in.s64();  // material
        break;
    case replication_wire::WHEAT:
        block.growth_state = in.u8();
        block.growth = in.f32();
        break;
    case replication_wire::WORKSHOP: {
        in.u8();  // workshop kind
        in.u8();  // workshop state
        const std::int64_t orders = in.s64();
        constexpr std::int64_t CRAFT_ORDER_BYTES = 16;
        if (in.failed() || orders < 0 || static_cast<std::uint64_t>(orders) > in.remaining() / CRAFT_ORDER_BYTES)
            return std::nullopt;
        in.take(static_cast<std::size_t>(orders * CRAFT_ORDER_BYTES));
        in.u8();   // has an active recipe
        in.f32();  // craft progress
        break;
    }
    default:
        return std::nullopt;
    }
    if (in.failed()) return std::nullopt;
    return block;
}

// One entity entry: the kind byte, then the record, whose first two bytes repeat the family and the kind.
std::optional<Snapshot_Entity> read_entity_entry(Wire_Reader& in) {
    Snapshot_Entity entity;
    entity.kind = in.u8();
    const std::uint8_t family = in.u8();
    const std::uint8_t kind = in.u8();
    if (in.failed() || family != replication_wire::ENTITY || kind != entity.kind) return std::nullopt;
    entity.id = in.u64();
    entity.owner = in.u64();
    entity.x = in.f32();
    entity.y = in.f32();
    for (int i = 0; i < 4; ++i) in.f32();  // velocity, acceleration
    entity.health = in.s32();
    entity.lifecycle_state = in.u8();
    switch (entity.kind) {
    case replication_wire::COW:
    case replication_wire::PIG:
        in.f32();  // target position
        in.f32();
        entity.animal_state = in.u8();
        in.f32();  // eating speed
        in.f32();  // eating timer
        break;
    case replication_wire::FOBBLE: {
        in.f32();  // target position
        in.f32();
        std::optional<std::string> name = read_string(in);
        if (!name) return std::nullopt;
        entity.name = *name;
        in.f32();                              // speed
        for (int i = 0; i < 7; ++i) in.s32();  // abilities
        entity.hunger = in.f32();
        in.u64();  // equipped tool
        in.u8();   // selected
        in.u64();  // item targeted for building
        entity.fobble_state = in.u8();
        entity.task = in.u64();
        entity.assigned = in.u8();
        break;
    }
    default:
        return std::nullopt;
    }
    if (in.failed()) return std::nullopt;
    entity.tile = tile_of_position(entity.x, entity.y);
    return entity;
}

template <class T>
const T* find_by_id(const std::vector<T>& all, std::uint64_t id) {
    auto found = std::find_if(all.begin(), all.end(), [&](const T& one) { return one.id == id; });
    return found == all.end() ? nullptr : &*found;
}

// Where a message stands in a snapshot, which sends creatures (each with its carried stacks, the creature
// kinds in code order), then ground stacks, then blocks. A message that steps back in this order starts
// another snapshot, or is not part of one.
struct Snapshot_Position {
    int section = 0;  // 0 creatures and their stacks, 1 ground stacks, 2 blocks
    std::uint8_t creature_kind = 0;

    bool follows(const Snapshot_Position& earlier) const {
        if (section != earlier.section) return section > earlier.section;
        return section != 0 || creature_kind >= earlier.creature_kind;
    }
};

}  // namespace

std::optional<Wire_Tile> wait_for_start_camera(Test_Client& client, std::chrono::milliseconds wait) {
    std::optional<Rpc_Event> camera;
    client.wait_until(
        [&] {
            for (const Received_Packet& packet : client.packets()) {
                std::optional<Rpc_Event> event = read_rpc_event(packet);
                if (event && event->id == CAMERA_POSITION_SNAPSHOT) camera = event;
            }
            return camera.has_value();
        },
        {}, wait);
    if (!camera) return std::nullopt;
    Wire_Reader at(camera->arguments);
    const float x = at.f32();
    return tile_of_position(x, at.f32());
}

Wire_Tile tile_of_position(float x, float y) {
    const float size = static_cast<float>(TILE_UNITS);
    return {static_cast<std::int64_t>(std::floor(x / size)), static_cast<std::int64_t>(std::floor(y / size))};
}

Wire_Chunk_Key chunk_of_tile(Wire_Tile tile) { return {floor_div(tile.x, CHUNK_TILES), floor_div(tile.y, CHUNK_TILES)}; }

const Snapshot_Block* Replicated_Objects::find_block(std::uint64_t id) const { return find_by_id(blocks, id); }
const Snapshot_Entity* Replicated_Objects::find_entity(std::uint64_t id) const { return find_by_id(entities, id); }
const Snapshot_Item* Replicated_Objects::find_item(std::uint64_t id) const { return find_by_id(items, id); }

std::vector<Snapshot_Entity> Replicated_Objects::entities_of(std::uint8_t kind, std::uint64_t owner) const {
    std::vector<Snapshot_Entity> found;
    for (const Snapshot_Entity& entity : entities)
        if (entity.kind == kind && entity.owner == owner) found.push_back(entity);
    return found;
}

std::vector<Snapshot_Item> Replicated_Objects::items_on(Wire_Tile tile) const {
    std::vector<Snapshot_Item> found;
    for (const Snapshot_Item& item : items)
        if (item.tile == tile) found.push_back(item);
    return found;
}

std::vector<Snapshot_Item> Replicated_Objects::items_held_by(std::uint8_t holder_kind, std::uint64_t holder) const {
    std::vector<Snapshot_Item> found;
    for (const Snapshot_Item& item : items)
        if (item.holder_kind == holder_kind && item.holder == holder) found.push_back(item);
    return found;
}

std::optional<std::vector<Snapshot_Block>> read_block_entries(const Bytes& body) {
    Wire_Reader in(body);
    std::vector<Snapshot_Block> blocks;
    do {
        std::optional<Snapshot_Block> block = read_block_entry(in);
        if (!block) return std::nullopt;
        blocks.push_back(*block);
    } while (!in.at_end());
    return blocks;
}

std::optional<std::vector<Snapshot_Entity>> read_entity_entries(const Bytes& body) {
    Wire_Reader in(body);
    std::vector<Snapshot_Entity> entities;
    do {
        std::optional<Snapshot_Entity> entity = read_entity_entry(in);
        if (!entity) return std::nullopt;
        entities.push_back(*entity);
    } while (!in.at_end());
    return entities;
}

std::optional<Snapshot_Item> read_item_body(const Bytes& body) {
    Wire_Reader in(body);
    Snapshot_Item item;
    if (in.u8() != replication_wire::ITEMSTACK) return std::nullopt;
    item.id = in.u64();
    item.owner = in.u64();
    item.kind = in.u8();
    item.amount = in.s64();
    item.state = in.u8();
    item.holder_kind = in.u8();
    item.holder = in.u64();
    item.tile = read_tile(in);
    item.slot_index = in.s64();
    const std::uint64_t slot_stack = in.u64();
    in.u8();  // slot state
    // The slot names the stack it holds: a slot of another stack means the two records were not paired.
    if (in.failed() || !in.at_end() || slot_stack != item.id) return std::nullopt;
    return item;
}

Upsert_Read read_upsert(const Received_Packet& packet, Replicated_Objects& into) {
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message || message->replication_type != replication_wire::UPSERT) return Upsert_Read::NOT_AN_UPSERT;
    switch (message->object_type) {
    case replication_wire::BLOCK: {
        std::optional<std::vector<Snapshot_Block>> blocks = read_block_entries(message->body);
        if (!blocks) return Upsert_Read::MALFORMED;
        into.blocks.insert(into.blocks.end(), blocks->begin(), blocks->end());
        return Upsert_Read::READ;
    }
    case replication_wire::ENTITY: {
        // An UPSERT carries exactly one creature; only updates are batched.
        std::optional<std::vector<Snapshot_Entity>> entities = read_entity_entries(message->body);
        if (!entities || entities->size() != 1) return Upsert_Read::MALFORMED;
        into.entities.push_back(entities->front());
        return Upsert_Read::READ;
    }
    case replication_wire::ITEM: {
        std::optional<Snapshot_Item> item = read_item_body(message->body);
        if (!item) return Upsert_Read::MALFORMED;
        into.items.push_back(*item);
        return Upsert_Read::READ;
    }
    default:
        return Upsert_Read::NOT_AN_UPSERT;
    }
}

std::optional<Chunk_Ready> read_chunk_ready(const Received_Packet& packet) {
    std::optional<Rpc_Event> event = read_rpc_event(packet);
    if (!event || event->id != replication_wire::CHUNK_READY_EVENT) return std::nullopt;
    Wire_Reader in(event->arguments);
    Chunk_Ready ready;
    ready.key = read_tile(in);
    ready.group = in.u64();
    ready.owner = in.u64();
    if (in.failed() || !in.at_end()) return std::nullopt;
    return ready;
}

std::optional<Chunk_Snapshot> find_chunk_snapshot(const std::vector<Received_Packet>& packets, Wire_Chunk_Key key,
                                                  std::size_t from) {
    std::size_t ready_index = from;
    std::optional<Chunk_Ready> ready;
    for (; ready_index < packets.size(); ++ready_index) {
        ready = read_chunk_ready(packets[ready_index]);
        if (ready && ready->key == key) break;
    }
    if (ready_index >= packets.size()) return std::nullopt;

    Chunk_Snapshot snapshot;
    snapshot.ready = *ready;
    snapshot.ready_index = ready_index;

    // The CHUNK_READY events of one frame follow all of its snapshots: step back over the events sent
    // before this one, then over the run of upserts before them.
    std::size_t start = ready_index;
    while (start > 0 && read_chunk_ready(packets[start - 1])) --start;
    const std::size_t run_end = start;
    while (start > 0) {
        std::optional<Replication_Message> message = read_replication(packets[start - 1]);
        if (!message || message->replication_type != replication_wire::UPSERT) break;
        if (message->object_type != replication_wire::BLOCK && message->object_type != replication_wire::ENTITY &&
            message->object_type != replication_wire::ITEM)
            break;
        --start;
    }

    // Read the run in order, cut it where the snapshot order starts again, and keep the records of the
    // chunk from the last stretch that has any.
    Replicated_Objects stretch;
    bool stretch_has_chunk = false;
    Snapshot_Position last;
    bool first = true;
    std::uint64_t carrier = 0;  // the creature of the chunk whose carried stacks may follow
    for (std::size_t at = start; at < run_end; ++at) {
        Replicated_Objects one;
        if (read_upsert(packets[at], one) != Upsert_Read::READ) {
            snapshot.malformed = true;
            continue;
        }
        Snapshot_Position position;
        if (!one.entities.empty()) {
            position.creature_kind = one.entities.front().kind;
        } else if (!one.items.empty()) {
            const bool carried = one.items.front().holder_kind == replication_wire::HOLDER_CREATURE;
            position.section = carried ? 0 : 1;
            position.creature_kind = carried ? last.creature_kind : 0;
        } else {
            position.section = 2;
        }
        if (!first && !position.follows(last)) {
            if (stretch_has_chunk) static_cast<Replicated_Objects&>(snapshot) = stretch;
            stretch = {};
            stretch_has_chunk = false;
            carrier = 0;
        }
        first = false;
        last = position;

        for (const Snapshot_Entity& entity : one.entities) {
            carrier = 0;
            if (chunk_of_tile(entity.tile) != key) continue;
            stretch.entities.push_back(entity);
            carrier = entity.id;
            stretch_has_chunk = true;
        }
        for (const Snapshot_Item& item : one.items) {
            const bool carried = item.holder_kind == replication_wire::HOLDER_CREATURE;
            const bool kept = carried ? carrier != 0 && item.holder == carrier : chunk_of_tile(item.tile) == key;
            if (!carried) carrier = 0;
            if (!kept) continue;
            stretch.items.push_back(item);
            stretch_has_chunk = true;
        }
        for (const Snapshot_Block& block : one.blocks) {
            carrier = 0;
            if (chunk_of_tile(block.tile) != key) continue;
            stretch.blocks.push_back(block);
            stretch_has_chunk = true;
        }
    }
    if (stretch_has_chunk) static_cast<Replicated_Objects&>(snapshot) = stretch;
    return snapshot;
}
