#pragma once

// The one-way messages the server sends to game clients outside replication. An event packet is the byte
// RPC_EVENT, the event's id as u16 and the event's arguments in their wire forms, in the order of the table
// below; nothing else (no length, tag or padding): the client knows the arguments from the id.
//
// Every event is a type of the table at the end, made by the one rule `Server_Event` from its id and its
// argument types, with four procedures (`Chunk_Ready_Event::send(peer, key, group, owner)`, ...):
//
//   Packet pack(arguments...)                         the packet, built in the frame's storage
//   void   send(ENetPeer* peer, arguments...)         to one peer; a null peer gets nothing
//   void   broadcast(arguments...)                    one shared ENet packet to every logged-in player with a
//                                                     bound peer
//   void   send_to_chunk(chunk_key, arguments...)     a packet of its own to each logged-in, bound subscriber
//                                                     of the chunk
//
// A sender packs once, whatever the number of recipients. Senders report nothing and log nothing: a
// recipient that cannot be reached simply gets nothing and the others still do. Main thread only.

#include "engine/math/vec2.h"
#include "engine/math/vec2l.h"
#include "engine/reflect/reflect_enum.h"
#include "engine/wire/packet.h"
#include "engine/wire/packet_type.h"
#include "engine/wire/wire_rule.h"
#include "game/object/records/player_timetable.h"
#include "game/object/records/economy_snapshot.h"
#include "game/economy/exchange_action_result.h"
#include "game/object/records/order.h"
#include "game/object/records/transaction.h"
#include "game/object/records/item_stack.h"
#include "game/object/ids.h"
#include "game/object/kind_codes.h"
#include "game/player_contract/player_contract.h"
#include "targets/server/adapters/replication/packet_senders.h"

#include <enet/enet.h>

#include <algorithm>
#include <span>

enum class RPC_SERVER_ID : u16 {
    NONE = 0,
    ASK_ORDERS_SNAPSHOT = 1,
    BID_ORDERS_SNAPSHOT = 2,
    CAMERA_POSITION_SNAPSHOT = 3,
    CHUNK_READY = 4,
    ECONOMY_SNAPSHOT = 5,
    EXCHANGE_ACTION_RESULT = 6,
    EXCHANGE_ITEMS_SNAPSHOT = 7,
    PLAYER_CONTRACT_SNAPSHOT = 8,
    PLAYER_CONTRACT_UPSERT = 9,
    PLAYER_LOGIN = 10,
    PLAYER_LOGOUT = 11,
    PLAYER_TIMETABLE_SNAPSHOT = 12,
    PLAYER_TIMETABLE_UPDATE_RESULT = 13,
    TRANSACTIONS_SNAPSHOT = 14,
    WORLD_CLOCK_SNAPSHOT = 15,
};
REFLECT_ENUM(RPC_SERVER_ID, NONE, ASK_ORDERS_SNAPSHOT, BID_ORDERS_SNAPSHOT, CAMERA_POSITION_SNAPSHOT, CHUNK_READY,
             ECONOMY_SNAPSHOT, EXCHANGE_ACTION_RESULT, EXCHANGE_ITEMS_SNAPSHOT, PLAYER_CONTRACT_SNAPSHOT,
             PLAYER_CONTRACT_UPSERT, PLAYER_LOGIN, PLAYER_LOGOUT, PLAYER_TIMETABLE_SNAPSHOT,
             PLAYER_TIMETABLE_UPDATE_RESULT, TRANSACTIONS_SNAPSHOT, WORLD_CLOCK_SNAPSHOT);

// An array argument: an s64 element count, then the elements. A span, so that a caller may send the
// elements from wherever it keeps them (a vector converts by itself) without copying them first.
template <class E>
using Event_Array = std::span<const E>;

// An event argument as it is, or for an array: none of its elements (`event_array_emptied`), or as many of
// its first elements as fit in `room` bytes, which it uses up (`event_array_capped`, counting the others
// in `left_out`).
template <class A>
const A& event_array_emptied(const A& argument) {
    return argument;
}
template <class E>
Event_Array<E> event_array_emptied(const Event_Array<E>&) {
    return {};
}
template <class A>
const A& event_array_capped(const A& argument, s64&, s64&) {
    return argument;
}
template <class E>
Event_Array<E> event_array_capped(const Event_Array<E>& array, s64& room, s64& left_out) {
    std::size_t fit = 0;
    if constexpr (is_plain_type<E>()) {
        fit = std::min(array.size(), static_cast<std::size_t>(std::max<s64>(room, 0) / static_cast<s64>(sizeof(E))));
        room -= static_cast<s64>(fit * sizeof(E));
    } else {
        // One scratch packet, emptied for each element: the elements differ in length.
        Packet measure;
        for (const E& element : array) {
            measure.count = 0;
            packet_write(measure, element);
            if (measure.count > room) break;
            room -= measure.count;
            fit += 1;
        }
    }
    left_out += static_cast<s64>(array.size() - fit);
    return array.first(fit);
}
// The warning of an event whose arrays were cut to fit a packet.
void log_capped_server_event(RPC_SERVER_ID id, s64 left_out);

// The rule every event's procedures follow.
template <RPC_SERVER_ID Id, class... Arguments>
struct Server_Event {
    static constexpr RPC_SERVER_ID id = Id;

    static Packet pack_as_is(const Arguments&... arguments) {
        Packet packet;
        packet_write(packet, PACKET_TYPE::RPC_EVENT);
        packet_write(packet, Id);
        (packet_write(packet, arguments), ...);
        return packet;
    }

    static Packet pack(const Arguments&... arguments) {
        Packet packet = pack_as_is(arguments...);
        if (packet.count <= SERVER_MAX_PACKET_BYTES) return packet;
        // Too long for any client: the arrays keep their first elements, as many as fit after everything
        // else, in argument order. The client sees fewer orders, trades or contracts, never none at all.
        s64 room = SERVER_MAX_PACKET_BYTES - pack_as_is(event_array_emptied(arguments)...).count;
        s64 left_out = 0;
        Packet capped = pack_as_is(event_array_capped(arguments, room, left_out)...);
        log_capped_server_event(Id, left_out);
        return capped;
    }

    static void send(ENetPeer* peer, const Arguments&... arguments) {
        if (!peer) return;
        Packet packet = pack(arguments...);
        server_send_packet(peer, &packet, 0);
    }

    static void broadcast(const Arguments&... arguments) {
        Packet packet = pack(arguments...);
        packet_broadcast(&packet);
    }

    static void send_to_chunk(chunk_key key, const Arguments&... arguments) {
        Packet packet = pack(arguments...);
        packet_send_to_chunk_subscribers(&packet, key);
    }
};

// The event table: one type per event, of its id and its argument types in wire order. The arguments:
//
//   ASK_ORDERS_SNAPSHOT             exchange tile, exchange block id, every ask order resting there
//   BID_ORDERS_SNAPSHOT             exchange tile, exchange block id, every bid order resting there
//   CAMERA_POSITION_SNAPSHOT        the position the client's camera is to take
//   CHUNK_READY                     chunk key, chunk group, owner (0: none): a subscribed chunk's snapshot
//                                   is complete
//   ECONOMY_SNAPSHOT                the receiver's view of the daily economy
//   EXCHANGE_ACTION_RESULT          exchange tile, exchange block id, the verdict on one exchange command
//   EXCHANGE_ITEMS_SNAPSHOT         exchange tile, exchange block id, a player's stacks in the exchange's
//                                   custody and their slots (slot i holds stack i)
//   PLAYER_CONTRACT_SNAPSHOT        every contract in which the receiver is liege or vassal
//   PLAYER_CONTRACT_UPSERT          one contract as it now stands
//   PLAYER_LOGIN, PLAYER_LOGOUT     the player
//   PLAYER_TIMETABLE_SNAPSHOT       the receiver's timetable with the day, hour and activity
//   PLAYER_TIMETABLE_UPDATE_RESULT  how a timetable change ended, and the timetable's revision
//   TRANSACTIONS_SNAPSHOT           exchange tile, exchange block id, its recent trades
//   WORLD_CLOCK_SNAPSHOT            elapsed game seconds, clock rate
using Ask_Orders_Snapshot_Event =
    Server_Event<RPC_SERVER_ID::ASK_ORDERS_SNAPSHOT, world_tile, block_id, Event_Array<AskOrder>>;
using Bid_Orders_Snapshot_Event =
    Server_Event<RPC_SERVER_ID::BID_ORDERS_SNAPSHOT, world_tile, block_id, Event_Array<BidOrder>>;
using Camera_Position_Snapshot_Event = Server_Event<RPC_SERVER_ID::CAMERA_POSITION_SNAPSHOT, vec2>;
using Chunk_Ready_Event = Server_Event<RPC_SERVER_ID::CHUNK_READY, chunk_key, chunk_group_id, player_id>;
using Economy_Snapshot_Event = Server_Event<RPC_SERVER_ID::ECONOMY_SNAPSHOT, EconomySnapshot>;
using Exchange_Action_Result_Event =
    Server_Event<RPC_SERVER_ID::EXCHANGE_ACTION_RESULT, world_tile, block_id, EXCHANGE_ACTION_RESULT>;
using Exchange_Items_Snapshot_Event = Server_Event<RPC_SERVER_ID::EXCHANGE_ITEMS_SNAPSHOT, world_tile, block_id,
                                                   Event_Array<ItemStack>, Event_Array<ItemSlot>>;
using Player_Contract_Snapshot_Event =
    Server_Event<RPC_SERVER_ID::PLAYER_CONTRACT_SNAPSHOT, Event_Array<PlayerContract>>;
using Player_Contract_Upsert_Event = Server_Event<RPC_SERVER_ID::PLAYER_CONTRACT_UPSERT, PlayerContract>;
using Player_Login_Event = Server_Event<RPC_SERVER_ID::PLAYER_LOGIN, player_id>;
using Player_Logout_Event = Server_Event<RPC_SERVER_ID::PLAYER_LOGOUT, player_id>;
using Player_Timetable_Snapshot_Event = Server_Event<RPC_SERVER_ID::PLAYER_TIMETABLE_SNAPSHOT, PlayerTimetableSnapshot>;
using Player_Timetable_Update_Result_Event =
    Server_Event<RPC_SERVER_ID::PLAYER_TIMETABLE_UPDATE_RESULT, PLAYER_TIMETABLE_UPDATE_RESULT, u64>;
using Transactions_Snapshot_Event =
    Server_Event<RPC_SERVER_ID::TRANSACTIONS_SNAPSHOT, world_tile, block_id, Event_Array<Transaction>>;
using World_Clock_Snapshot_Event = Server_Event<RPC_SERVER_ID::WORLD_CLOCK_SNAPSHOT, f64, f64>;

// The table lists every event once, in id order.
inline constexpr RPC_SERVER_ID SERVER_EVENT_IDS[] = {
    Ask_Orders_Snapshot_Event::id,
    Bid_Orders_Snapshot_Event::id,
    Camera_Position_Snapshot_Event::id,
    Chunk_Ready_Event::id,
    Economy_Snapshot_Event::id,
    Exchange_Action_Result_Event::id,
    Exchange_Items_Snapshot_Event::id,
    Player_Contract_Snapshot_Event::id,
    Player_Contract_Upsert_Event::id,
    Player_Login_Event::id,
    Player_Logout_Event::id,
    Player_Timetable_Snapshot_Event::id,
    Player_Timetable_Update_Result_Event::id,
    Transactions_Snapshot_Event::id,
    World_Clock_Snapshot_Event::id,
};
static_assert(std::size(SERVER_EVENT_IDS) == enum_value_count<RPC_SERVER_ID>() - 1);
static_assert([] {
    for (std::size_t i = 0; i < std::size(SERVER_EVENT_IDS); ++i)
        if (static_cast<std::size_t>(SERVER_EVENT_IDS[i]) != i + 1) return false;
    return true;
}());
