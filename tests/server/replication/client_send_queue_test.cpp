// What waits for a client beyond its share of ENet: replication coalesced by object in the place of its
// first message, creature updates packed again, every other packet kept in its place; a client that keeps
// its share full is held to it, gets everything once it reads again, and is let go after the lag limit.

#include "targets/server/adapters/replication/client_send_queue.h"

#include "engine/wire/packet.h"
#include "game/object/records/animals.h"
#include "game/object/records/fobble.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "game/object/records/block_kinds.h"
#include "game/player/authoritative_players.h"
#include "game/object/records/order.h"
#include "game/object/records/player.h"
#include "game/object/records/stockpile.h"
#include "game/object/records/task_kinds.h"
#include "game/object/records/transaction.h"
#include "game/object/records/workshop.h"
#include "targets/server/adapters/replication/block_replication.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/entity_replication.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/replication/entity_update_batching.h"
#include "targets/server/adapters/replication/initial_state.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/adapters/replication/stockpile_order_replication.h"
#include "targets/server/adapters/replication/trade_replication.h"
#include "targets/server/adapters/replication/task_replication.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// Messages as a test writes them: the family and the replication type, and a value that tells an object's
// records apart (a creature's or a block's health, a stack's count, a stockpile's fill, a craft order's
// amount, an exchange order's or a transaction's volume, a task's tile, a player's name).
enum class Family { ENTITY, ITEM, BLOCK, WORKSHOP, STOCKPILE, CRAFTORDER, ORDER, TASK, PLAYER, TRANSACTION, EVENT, BLOCK_BATCH };

// A message in the tests' own terms: make_packet turns it into bytes and describe turns bytes back
// into words, so a case can be written and checked without touching the wire format. Fields a
// family does not use keep their defaults, and an `at` of 0 prints no place. `objects` must hold
// at least one pair, because make_packet reads the first one before it looks at the family.
struct Message {
    Family family = Family::EVENT;
    REPLICATION_TYPE type = REPLICATION_TYPE::NONE;
    // The creatures of an UPDATE batch and the blocks of a snapshot's batch as id and value; the one object
    // of any other message (a workshop's craft orders follow it).
    std::vector<std::pair<std::uint64_t, int>> objects;
    // The workshop of a craft order, the exchange of an order (their block ids).
    std::uint64_t at = 0;
    // An exchange order on the bid side.
    bool bid = false;
    // The children a task lists.
    std::vector<std::uint64_t> children;
};

// Fills just the fields every family shares. The builders below that need a workshop, a side or
// children set them on the result, so a new field with a harmless default breaks none of them.
Message message_of(Family family, REPLICATION_TYPE type, std::vector<std::pair<std::uint64_t, int>> objects) {
    Message message;
    message.family = family;
    message.type = type;
    message.objects = std::move(objects);
    return message;
}

Message upsert_entity(std::uint64_t id, int health) { return message_of(Family::ENTITY, REPLICATION_TYPE::UPSERT, {{id, health}}); }
// The pairs become entries of a single packet in the order given, which matters to the cases that
// check how batches are taken apart and packed again.
Message update_entities(std::vector<std::pair<std::uint64_t, int>> batch) {
    return message_of(Family::ENTITY, REPLICATION_TYPE::UPDATE, std::move(batch));
}
// The 0 only fills the pair. A DESTROY carries no value on the wire and describe prints none.
Message destroy_entity(std::uint64_t id) { return message_of(Family::ENTITY, REPLICATION_TYPE::DESTROY, {{id, 0}}); }
Message upsert_item(std::uint64_t id, int count) { return message_of(Family::ITEM, REPLICATION_TYPE::UPSERT, {{id, count}}); }
Message update_item(std::uint64_t id, int count) { return message_of(Family::ITEM, REPLICATION_TYPE::UPDATE, {{id, count}}); }
Message destroy_item(std::uint64_t id) { return message_of(Family::ITEM, REPLICATION_TYPE::DESTROY, {{id, 0}}); }
// A server event with a tag of its own (a reply or a CHUNK_READY stands for any packet that is not merged).
Message event(int tag) { return message_of(Family::EVENT, REPLICATION_TYPE::NONE, {{0, tag}}); }
// A snapshot's batch of Walls: replication that is never taken apart.
Message block_batch(std::vector<std::pair<std::uint64_t, int>> walls) {
    return message_of(Family::BLOCK_BATCH, REPLICATION_TYPE::UPSERT, std::move(walls));
}
// A message of one object of any other family, a Wall for a block.
Message record(Family family, REPLICATION_TYPE type, std::uint64_t id, int value) { return message_of(family, type, {{id, value}}); }
Message update_block(std::uint64_t id, int health) { return record(Family::BLOCK, REPLICATION_TYPE::UPDATE, id, health); }
// A Workshop's UPDATE with its craft orders (id and amount).
Message update_workshop(std::uint64_t id, std::vector<std::pair<std::uint64_t, int>> orders) {
    // The workshop itself goes in front with a value of 0 and its orders follow, the layout
    // make_packet expects: update_workshop(9, {{4, 1}}) holds {9, 0}, {4, 1}, and the orders are
    // read from the second pair on.
    orders.insert(orders.begin(), {id, 0});
    return message_of(Family::WORKSHOP, REPLICATION_TYPE::UPDATE, std::move(orders));
}
Message craft_order(REPLICATION_TYPE type, std::uint64_t workshop, std::uint64_t id, int amount) {
    Message message = record(Family::CRAFTORDER, type, id, amount);
    message.at = workshop;
    return message;
}
// `at` stays 0, so describe prints these without an exchange: "UPSERT ORDER BID 4:2" and not "...
// in 10".
Message exchange_order(REPLICATION_TYPE type, bool bid, std::uint64_t id, int volume) {
    Message message = record(Family::ORDER, type, id, volume);
    message.bid = bid;
    return message;
}
// A Walk task at the tile (`x`, 0) that lists the children.
Message task(REPLICATION_TYPE type, std::uint64_t id, int x, std::vector<std::uint64_t> children = {}) {
    // The tile's x is the task's value, so two records of the same task can be told apart by where
    // it leads.
    Message message = record(Family::TASK, type, id, x);
    message.children = std::move(children);
    return message;
}

// Appends one entry to whatever the packet already holds, so calling it in a loop builds a batch.
// All cows are alike but for id and health, which gives their entries one common size; the batch
// limit test counts on that.
void write_cow(Packet& packet, std::uint64_t id, int health) {
    Cow cow{};
    cow.entity.id = id;
    cow.entity.health = health;
    write_entity_entry(packet, cow);
}

Wall wall(std::uint64_t id, int health) {
    Wall made{};
    made.block.id = id;
    made.block.health = health;
    return made;
}

// The same tile (3, 4) goes into every message that needs one. It takes 16 bytes, which
// describe_record reads past as two s64 values.
void write_tile(Packet& packet) {
    packet_write(packet, s64{3});
    packet_write(packet, s64{4});
}

Bytes item_body(std::uint64_t id, int count) {
    // The stack (object code, id, owner, kind, count, state), then the slot that holds it (holder kind and
    // id, tile, index, stack id, state).
    return Wire_Writer().u8(5).u64(id).u64(1).u8(5).s64(count).u8(0).u8(1).u64(9).s64(3).s64(4).s64(0).u64(id).u8(0).bytes();
}

// The message as the server's senders lay it out.
ENetPacket* make_packet(const Message& message) {
    Packet packet;
    // Writes the header in front of a body laid out by hand. Blocks, workshops and tasks that are
    // not destroyed skip it, because build_block_message and build_task_message return a whole
    // packet that replaces this one.
    auto head = [&](OBJECT_TYPE object) { packet_begin_replication(packet, message.type, object); };
    auto raw = [&](const Bytes& bytes) { pw_bytes(packet, bytes.data(), static_cast<s64>(bytes.size())); };
    const bool destroy = message.type == REPLICATION_TYPE::DESTROY;
    // Taken before the switch for all families, so an empty `objects` is not allowed. For a batch
    // this is just its first entry, and the batch cases loop over the whole vector instead.
    const auto [id, value] = message.objects.front();
    switch (message.family) {
    case Family::ENTITY:
        head(OBJECT_TYPE::ENTITY);
        // A destroyed creature is one kind byte and its id. describe starts reading at offset 1 to
        // step over that byte.
        if (destroy) {
            raw(Wire_Writer().u8(1).u64(id).bytes());
        } else {
            // Entries follow one another with no count written here; a reader finds the end of the
            // batch at the end of the packet.
            for (const auto& [each, health] : message.objects) write_cow(packet, each, health);
        }
        break;
    case Family::ITEM:
        head(OBJECT_TYPE::ITEM);
        raw(destroy ? Wire_Writer().u64(id).bytes() : item_body(id, value));
        break;
    case Family::EVENT:
        // Two bytes and no replication header, which is how describe knows an event. The tag has
        // to fit in a byte: 256 would arrive as 0.
        raw({10, static_cast<std::uint8_t>(value)});
        break;
    case Family::BLOCK:
        packet = build_block_message(message.type, wall(id, value));
        break;
    case Family::WORKSHOP: {
        Workshop workshop{};
        workshop.block.id = id;
        // Starts at the second pair, since the first one is the workshop.
        for (auto order = message.objects.begin() + 1; order != message.objects.end(); ++order) {
            CraftOrder made{};
            made.id = order->first;
            made.amount = order->second;
            workshop.orders.push_back(made);
        }
        packet = build_block_message(message.type, workshop);
        break;
    }
    case Family::BLOCK_BATCH:
        head(OBJECT_TYPE::BLOCK);
        // A type code stands before each block's record, so the reader can tell where one ends and
        // what the next one is. All the blocks share a single header, which makes the batch one
        // packet.
        for (const auto& [each, health] : message.objects) {
            packet_write(packet, block_type_code(type_of<Wall>()));
            packet_write(packet, wall(each, health));
        }
        break;
    case Family::STOCKPILE: {
        Stockpile stockpile{};
        stockpile.id = id;
        stockpile.current = value;
        head(OBJECT_TYPE::STOCKPILE);
        write_stockpile_replication_body(packet, stockpile);
        break;
    }
    case Family::CRAFTORDER: {
        head(OBJECT_TYPE::CRAFTORDER);
        packet_write(packet, block_id{message.at});
        write_tile(packet);
        CraftOrder order{};
        order.id = id;
        order.amount = value;
        // Workshop and tile come first in both forms, and then a DESTROY ends with the bare id
        // where the others carry the whole record. describe_record branches at the same point.
        if (destroy) {
            packet_write(packet, craftorder_id{id});
        } else {
            packet_write(packet, order);
        }
        break;
    }
    case Family::ORDER: {
        head(OBJECT_TYPE::ORDER);
        // The side goes in front of the tile and the exchange even for a DESTROY, because the bare
        // id does not say whether a bid or an ask is meant: both sides may hold an order 4.
        packet_write(packet, message.bid ? ORDER_TYPE::BIDORDER : ORDER_TYPE::ASKORDER);
        write_tile(packet);
        packet_write(packet, block_id{message.at});
        if (destroy) {
            packet_write(packet, id);
        } else if (message.bid) {
            BidOrder order{};
            order.id = id;
            order.order.volume = value;
            packet_write(packet, order);
        } else {
            AskOrder order{};
            order.id = id;
            order.order.volume = value;
            packet_write(packet, order);
        }
        break;
    }
    case Family::TASK: {
        // A DESTROY is laid out by hand as kind, a creature id of 0 and the task's id.
        // describe_record skips the creature id, so its value plays no part in the expected text.
        // The other types go through build_task_message, children included.
        if (destroy) {
            head(OBJECT_TYPE::TASK);
            packet_write(packet, task_type_code(type_of<WalkTask>()));
            packet_write(packet, entity_id{0});
            packet_write(packet, task_id{id});
            break;
        }
        WalkTask walk{};
        walk.task.id = id;
        walk.task.location = world_tile(value, 0);
        walk.task.children = message.children;
        packet = build_task_message(message.type, walk);
        break;
    }
    case Family::PLAYER: {
        Player player{};
        player.id = id;
        // A player has no number to spare for the value, so the name carries it: value 11 becomes
        // the name "11" and is read back as "1:11" for player 1.
        player.username = std::to_string(value);
        head(OBJECT_TYPE::PLAYER);
        packet_write(packet, player);
        break;
    }
    case Family::TRANSACTION: {
        Transaction transaction{};
        transaction.id = id;
        transaction.volume = value;
        head(OBJECT_TYPE::TRANSACTION);
        packet_write(packet, block_id{message.at});
        write_tile(packet);
        packet_write(packet, transaction);
        break;
    }
    }
    // ENet copies the bytes into the new packet, so the local buffer may go when this returns. The
    // packet starts with a reference count of 0; a test that wants to look at it after pushing it
    // must add a reference of its own.
    return enet_packet_create(packet.data, static_cast<std::size_t>(packet.count), ENET_PACKET_FLAG_RELIABLE);
}

// The object of a message of the families read by hand below as "id:value", or "id" for a DESTROY; a craft
// order's workshop and an exchange order's exchange follow as " in <id>" when not 0; empty when the body
// does not read whole.
std::string describe_record(std::uint8_t object, bool destroy, const Bytes& body) {
    // A read past the end marks the reader as failed rather than being checked step by step; the
    // checks before returning turn a short or overlong body into an empty string. The fields that
    // are skipped still have to be read at their exact width, or the later ones come out shifted.
    Wire_Reader at(body);
    std::string where;
    std::uint64_t id = 0;
    std::int64_t value = 0;
    std::string name;
    auto in = [](std::uint64_t block) { return block == 0 ? std::string() : " in " + std::to_string(block); };
    switch (object) {
    case 8:  // STOCKPILE: id, owner, start, end, current, capacity
        id = at.u64();
        at.u64();
        // Start and end are tiles of two s64 each, so four values lie between the owner and
        // `current`.
        for (int i = 0; i < 4; ++i) at.s64();
        value = at.s64();
        at.s64();
        break;
    case 2: {  // CRAFTORDER: workshop, tile, then the record (code, id, state, type, item, amount) or the id
        where = in(at.u64());
        at.s64();
        at.s64();
        if (destroy) {
            id = at.u64();
            break;
        }
        // A record opens with its object's code. Another value here means the envelope was laid
        // out differently from what is read, and the empty result becomes "UNREADABLE".
        if (at.u8() != 2) return {};
        id = at.u64();
        // State, type and item are one byte each. The amount after them is an s32, not the s64
        // that most other values here use.
        at.take(3);
        value = at.s32();
        break;
    }
    case 6: {  // ORDER: side, tile, exchange, then the record (code, side, owner, item, price, volume, time, id)
        const std::uint8_t side = at.u8();
        at.s64();
        at.s64();
        where = in(at.u64());
        // Only the bid side gets a word; an ask prints as plain "ORDER 4".
        if (side == 2) name = "BID ";
        if (destroy) {
            id = at.u64();
            break;
        }
        // The order of the two reads matters: the code comes first, then the side, which has to
        // repeat the one in the envelope. The second read does not happen when the first already
        // fails, and nothing is read after that.
        if (at.u8() != 6 || at.u8() != side) return {};
        at.u64();
        at.u8();
        at.s64();
        value = at.s64();
        // Steps over the 16 bytes between the volume and the id, which stands last in an exchange
        // order's record and not near the front as in the others.
        at.take(16);
        id = at.u64();
        break;
    }
    case 9: {  // TASK: kind, then the record (code, kind, id, owner, parent, worker, state, children, tile)
        const std::uint8_t kind = at.u8();
        if (destroy) {
            at.u64();
            id = at.u64();
            break;
        }
        if (at.u8() != 9 || at.u8() != kind) return {};
        id = at.u64();
        // Owner, parent and worker at 8 bytes each and one byte of state make 25.
        at.take(25);
        const std::int64_t children = at.s64();
        // The count comes from the packet, so the loop also stops once the reader has failed.
        // Otherwise a garbled count could keep it turning long after the bytes have run out.
        for (std::int64_t i = 0; i < children && !at.failed(); ++i) at.u64();
        // The tile's x is the task's value; its y is read below just to reach the end of the
        // record.
        value = at.s64();
        at.s64();
        break;
    }
    case 7: {  // PLAYER: code, id, colour, selected creatures, name, logged in
        if (at.u8() != 7) return {};
        id = at.u64();
        at.take(12);
        const std::int64_t selected = at.s64();
        for (std::int64_t i = 0; i < selected && !at.failed(); ++i) at.u64();
        name = at.string();
        at.u8();
        // Returns by itself because the value here is a name, not a number. It therefore repeats
        // the check that the body was read exactly to its end.
        return at.at_end() && !at.failed() ? std::to_string(id) + ":" + name : std::string();
    }
    case 10:  // TRANSACTION: exchange, tile, then the record (code, id, buyer, seller, item, price, volume, time, when)
        // The exchange is read and dropped, so a transaction prints without a place: one sent for
        // exchange 10 still reads "UPSERT TRANSACTION 6:5".
        at.u64();
        at.s64();
        at.s64();
        if (at.u8() != 10) return {};
        id = at.u64();
        // Buyer and seller at 8 bytes each and one byte of item make 17; the price is skipped next
        // and the volume is the value.
        at.take(17);
        at.s64();
        value = at.s64();
        at.take(24);
        break;
    default:
        return {};
    }
    // Bytes left over count as a failure just as missing ones do, so a record that gained a field
    // shows up here instead of passing unnoticed.
    if (!at.at_end() || at.failed()) return {};
    // The parts join in a fixed order: name "BID ", id 4, value 1 and place " in 8" give "BID 4:1
    // in 8". A DESTROY drops the value but keeps the place.
    return name + std::to_string(id) + (destroy ? "" : ":" + std::to_string(value)) + where;
}

// A packet as a client reads it, in a few words: "UPSERT ENTITY 7:3", "UPDATE ENTITY 1:2 5:1",
// "DESTROY ITEM 4", "UPDATE WORKSHOP 9 4:3", "UPSERT ORDER BID 4:1 in 8", "EVENT 2"; "UNREADABLE" when a
// client could not read it.
std::string describe(const Bytes& bytes) {
    Received_Packet packet{bytes, 0};
    // Checked before the replication header is read, because an event has none.
    if (bytes.size() == 2 && bytes[0] == 10) return "EVENT " + std::to_string(bytes[1]);
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message) return "UNREADABLE";
    static const char* const types[] = {"NONE", "UPSERT", "UPDATE", "DESTROY"};
    // The type is a byte from the packet, so it is held within the table before it is used as an
    // index.
    std::string text = message->replication_type <= 3 ? types[message->replication_type] : "?";
    const bool destroy = message->replication_type == replication_wire::DESTROY;
    if (message->object_type == replication_wire::BLOCK) {
        std::optional<std::vector<Snapshot_Block>> blocks = read_block_entries(message->body);
        if (!blocks) return "UNREADABLE";
        // A workshop is recognised only when it is alone in its message. Its orders are then read
        // from the raw body, since the text needs them next to the workshop's id.
        if (blocks->size() == 1 && blocks->front().kind == replication_wire::WORKSHOP) {
            // A Workshop's craft orders: a count, then each record (code, id, state, type, item, amount).
            text += " WORKSHOP " + std::to_string(blocks->front().id);
            // The count of orders is read from offset 86 of the body. That offset depends on the
            // size of what precedes the orders, so a change to the workshop's layout has to be
            // followed here.
            Wire_Reader at(message->body, 1 + 83 + 2);
            const std::int64_t orders = at.s64();
            for (std::int64_t i = 0; i < orders && !at.failed(); ++i) {
                at.u8();
                const std::uint64_t id = at.u64();
                at.take(3);
                text += " " + std::to_string(id) + ":" + std::to_string(at.s32());
            }
            return text;
        }
        // One block or many print the same way, so a batch reads "UPSERT BLOCK 3:30 4:40" and
        // shows that it was handed over whole.
        text += " BLOCK";
        for (const Snapshot_Block& block : *blocks) {
            text += " " + std::to_string(block.id) + (destroy ? "" : ":" + std::to_string(block.health));
        }
        return text;
    }
    if (message->object_type == replication_wire::ENTITY) {
        text += " ENTITY";
        if (destroy) {
            Wire_Reader at(message->body, 1);
            return text + " " + std::to_string(at.u64());
        }
        std::optional<std::vector<Snapshot_Entity>> entries = read_entity_entries(message->body);
        if (!entries) return "UNREADABLE";
        for (const Snapshot_Entity& entity : *entries) text += " " + std::to_string(entity.id) + ":" + std::to_string(entity.health);
        return text;
    }
    if (message->object_type == replication_wire::ITEM) {
        text += " ITEM";
        if (destroy) return text + " " + std::to_string(Wire_Reader(message->body).u64());
        std::optional<Snapshot_Item> item = read_item_body(message->body);
        if (!item) return "UNREADABLE";
        return text + " " + std::to_string(item->id) + ":" + std::to_string(item->amount);
    }
    // The keys are the same codes describe_record switches on. A family added in just one of the
    // two places comes out as "UNREADABLE".
    static const std::map<std::uint8_t, std::string> families = {
        {2, "CRAFTORDER"}, {6, "ORDER"}, {7, "PLAYER"}, {8, "STOCKPILE"}, {9, "TASK"}, {10, "TRANSACTION"}};
    const auto family = families.find(message->object_type);
    const std::string object = describe_record(message->object_type, destroy, message->body);
    if (family == families.end() || object.empty()) return "UNREADABLE";
    return text + " " + family->second + " " + object;
}

// Everything the backlog hands over, in order, each packet freed after it is read.
std::vector<std::string> drain(Client_Backlog& backlog) {
    std::vector<std::string> out;
    u8 channel = 0;
    // pop gives null once nothing waits. Merged records may be packed only at this point, so the
    // packets coming out need not match the pushed ones in number or in bytes.
    while (ENetPacket* packet = backlog.pop(channel)) {
        out.push_back(describe(Bytes(packet->data, packet->data + packet->dataLength)));
        EXPECT_GE(packet->referenceCount, 1u) << "the pop's own reference";
        // Gives back the reference pop handed over and destroys the packet only when that was the
        // last one. A packet that another backlog or the test still holds must survive this.
        packet->referenceCount -= 1;
        if (packet->referenceCount == 0) enet_packet_destroy(packet);
    }
    EXPECT_TRUE(backlog.empty());
    return out;
}

// Checks the order and the merging by what a client would read. Each row starts with an empty
// backlog, pushes its messages without popping in between and then drains everything, so it shows
// the result of all possible merging.
TEST(Client_Backlog, CoalescesEachObjectInThePlaceOfItsFirstMessageAndKeepsEveryOtherPacketInItsPlace) {
    struct Case {
        const char* what;
        std::vector<Message> sent;
        std::vector<std::string> handed_over;
    };
    // Two rules explain most rows. A record moves forward into its object's waiting message unless
    // something it must not pass stands between: with a batch holding block 1 in the way, 11 and
    // 12 merge behind it as "UPDATE BLOCK 1:12" and the earlier 10 stays. A DESTROY removes the
    // waiting record but never an earlier DESTROY: destroy 5, upsert 5, destroy 5 leaves the first
    // alone. Only neighbouring creature updates share a packet, so destroying creature 2 of 1, 2,
    // 3 splits the batch in two.
    const Case cases[] = {
        {"an upsert and its updates are one upsert with the latest record",
         {upsert_entity(1, 10), update_entities({{1, 11}}), update_entities({{1, 12}})},
         {"UPSERT ENTITY 1:12"}},
        {"updates are one update with the latest record", {update_entities({{1, 10}}), update_entities({{1, 11}})}, {"UPDATE ENTITY 1:11"}},
        {"an upsert after an update makes the merged message an upsert",
         {update_entities({{1, 10}}), upsert_entity(1, 11)},
         {"UPSERT ENTITY 1:11"}},
        {"an upsert and updates then a destroy leave the destroy",
         {upsert_entity(1, 10), update_entities({{1, 11}}), destroy_entity(1)},
         {"DESTROY ENTITY 1"}},
        {"an update then a destroy leave the destroy in the update's place",
         {update_entities({{1, 10}}), event(1), destroy_entity(1)},
         {"DESTROY ENTITY 1", "EVENT 1"}},
        {"a second destroy says nothing new", {destroy_entity(1), destroy_entity(1)}, {"DESTROY ENTITY 1"}},
        {"an item destroyed then upserted (moved) keeps both, in order",
         {destroy_item(5), upsert_item(5, 2)},
         {"DESTROY ITEM 5", "UPSERT ITEM 5:2"}},
        {"updates of the moved item go into its upsert, not before its destroy",
         {update_item(5, 1), destroy_item(5), upsert_item(5, 2), update_item(5, 3)},
         {"DESTROY ITEM 5", "UPSERT ITEM 5:3"}},
        {"a moved item destroyed again leaves the first destroy alone",
         {destroy_item(5), upsert_item(5, 2), event(1), destroy_item(5)},
         {"DESTROY ITEM 5", "EVENT 1"}},
        {"the same id of a creature and of a stack are two objects",
         {upsert_entity(5, 1), upsert_item(5, 1), destroy_item(5), update_entities({{5, 2}})},
         {"UPSERT ENTITY 5:2", "DESTROY ITEM 5"}},
        {"two objects keep their order, each in its first message's place",
         {upsert_entity(1, 10), upsert_entity(2, 20), event(1), update_entities({{2, 21}, {1, 11}})},
         {"UPSERT ENTITY 1:11", "UPSERT ENTITY 2:21", "EVENT 1"}},
        {"a snapshot's CHUNK_READY never comes before the snapshot",
         {upsert_entity(1, 10), upsert_item(7, 1), block_batch({{3, 30}, {4, 40}}), event(9), update_entities({{1, 11}}),
          update_item(7, 2)},
         {"UPSERT ENTITY 1:11", "UPSERT ITEM 7:2", "UPSERT BLOCK 3:30 4:40", "EVENT 9"}},
        {"nothing else overtakes what waits before it",
         {event(1), block_batch({{2, 20}, {3, 30}}), event(3), upsert_entity(1, 10), event(4)},
         {"EVENT 1", "UPSERT BLOCK 2:20 3:30", "EVENT 3", "UPSERT ENTITY 1:10", "EVENT 4"}},
        {"a snapshot's batch of blocks goes whole, and no later record of a block passes it",
         {update_block(1, 10), block_batch({{1, 10}, {2, 20}}), update_block(1, 11), update_block(2, 21), update_block(1, 12)},
         {"UPDATE BLOCK 1:10", "UPSERT BLOCK 1:10 2:20", "UPDATE BLOCK 1:12", "UPDATE BLOCK 2:21"}},
        {"a workshop's record holds its craft orders: a later craft order stays behind it, the workshop merges",
         {craft_order(REPLICATION_TYPE::UPDATE, 9, 4, 1), update_workshop(9, {{4, 1}}), craft_order(REPLICATION_TYPE::UPDATE, 9, 4, 2),
          craft_order(REPLICATION_TYPE::UPDATE, 9, 4, 3), update_workshop(9, {{4, 3}})},
         {"UPDATE CRAFTORDER 4:1 in 9", "UPDATE WORKSHOP 9 4:3", "UPDATE CRAFTORDER 4:3 in 9"}},
        {"a task's record stays behind a waiting message of a child it lists",
         {task(REPLICATION_TYPE::UPSERT, 1, 10), task(REPLICATION_TYPE::UPSERT, 2, 20), task(REPLICATION_TYPE::UPDATE, 1, 11, {2}),
          task(REPLICATION_TYPE::UPDATE, 2, 21), task(REPLICATION_TYPE::UPDATE, 1, 12, {2})},
         {"UPSERT TASK 1:10", "UPSERT TASK 2:21", "UPDATE TASK 1:12"}},
        {"a task whose children came before it merges as any record",
         {task(REPLICATION_TYPE::UPSERT, 2, 20), task(REPLICATION_TYPE::UPSERT, 1, 10, {2}), event(1), task(REPLICATION_TYPE::UPDATE, 2, 21),
          task(REPLICATION_TYPE::UPDATE, 1, 11, {2})},
         {"UPSERT TASK 2:21", "UPSERT TASK 1:11", "EVENT 1"}},
        {"craft orders of two workshops and the two sides of an exchange count their ids apart",
         {craft_order(REPLICATION_TYPE::UPSERT, 9, 4, 1), craft_order(REPLICATION_TYPE::UPSERT, 8, 4, 1),
          exchange_order(REPLICATION_TYPE::UPSERT, false, 4, 1), exchange_order(REPLICATION_TYPE::UPSERT, true, 4, 1),
          craft_order(REPLICATION_TYPE::UPDATE, 9, 4, 2), exchange_order(REPLICATION_TYPE::DESTROY, false, 4, 0),
          exchange_order(REPLICATION_TYPE::UPDATE, true, 4, 2)},
         {"UPSERT CRAFTORDER 4:2 in 9", "UPSERT CRAFTORDER 4:1 in 8", "DESTROY ORDER 4", "UPSERT ORDER BID 4:2"}},
        {"the same id in two families is two objects",
         {record(Family::STOCKPILE, REPLICATION_TYPE::UPSERT, 5, 1), update_block(5, 1), task(REPLICATION_TYPE::UPSERT, 5, 1),
          record(Family::STOCKPILE, REPLICATION_TYPE::UPDATE, 5, 2), task(REPLICATION_TYPE::DESTROY, 5, 0), update_block(5, 2)},
         {"UPSERT STOCKPILE 5:2", "UPDATE BLOCK 5:2", "DESTROY TASK 5"}},
        {"batches are taken apart, merged and packed again, never across another packet",
         {update_entities({{1, 10}, {2, 20}}), event(1), update_entities({{3, 30}, {1, 11}}), update_entities({{4, 40}, {3, 31}})},
         {"UPDATE ENTITY 1:11 2:20", "EVENT 1", "UPDATE ENTITY 3:31 4:40"}},
        {"a destroyed creature leaves its batch", {update_entities({{1, 10}, {2, 20}, {3, 30}}), destroy_entity(2)},
         {"UPDATE ENTITY 1:10", "DESTROY ENTITY 2", "UPDATE ENTITY 3:30"}},
    };
    for (const Case& c : cases) {
        Client_Backlog backlog;
        // The test does not free what it pushes: from here on the packet is the backlog's to keep
        // or let go.
        for (const Message& message : c.sent) backlog.push(0, make_packet(message), 0.0);
        EXPECT_THAT(drain(backlog), ElementsAreArray(c.handed_over)) << c.what;
    }
}

TEST(Client_Backlog, EveryFamilySentAsWholeRecordsFollowsTheSameRules) {
    // Each case in the placeholder `#` for the family's name, sent for every family whose messages include
    // the types it needs (a stockpile is never destroyed by a message; a player and a transaction are only
    // ever upserted).
    constexpr auto U = REPLICATION_TYPE::UPSERT;
    // Short names keep the table below to one line a case.
    constexpr auto P = REPLICATION_TYPE::UPDATE;
    constexpr auto D = REPLICATION_TYPE::DESTROY;
    // One object per step, since a family in this test has no batches. The id is ignored for an
    // event.
    struct Step {
        REPLICATION_TYPE type;  // NONE: an event of tag `value`
        std::uint64_t id;
        int value;
    };
    struct Case {
        const char* what;
        std::vector<Step> sent;
        std::vector<std::string> handed_over;
    };
    const Case cases[] = {
        {"an upsert and its updates are one upsert with the latest record", {{U, 1, 10}, {P, 1, 11}, {P, 1, 12}}, {"UPSERT # 1:12"}},
        {"updates are one update with the latest record", {{P, 1, 10}, {P, 1, 11}}, {"UPDATE # 1:11"}},
        {"an upsert after an update makes the merged message an upsert", {{P, 1, 10}, {U, 1, 11}}, {"UPSERT # 1:11"}},
        {"upserts are one, in the place of the first", {{U, 1, 10}, {REPLICATION_TYPE::NONE, 0, 1}, {U, 1, 11}},
         {"UPSERT # 1:11", "EVENT 1"}},
        {"records then a destroy leave the destroy in the first one's place",
         {{U, 1, 10}, {REPLICATION_TYPE::NONE, 0, 1}, {P, 1, 11}, {D, 1, 0}},
         {"DESTROY # 1", "EVENT 1"}},
        {"a destroy then an upsert keep both, in order, and updates go into the upsert",
         {{D, 1, 0}, {REPLICATION_TYPE::NONE, 0, 1}, {U, 1, 2}, {P, 1, 3}},
         {"DESTROY # 1", "EVENT 1", "UPSERT # 1:3"}},
        {"an object destroyed, upserted and destroyed again leaves the first destroy alone", {{D, 1, 0}, {U, 1, 2}, {D, 1, 0}},
         {"DESTROY # 1"}},
        {"a second destroy says nothing new", {{D, 1, 0}, {D, 1, 0}}, {"DESTROY # 1"}},
        {"two objects keep their order, each in its first message's place",
         {{U, 1, 10}, {U, 2, 20}, {REPLICATION_TYPE::NONE, 0, 1}, {P, 2, 21}, {P, 1, 11}},
         {"UPSERT # 1:11", "UPSERT # 2:21", "EVENT 1"}},
    };
    // A family, the word describe prints for it and the types the cases may send for it.
    struct Kind {
        Family family;
        const char* name;
        std::vector<REPLICATION_TYPE> types;
    };
    const Kind kinds[] = {
        {Family::BLOCK, "BLOCK", {U, P, D}},       {Family::STOCKPILE, "STOCKPILE", {U, P}}, {Family::CRAFTORDER, "CRAFTORDER", {U, P, D}},
        {Family::ORDER, "ORDER", {U, P, D}},       {Family::TASK, "TASK", {U, P, D}},        {Family::PLAYER, "PLAYER", {U}},
        {Family::TRANSACTION, "TRANSACTION", {U}},
    };
    for (const Kind& kind : kinds) {
        for (const Case& c : cases) {
            // A case runs for a family only if all its replication types are listed there; events
            // never rule one out. Stockpiles thus run the five cases without a DESTROY, and
            // players and transactions run just the one that upserts twice around an event.
            const bool sendable = std::all_of(c.sent.begin(), c.sent.end(), [&](const Step& step) {
                return step.type == REPLICATION_TYPE::NONE || std::find(kind.types.begin(), kind.types.end(), step.type) != kind.types.end();
            });
            if (!sendable) continue;
            Client_Backlog backlog;
            for (const Step& step : c.sent) {
                // record sets neither a place nor the bid side, so craft orders and exchange
                // orders print as "# id:value" like the rest and one table of expected lines fits
                // all families.
                const Message message = step.type == REPLICATION_TYPE::NONE ? event(step.value) : record(kind.family, step.type, step.id, step.value);
                backlog.push(0, make_packet(message), 0.0);
            }
            std::vector<std::string> expected;
            // Copies the line because the name is put into it; the table itself must keep its `#`
            // for the next family. Event lines have no `#` and pass unchanged.
            for (std::string line : c.handed_over) {
                if (const std::size_t at = line.find('#'); at != std::string::npos) line.replace(at, 1, kind.name);
                expected.push_back(line);
            }
            EXPECT_THAT(drain(backlog), ElementsAreArray(expected)) << kind.name << ": " << c.what;
        }
    }
}

TEST(Client_Backlog, RepacksCreatureUpdatesWithinTheBatchLimitAndSendsAnOversizedEntryAlone) {
    Client_Backlog backlog;
    // Thirty cows in batches of ten: eighteen fill a packet (1173 bytes), twelve the next.
    for (int batch = 0; batch < 3; ++batch) {
        std::vector<std::pair<std::uint64_t, int>> cows;
        // The ids run from 1 to 30 without repeating, so nothing merges and the sizes below come
        // from packing alone.
        for (int i = 1; i <= 10; ++i) cows.push_back({static_cast<std::uint64_t>(batch * 10 + i), 1});
        backlog.push(0, make_packet(update_entities(cows)), 0.0);
    }
    // A Fobble whose entry alone passes the limit, then one more cow.
    Packet oversized;
    // Built by hand because make_packet writes cows only.
    packet_begin_replication(oversized, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
    Fobble fobble{};
    fobble.entity.id = 99;
    // The length puts the whole packet at 1201 bytes: 3 of header and 1198 of entry, 1071 of them
    // this name.
    fobble.name = std::string(1071, 'n');
    write_entity_entry(oversized, fobble);
    backlog.push(0, enet_packet_create(oversized.data, static_cast<std::size_t>(oversized.count), ENET_PACKET_FLAG_RELIABLE), 0.0);
    backlog.push(0, make_packet(update_entities({{31, 1}})), 0.0);
    // Creatures are counted, not packets: thirty cows, the Fobble and the last cow make 32,
    // although five packets were pushed.
    EXPECT_EQ(32, backlog.size());

    std::vector<std::size_t> sizes;
    std::vector<std::size_t> entries;
    u8 channel = 0;
    while (ENetPacket* packet = backlog.pop(channel)) {
        const Bytes bytes(packet->data, packet->data + packet->dataLength);
        sizes.push_back(bytes.size());
        std::optional<std::vector<Snapshot_Entity>> read = read_entity_entries(read_replication({bytes, 0})->body);
        ASSERT_TRUE(read.has_value());
        entries.push_back(read->size());
        // Nobody else holds these packets, so the count is simply cleared before they are
        // destroyed.
        packet->referenceCount = 0;
        enet_packet_destroy(packet);
    }
    // A cow's entry takes 65 bytes after a header of 3: 18 * 65 + 3 = 1173 and 12 * 65 + 3 = 783.
    // A nineteenth cow would have made 1238. The last cow goes out alone in 68 bytes although the
    // 783-byte packet had room, because joining it would mean overtaking the Fobble.
    EXPECT_THAT(sizes, ElementsAre(1173, 783, 1201, 68));
    EXPECT_THAT(entries, ElementsAre(18, 12, 1, 1));
}

TEST(Client_Backlog, KeepsAReferenceOnlyToThePacketsItHandsOverAsTheyAre) {
    // A packet shared by several peers (a broadcast) stays alive while any of them waits for it; one that is
    // copied is let go at once.
    ENetPacket* shared = make_packet(event(1));
    // Stands for the hold a sender keeps during a broadcast. Without it the packet could be gone
    // by the time its count is read below.
    shared->referenceCount = 1;  // the sender's own
    ENetPacket* copied = make_packet(upsert_entity(1, 1));
    copied->referenceCount = 1;
    {
        // Two backlogs stand for two peers waiting for the same broadcast. The inner scope ends
        // their lives before the last checks, so their destructors are part of the test.
        Client_Backlog first;
        Client_Backlog second;
        first.push(0, shared, 0.0);
        second.push(0, shared, 0.0);
        first.push(0, copied, 0.0);
        // One reference is the sender's and one belongs to each backlog.
        EXPECT_EQ(3u, shared->referenceCount);
        // Still the sender's alone: the creature's record was copied out when it was pushed, so a
        // merge can change the waiting record without touching a packet others may share.
        EXPECT_EQ(1u, copied->referenceCount);
        EXPECT_THAT(drain(second), ElementsAre("EVENT 1"));
        // drain gave back the reference of `second`; the sender and `first` remain.
        EXPECT_EQ(2u, shared->referenceCount);
        // `first` goes with what it holds.
    }
    // Going out of scope with the event still waiting, `first` has to release it, or a peer that
    // leaves would keep the packet alive for good.
    EXPECT_EQ(1u, shared->referenceCount);
    shared->referenceCount = 0;
    enet_packet_destroy(shared);
    copied->referenceCount = 0;
    enet_packet_destroy(copied);
}

// The clock is set as a plain function, which can carry no state, so the time lives here. SetUp
// puts it back to 0, and a test moves it by assigning to it.
f64 fake_now = 0.0;
f64 fake_clock() { return fake_now; }

// A tagged event to the peer through the server's sender, as every packet goes.
void send_event(ENetPeer* peer, int tag) {
    Packet packet;
    const u8 bytes[2] = {10, static_cast<u8>(tag)};
    pw_bytes(packet, bytes, 2);
    // A failed ASSERT leaves only this helper, not the test that called it; the test is still
    // marked as failed.
    ASSERT_TRUE(server_send_packet(peer, &packet, 0));
}

// The packets ENet holds for the peer, sent or not, acknowledged not yet.
s64 enet_load(ENetPeer* peer) {
    // A reliable command moves from the outgoing list to the sent list when ENet sends it and
    // leaves that list when it is acknowledged. Counting both means that a flush alone does not
    // lower the load, while a client that reads does.
    s64 packets = 0;
    for (ENetList* list : {&peer->sentReliableCommands, &peer->outgoingCommands}) {
        for (ENetListIterator at = enet_list_begin(list); at != enet_list_end(list); at = enet_list_next(at)) {
            // ENet keeps the list node as the first member of a command, which is what makes the
            // cast valid. Commands without a packet, such as pings, are left out. The two-byte
            // events are never split into fragments, so each counts once.
            if (reinterpret_cast<const ENetOutgoingCommand*>(at)->packet) packets += 1;
        }
    }
    return packets;
}

class Client_Send_Queue : public testing::Test {
protected:
    void SetUp() override {
        fake_now = 0.0;
        // Set before the client connects, so no time the queue notes for this peer comes from the
        // real clock.
        set_client_send_queue_clock(fake_clock);
        peer_ = server_.connect(client_);
        ASSERT_NE(nullptr, peer_);
        server_.log_in(1, peer_);
    }
    void TearDown() override {
        // The clock and the outbox are reached through free functions and outlive the fixture.
        // Left as they are, the fake time or packets still held would reach the next test.
        set_client_send_queue_clock(nullptr);
        reset_client_outbox();
    }

    // A frame of the server as far as sending goes: the pump, then the flush, then the receive stage.
    Test_Client::Step frame() const {
        // The pump comes first so that what it hands to ENet goes out with the same frame's flush.
        // Acknowledgements arrive in the receive stage and so make room for the next frame's pump.
        // The returned step points at the fixture and must not outlive it.
        return [this] {
            pump_client_send_queues();
            flush_client_host();
            server_.receive()();
        };
    }

    // Sends events 1..count while the client does not read: ENet gets its share, the rest waits.
    void send_unread(int count) {
        // The client is not stepped here, so it acknowledges nothing in the meantime. The bound is
        // checked after every single event, which would catch a passing overshoot that a check at
        // the end could miss.
        for (int tag = 1; tag <= count; ++tag) {
            send_event(peer_, tag % 256);
            ASSERT_LE(enet_load(peer_), CLIENT_SEND_BOUND_PACKETS) << "after event " << tag;
        }
        flush_client_host();
    }

    Loopback_Server server_;
    Test_Client client_;
    // The server's end of the connection to `client_`, which is what the senders and the queue
    // functions are given.
    ENetPeer* peer_ = nullptr;
};

TEST_F(Client_Send_Queue, AClientThatDoesNotReadHoldsNoMoreThanItsShareOfENetAndLaterGetsEverythingInOrder) {
    // More than one share, so that 444 events have to wait and pass through the backlog.
    constexpr int SENT = CLIENT_SEND_BOUND_PACKETS + 444;
    send_unread(SENT);
    EXPECT_TRUE(client_send_queue_behind(peer_));
    EXPECT_EQ(SENT - CLIENT_SEND_BOUND_PACKETS, client_send_queue_waiting_count(peer_));
    // The pump with nothing acknowledged hands nothing more over.
    pump_client_send_queues();
    EXPECT_LE(enet_load(peer_), CLIENT_SEND_BOUND_PACKETS);

    ASSERT_TRUE(client_.wait_for_packets(SENT, frame()));
    std::vector<int> tags;
    for (const Received_Packet& packet : client_.packets()) tags.push_back(packet.bytes.at(1));
    std::vector<int> expected;
    // The tags wrap at 256 as send_unread wraps them, so the two lists compare position by
    // position over the whole run.
    for (int tag = 1; tag <= SENT; ++tag) expected.push_back(tag % 256);
    EXPECT_EQ(expected, tags);
    EXPECT_FALSE(client_send_queue_behind(peer_));
}

TEST_F(Client_Send_Queue, TheServersOwnMessagesOfEveryFamilyWaitCoalescedAndReadWholeOnceTheClientReads) {
    // Behind its share: what the senders send next waits, as the senders lay it out.
    constexpr int SENT = CLIENT_SEND_BOUND_PACKETS + 1;
    // One event more than the share, so exactly one waits and the client counts as behind.
    // Everything sent from here on joins it in the backlog, where it can merge.
    send_unread(SENT);
    ASSERT_TRUE(client_send_queue_behind(peer_));
    const world_tile tile(3, 4);
    // The block, craft order and trade senders below are given a place and no peer, so player 1
    // has to be subscribed to the chunk of that tile before they are called.
    add_chunk_subscription(1, world_tile_to_chunk_key(tile));

    Stockpile stockpile{};
    stockpile.id = 5;
    stockpile.current = 1;
    send_replication_init_stockpile(stockpile, peer_);
    stockpile.current = 2;
    send_replication_update_stockpile(stockpile);
    // A fixed point between the stockpile and the rest. A record that lost its place would show up
    // on the wrong side of it.
    send_event(peer_, 200);
    WalkTask walk{};
    walk.task.id = 7;
    walk.task.location = world_tile(1, 0);
    send_replication_init_task_with_children(walk);
    walk.task.location = world_tile(2, 0);
    send_replication_update_task(walk);
    Wall built = wall(8, 1);
    built.block.pos = tile;
    send_replication_update_block(built);
    built.block.health = 2;
    send_replication_update_block(built);
    CraftOrder order{};
    order.id = 4;
    order.amount = 1;
    send_replication_init_craftorder(9, tile, order);
    order.amount = 2;
    send_replication_update_craftorder(9, tile, order);
    // The order is created, changed and destroyed while it waits. A single DESTROY remains, in the
    // place of the first message, and the client never sees the amounts 1 and 2.
    send_replication_destroy_craftorder(9, tile, 4);
    AskOrder ask{};
    ask.id = 3;
    ask.order.volume = 1;
    send_replication_init_ask_order(tile, 10, ask, 1);
    ask.order.volume = 2;
    send_replication_update_order(ask, tile, 10, 1);
    Transaction trade{};
    trade.id = 6;
    trade.volume = 5;
    send_replication_init_transaction(tile, 10, trade, 1);
    Player* player = get_player(1);
    ASSERT_NE(nullptr, player);
    player->username = "first";
    send_init_players(peer_);
    player->username = "second";
    // Sent twice with another name in between: the waiting record of player 1 takes the later
    // name, so the client reads "1:second" once.
    send_init_players(peer_);
    send_event(peer_, 201);
    stockpile.current = 3;
    // Sent after event 201 and yet expected first of all, as "5:3": it goes into the stockpile's
    // waiting UPSERT, ahead of event 200.
    send_replication_update_stockpile(stockpile);

    // Sent last, so once it has arrived all that was sent before it has arrived too. Counting
    // packets would not do here, since merging changes their number.
    server_.send_marker(peer_);
    ASSERT_TRUE(client_.wait_until(
        [&] {
            const std::vector<Received_Packet>& packets = client_.packets();
            return std::any_of(packets.begin(), packets.end(), [](const Received_Packet& packet) { return packet.bytes == Loopback_Server::MARKER; });
        },
        frame()));
    const std::vector<Received_Packet> before = Loopback_Server::before_marker(client_);
    // Guards the iterator below, which starts SENT packets in and would otherwise run past the
    // end.
    ASSERT_GE(before.size(), static_cast<std::size_t>(SENT));
    std::vector<std::string> after_events;
    // Skips the events that brought the client behind, including the one that waited, and
    // describes just what the senders added.
    for (auto packet = before.begin() + SENT; packet != before.end(); ++packet) after_events.push_back(describe(packet->bytes));
    EXPECT_THAT(after_events, ElementsAre("UPSERT STOCKPILE 5:3", "EVENT 200", "UPSERT TASK 7:2", "UPDATE BLOCK 8:2",
                                          "DESTROY CRAFTORDER 4 in 9", "UPSERT ORDER 3:2 in 10", "UPSERT TRANSACTION 6:5",
                                          "UPSERT PLAYER 1:second", "EVENT 201"));
}

TEST_F(Client_Send_Queue, AClientBehindForTheLagLimitIsDisconnectedWithOneLineTimeInTheOutboxNotCounted) {
    // The frame's packets wait in the outbox for their writes for a long while first: that is not the
    // client's lag.
    const Client_Outbox_Pipeline awaiting{.active = true, .last_batch = 1, .oldest_awaited_batch = 1, .stored_through_batch = 0};
    // Batch 1 is awaited and nothing is stored yet, so the events sent next are held in the outbox
    // and do not reach the client's queue.
    client_outbox_release(awaiting, 0.0);
    for (int tag = 1; tag <= CLIENT_SEND_BOUND_PACKETS + 10; ++tag) send_event(peer_, tag % 256);
    client_outbox_close_frame(awaiting, 0.0);
    // Time passes while the packets are still in the outbox. It is far longer than the lag limit,
    // so counting from the sending would let the client go at the first check below.
    fake_now = 100.0;
    // The batch the frame waited for is now stored, which lets the held packets go on to the queue
    // at time 100.
    const Client_Outbox_Pipeline stored{.active = true, .last_batch = 1, .oldest_awaited_batch = 0, .stored_through_batch = 1};
    client_outbox_release(stored, 0.1);
    EXPECT_EQ(0, client_outbox_held_count());
    ASSERT_TRUE(client_send_queue_behind(peer_));

    Log_Capture capture;
    // Half a second short of the limit when counted from 100. Both the query and the server's own
    // processing have to leave the client alone at this point.
    fake_now = 100.0 + CLIENT_SEND_LAG_LIMIT - 0.5;
    EXPECT_THAT(take_clients_behind_too_long(), IsEmpty());
    process_server_commands();
    // Exactly the limit is already too long, so the client goes now and not at some later moment.
    fake_now = 100.0 + CLIENT_SEND_LAG_LIMIT;
    process_server_commands();
    ASSERT_TRUE(client_.wait_for_disconnect(server_.receive()));
    // The disconnected peer no longer counts as behind, although it never took what was waiting
    // for it.
    EXPECT_FALSE(client_send_queue_behind(peer_));
    const std::vector<std::string> lines = capture.matching("it has not taken what it was sent for 30 s");
    // The commands were processed twice, but the client is named once, on the pass that let it go.
    ASSERT_EQ(1u, lines.size());
    // The text stops before the port, which the test does not know.
    EXPECT_THAT(lines[0], testing::HasSubstr("Disconnecting the client of player 1 at 127.0.0.1:"));
}

TEST_F(Client_Send_Queue, AClientThatReadsAgainIsNotDisconnected) {
    send_unread(CLIENT_SEND_BOUND_PACKETS + 10);
    // One second before the limit the client reads everything, which ends its first wait.
    fake_now = CLIENT_SEND_LAG_LIMIT - 1.0;
    ASSERT_TRUE(client_.wait_for_packets(CLIENT_SEND_BOUND_PACKETS + 10, frame()));
    // Behind again much later: the lag counts from the new wait.
    send_unread(CLIENT_SEND_BOUND_PACKETS + 10);
    // With a limit of 30 the second wait starts at 29 and it is now 58: 29 seconds since then, but
    // 58 since the first wait began. The list is empty only if the earlier wait was forgotten.
    fake_now = 2 * CLIENT_SEND_LAG_LIMIT - 2.0;
    EXPECT_THAT(take_clients_behind_too_long(), IsEmpty());
}

TEST_F(Client_Send_Queue, ALaggingClientsSnapshotsWaitWhileOtherPlayersAreServed) {
    // A second client that keeps up, logged in as player 2, so that there is someone to serve
    // while player 1 lags.
    Test_Client other;
    ENetPeer* other_peer = server_.connect(other);
    ASSERT_NE(nullptr, other_peer);
    server_.log_in(2, other_peer);
    send_unread(CLIENT_SEND_BOUND_PACKETS + 10);
    // Player 1's snapshot sits at position 0 and player 2's at position 1. Without the lag, player
    // 1's could be picked, as the last check shows.
    pending_chunk_snapshots.push_back({chunk_key(0, 0), 1, 0.0});
    pending_chunk_snapshots.push_back({chunk_key(1, 0), 2, 0.0});
    // The choice depends on who was served last, so it is set here and not left to whatever ran
    // before.
    last_served_snapshot_player = 0;
    EXPECT_EQ(1u, next_chunk_snapshot_position()) << "player 1's client has not taken what it was sent";
    pending_chunk_snapshots.pop_back();
    // Only player 1's snapshot is left, at position 0. The answer 1 is now the size of the list,
    // one past its end, and means that none can be sent.
    EXPECT_EQ(1u, next_chunk_snapshot_position()) << "nothing to send now";

    ASSERT_TRUE(client_.wait_for_packets(CLIENT_SEND_BOUND_PACKETS + 10, frame()));
    // A frame pumps before it receives, so the last acknowledgements may not have met a pump yet.
    // This one takes them into account before the choice is made again.
    pump_client_send_queues();
    EXPECT_EQ(0u, next_chunk_snapshot_position());
}

}  // namespace
