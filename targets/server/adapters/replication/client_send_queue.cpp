#include "targets/server/adapters/replication/client_send_queue.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "engine/wire/packet_type.h"
#include "engine/wire/replication_head.h"
#include "game/object/kind_codes.h"
#include "targets/server/adapters/replication/entity_update_batching.h"
#include "targets/server/adapters/replication/player_sessions.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t HEAD_BYTES = 3;
// An entity entry: its kind code, then the record, whose common part holds the object code, the kind
// code, the id, the owner, three vectors, the health and the lifecycle state.
constexpr std::size_t ENTITY_ID_AT = 3;
constexpr std::size_t ENTITY_COMMON_BYTES = 1 + 47;
constexpr std::size_t ANIMAL_ENTRY_BYTES = ENTITY_COMMON_BYTES + 17;
// A Fobble's entry: the common part, its target, its name (count and bytes), then 63 bytes.
constexpr std::size_t FOBBLE_NAME_AT = ENTITY_COMMON_BYTES + 8;
constexpr std::size_t FOBBLE_FIXED_BYTES = FOBBLE_NAME_AT + 8 + 63;
// An item UPSERT's or UPDATE's body: the stack (object code, id, owner, kind, count, state) and its slot.
constexpr std::size_t ITEM_BODY_BYTES = 27 + 42;
// A block entry: its kind code, then the record, whose common part of 83 bytes begins with the object code,
// the kind code and the id. A Workshop's record holds its craft orders (a count, then 16 bytes each) after
// its type and state.
constexpr std::size_t BLOCK_ID_AT = 3;
constexpr std::size_t BLOCK_COMMON_BYTES = 83;
constexpr std::size_t WORKSHOP_ORDERS_AT = 1 + BLOCK_COMMON_BYTES + 2;
constexpr std::size_t WORKSHOP_FIXED_BYTES = 1 + 98;
constexpr std::size_t CRAFT_ORDER_BYTES = 16;
// The stockpile body: id, owner, start, end, current, capacity.
constexpr std::size_t STOCKPILE_BODY_BYTES = 64;
// A craft order's UPSERT or UPDATE: the workshop's id and tile, then the record (object code, id, ...);
// its DESTROY: the workshop's id and tile, then the order's id.
constexpr std::size_t CRAFT_ORDER_RECORD_AT = 8 + 16;
constexpr std::size_t CRAFT_ORDER_BODY_BYTES = CRAFT_ORDER_RECORD_AT + CRAFT_ORDER_BYTES;
constexpr std::size_t CRAFT_ORDER_DESTROY_BYTES = CRAFT_ORDER_RECORD_AT + 8;
// An exchange order's UPSERT or UPDATE: its side's code, the exchange's tile and id, then the record of 51
// bytes (object code, side, owner, item kind, price, volume, time, id); its DESTROY: the side, the tile, the
// exchange's id and the order's id.
constexpr std::size_t ORDER_EXCHANGE_AT = 1 + 16;
constexpr std::size_t ORDER_RECORD_AT = ORDER_EXCHANGE_AT + 8;
constexpr std::size_t ORDER_ID_AT = ORDER_RECORD_AT + 43;
constexpr std::size_t ORDER_BODY_BYTES = ORDER_RECORD_AT + 51;
constexpr std::size_t ORDER_DESTROY_BYTES = ORDER_RECORD_AT + 8;
// A task's UPSERT or UPDATE: its kind code, then the record: object code, kind code, id, owner, parent,
// assigned creature, state, the children (a count, then their ids), the tile, then the kind's own fields.
// Its DESTROY: the kind code, the assigned creature's id, the task's id.
constexpr std::size_t TASK_ID_AT = 3;
constexpr std::size_t TASK_CHILDREN_AT = 1 + 35;
constexpr std::size_t TASK_COMMON_BYTES = 1 + 59;
constexpr std::size_t TASK_DESTROY_BYTES = 1 + 8 + 8;
// A transaction's UPSERT: the exchange's id and tile, then the record of 66 bytes (object code, id, ...).
constexpr std::size_t TRANSACTION_RECORD_AT = 8 + 16;
constexpr std::size_t TRANSACTION_BODY_BYTES = TRANSACTION_RECORD_AT + 66;
// A player's UPSERT: the record (object code, id, then the rest).
constexpr std::size_t PLAYER_ID_AT = 1;

u64 read_u64(const u8* at) {
    u64 value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
    return value;
}

// The length of the entity entry at the start of `bytes`, or 0 when it is not one this reader knows.
std::size_t entity_entry_bytes(const u8* bytes, std::size_t count) {
    if (count < ANIMAL_ENTRY_BYTES) return 0;
    // The record repeats the object code and the kind: anything else is not an entry.
    if (bytes[1] != static_cast<u8>(OBJECT_TYPE::ENTITY) || bytes[2] != bytes[0]) return 0;
    switch (static_cast<ENTITY_TYPE>(bytes[0])) {
    case ENTITY_TYPE::COW:
    case ENTITY_TYPE::PIG:
        return ANIMAL_ENTRY_BYTES;
    case ENTITY_TYPE::FOBBLE: {
        if (count < FOBBLE_NAME_AT + 8) return 0;
        const u64 name = read_u64(bytes + FOBBLE_NAME_AT);
        if (name > count || FOBBLE_FIXED_BYTES + name > count) return 0;
        return FOBBLE_FIXED_BYTES + static_cast<std::size_t>(name);
    }
    default:
        return 0;
    }
}

// The length of the block entry at the start of `bytes`, or 0 when it is not one this reader knows.
std::size_t block_entry_bytes(const u8* bytes, std::size_t count) {
    if (count < 1 + BLOCK_COMMON_BYTES) return 0;
    if (bytes[1] != static_cast<u8>(OBJECT_TYPE::BLOCK) || bytes[2] != bytes[0]) return 0;
    switch (static_cast<BLOCK_TYPE>(bytes[0])) {
    case BLOCK_TYPE::BED:
    case BLOCK_TYPE::DOOR:
    case BLOCK_TYPE::EXCHANGE:
    case BLOCK_TYPE::WALL:
        return 1 + BLOCK_COMMON_BYTES;
    case BLOCK_TYPE::BUSH:
        return 1 + BLOCK_COMMON_BYTES + 13;
    case BLOCK_TYPE::TREE:
    case BLOCK_TYPE::IRONORE:
        return 1 + BLOCK_COMMON_BYTES + 8;
    case BLOCK_TYPE::WHEAT:
        return 1 + BLOCK_COMMON_BYTES + 5;
    case BLOCK_TYPE::WORKSHOP: {
        if (count < WORKSHOP_ORDERS_AT + 8) return 0;
        const u64 orders = read_u64(bytes + WORKSHOP_ORDERS_AT);
        if (orders > count / CRAFT_ORDER_BYTES) return 0;
        return WORKSHOP_FIXED_BYTES + static_cast<std::size_t>(orders) * CRAFT_ORDER_BYTES;
    }
    default:
        return 0;
    }
}

// The hold's own reference goes; a packet nobody holds any more is freed.
void let_go(ENetPacket* packet) {
    packet->referenceCount -= 1;
    if (packet->referenceCount == 0) enet_packet_destroy(packet);
}

ENetPacket* build_packet(u8 replication, u8 object, const u8* body, std::size_t count) {
    ENetPacket* packet = enet_packet_create(nullptr, HEAD_BYTES + count, ENET_PACKET_FLAG_RELIABLE);
    if (!packet) return nullptr;
    packet->data[0] = static_cast<u8>(PACKET_TYPE::REPLICATION);
    packet->data[1] = replication;
    packet->data[2] = object;
    if (count > 0) std::memcpy(packet->data + HEAD_BYTES, body, count);
    // The caller's reference, as for a packet the backlog kept.
    packet->referenceCount = 1;
    return packet;
}

constexpr u8 UPSERT = static_cast<u8>(REPLICATION_TYPE::UPSERT);
constexpr u8 UPDATE = static_cast<u8>(REPLICATION_TYPE::UPDATE);
constexpr u8 DESTROY = static_cast<u8>(REPLICATION_TYPE::DESTROY);
constexpr u8 BLOCK = static_cast<u8>(OBJECT_TYPE::BLOCK);
constexpr u8 CRAFTORDER = static_cast<u8>(OBJECT_TYPE::CRAFTORDER);
constexpr u8 ENTITY = static_cast<u8>(OBJECT_TYPE::ENTITY);
constexpr u8 ITEM = static_cast<u8>(OBJECT_TYPE::ITEM);
constexpr u8 ORDER = static_cast<u8>(OBJECT_TYPE::ORDER);
constexpr u8 PLAYER = static_cast<u8>(OBJECT_TYPE::PLAYER);
constexpr u8 STOCKPILE = static_cast<u8>(OBJECT_TYPE::STOCKPILE);
constexpr u8 TASK = static_cast<u8>(OBJECT_TYPE::TASK);
constexpr u8 TRANSACTION = static_cast<u8>(OBJECT_TYPE::TRANSACTION);

}  // namespace

void Client_Backlog::push(u8 channel, ENetPacket* packet, f64 now) {
    // Held while it is read; a packet copied, and held by nobody else, is freed when this returns.
    packet->referenceCount += 1;
    push_held(channel, packet, now);
    let_go(packet);
}

void Client_Backlog::push_held(u8 channel, ENetPacket* packet, f64 now) {
    const u8* data = packet->data;
    const std::size_t count = packet->dataLength;
    // Replication travels on channel 0 with everything it must stay in order with; what a reader here does
    // not know waits as it is.
    const bool replication = channel == 0 && count >= HEAD_BYTES && data[0] == static_cast<u8>(PACKET_TYPE::REPLICATION);
    const u8 type = replication ? data[1] : 0;
    const u8 object = replication ? data[2] : 0;
    const u8* body = data + HEAD_BYTES;
    const std::size_t body_bytes = count - (replication ? HEAD_BYTES : 0);
    if (replication && object == ENTITY) {
        if (type == DESTROY && body_bytes == 9) {
            push_keyed(DESTROY, {ENTITY, 0, read_u64(body + 1), 0}, {body, body + body_bytes}, channel, now);
            return;
        }
        if (type == UPSERT || type == UPDATE) {
            // Every entry must read whole before any is taken apart: a batch this reader cannot follow
            // waits as it came.
            std::size_t at = 0;
            std::size_t entries = 0;
            while (at < body_bytes) {
                const std::size_t entry = entity_entry_bytes(body + at, body_bytes - at);
                if (entry == 0) break;
                at += entry;
                entries += 1;
            }
            if (at == body_bytes && entries > 0 && (type == UPDATE || entries == 1)) {
                for (at = 0; at < body_bytes;) {
                    const std::size_t entry = entity_entry_bytes(body + at, body_bytes - at);
                    push_keyed(type, {ENTITY, 0, read_u64(body + at + ENTITY_ID_AT), 0}, {body + at, body + at + entry}, channel, now);
                    at += entry;
                }
                return;
            }
        }
    }
    if (replication && object == ITEM) {
        if (type == DESTROY && body_bytes == 8) {
            push_keyed(DESTROY, {ITEM, 0, read_u64(body), 0}, {body, body + body_bytes}, channel, now);
            return;
        }
        if ((type == UPSERT || type == UPDATE) && body_bytes == ITEM_BODY_BYTES) {
            push_keyed(type, {ITEM, 0, read_u64(body + 1), 0}, {body, body + body_bytes}, channel, now);
            return;
        }
    }
    if (replication && (type == UPSERT || type == UPDATE || type == DESTROY) && push_record(type, object, body, body_bytes, channel, now)) {
        return;
    }
    const u64 place = head_place_ + waiting_.size();
    packet->referenceCount += 1;
    Waiting& waiting = waiting_.emplace_back();
    waiting.packet = packet;
    waiting.queued_at = now;
    waiting.channel = channel;
    live_ += 1;
    if (replication) {
        // What this reader does not take apart (a snapshot's batch of blocks, a layout it does not know) may
        // show any object of its family, and a block any workshop's craft orders: nothing merges past it.
        close_merging(object, place);
        if (object == BLOCK) close_merging(CRAFTORDER, place);
    }
}

bool Client_Backlog::push_record(u8 type, u8 object, const u8* body, std::size_t bytes, u8 channel, f64 now) {
    const bool record = type != DESTROY;
    auto keyed = [&](Key key, const std::vector<u64>& children = {}) {
        return push_keyed(type, key, {body, body + bytes}, channel, now, children);
    };
    switch (object) {
    case BLOCK: {
        // One block, its whole record even in a DESTROY; several back to back are a snapshot's batch.
        if (block_entry_bytes(body, bytes) != bytes) return false;
        const u64 place = keyed({BLOCK, 0, read_u64(body + BLOCK_ID_AT), 0});
        // A workshop's record holds its craft orders: a later record of one of them stays behind it.
        if (body[0] == static_cast<u8>(BLOCK_TYPE::WORKSHOP)) close_merging(CRAFTORDER, place);
        return true;
    }
    case STOCKPILE:
        if (!record || bytes != STOCKPILE_BODY_BYTES) return false;
        keyed({STOCKPILE, 0, read_u64(body), 0});
        return true;
    case CRAFTORDER:
        if (record && bytes == CRAFT_ORDER_BODY_BYTES && body[CRAFT_ORDER_RECORD_AT] == CRAFTORDER) {
            keyed({CRAFTORDER, 0, read_u64(body + CRAFT_ORDER_RECORD_AT + 1), read_u64(body)});
            return true;
        }
        if (!record && bytes == CRAFT_ORDER_DESTROY_BYTES) {
            keyed({CRAFTORDER, 0, read_u64(body + CRAFT_ORDER_RECORD_AT), read_u64(body)});
            return true;
        }
        return false;
    case ORDER:
        if (record && bytes == ORDER_BODY_BYTES && body[ORDER_RECORD_AT] == ORDER) {
            keyed({ORDER, body[0], read_u64(body + ORDER_ID_AT), read_u64(body + ORDER_EXCHANGE_AT)});
            return true;
        }
        if (!record && bytes == ORDER_DESTROY_BYTES) {
            keyed({ORDER, body[0], read_u64(body + ORDER_RECORD_AT), read_u64(body + ORDER_EXCHANGE_AT)});
            return true;
        }
        return false;
    case TASK: {
        if (!record) {
            if (bytes != TASK_DESTROY_BYTES) return false;
            keyed({TASK, 0, read_u64(body + 9), 0});
            return true;
        }
        if (bytes < TASK_COMMON_BYTES || body[1] != TASK || body[2] != body[0]) return false;
        const u64 count = read_u64(body + TASK_CHILDREN_AT);
        if (count > (bytes - TASK_COMMON_BYTES) / 8) return false;
        std::vector<u64> children(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < children.size(); ++i) children[i] = read_u64(body + TASK_CHILDREN_AT + 8 + 8 * i);
        keyed({TASK, 0, read_u64(body + TASK_ID_AT), 0}, children);
        return true;
    }
    case PLAYER:
        if (type != UPSERT || bytes < PLAYER_ID_AT + 8 || body[0] != PLAYER) return false;
        keyed({PLAYER, 0, read_u64(body + PLAYER_ID_AT), 0});
        return true;
    case TRANSACTION:
        if (type != UPSERT || bytes != TRANSACTION_BODY_BYTES || body[TRANSACTION_RECORD_AT] != TRANSACTION) return false;
        keyed({TRANSACTION, 0, read_u64(body + TRANSACTION_RECORD_AT + 1), 0});
        return true;
    default:
        return false;
    }
}

void Client_Backlog::close_merging(u8 object, u64 place) {
    if (object < closed_before_.size()) closed_before_[object] = std::max(closed_before_[object], place);
}

Client_Backlog::Waiting* Client_Backlog::at(u64 place) {
    if (place < head_place_ || place - head_place_ >= waiting_.size()) return nullptr;
    Waiting& waiting = waiting_[place - head_place_];
    return waiting.live ? &waiting : nullptr;
}

void Client_Backlog::kill(Waiting& waiting) {
    if (waiting.packet) let_go(waiting.packet);
    waiting.packet = nullptr;
    waiting.body = {};
    waiting.live = false;
    live_ -= 1;
}

u64 Client_Backlog::push_keyed(u8 replication, Key key, std::vector<u8> body, u8 channel, f64 now, const std::vector<u64>& children) {
    const u64 place = head_place_ + waiting_.size();
    auto found = latest_.find(key);
    // A message before the family's closed place stays as it is: a later record would pass one that shows
    // the object too.
    const bool open = found != latest_.end() && found->second >= closed_before_[key.object];
    Waiting* last = open ? at(found->second) : nullptr;
    if (last && last->replication != DESTROY && replication != DESTROY) {
        // A task that lists a child whose message waits after the task's own goes after it, as it came.
        for (u64 child : children) {
            auto waiting_child = latest_.find(Key{TASK, 0, child, 0});
            if (waiting_child != latest_.end() && waiting_child->second > found->second && at(waiting_child->second)) {
                last = nullptr;
                break;
            }
        }
    }
    if (last && last->replication != DESTROY) {
        if (replication == DESTROY) {
            // The client need not hear of the record at all: the DESTROY says it is gone, and one already
            // waiting before the record says the same.
            if (at(last->before)) {
                found->second = last->before;
                kill(*last);
                return found->second;
            }
            last->replication = DESTROY;
        } else if (replication == UPSERT) {
            last->replication = UPSERT;
        }
        // The later message carries the whole record: it supersedes the earlier one in the earlier's place.
        last->body = std::move(body);
        return found->second;
    }
    // A second DESTROY says nothing the first does not.
    if (last && replication == DESTROY) return found->second;
    Waiting& waiting = waiting_.emplace_back();
    waiting.body = std::move(body);
    waiting.queued_at = now;
    waiting.before = last ? found->second : 0;
    waiting.key = key;
    waiting.channel = channel;
    waiting.replication = replication;
    live_ += 1;
    latest_[key] = place;
    return place;
}

void Client_Backlog::drop_dead_head() {
    while (!waiting_.empty() && !waiting_.front().live) {
        waiting_.pop_front();
        head_place_ += 1;
    }
}

ENetPacket* Client_Backlog::pop(u8& channel) {
    drop_dead_head();
    if (waiting_.empty()) return nullptr;
    auto take_front = [&](Waiting& front) {
        if (front.replication != 0) {
            auto found = latest_.find(front.key);
            if (found != latest_.end() && found->second == head_place_) latest_.erase(found);
        }
        front.live = false;
        live_ -= 1;
    };
    Waiting& front = waiting_.front();
    channel = front.channel;
    if (front.packet) {
        ENetPacket* packet = front.packet;
        front.packet = nullptr;
        take_front(front);
        drop_dead_head();
        return packet;
    }
    if (front.key.object == ENTITY && front.replication == UPDATE) {
        // The creature updates that follow each other go in batches again, each within a batch's limit; an
        // entry alone past the limit goes alone, as the batching sends it.
        std::vector<u8> batch;
        batch.reserve(ENTITY_UPDATE_PACKET_LIMIT);
        std::size_t entries = 0;
        while (!waiting_.empty()) {
            Waiting& next = waiting_.front();
            if (!next.live) {
                drop_dead_head();
                continue;
            }
            if (next.packet || next.key.object != ENTITY || next.replication != UPDATE || next.channel != channel) break;
            if (entries > 0 && static_cast<s64>(HEAD_BYTES + batch.size() + next.body.size()) > ENTITY_UPDATE_PACKET_LIMIT) break;
            batch.insert(batch.end(), next.body.begin(), next.body.end());
            entries += 1;
            take_front(next);
            next.body = {};
            drop_dead_head();
        }
        return build_packet(UPDATE, ENTITY, batch.data(), batch.size());
    }
    ENetPacket* packet = build_packet(front.replication, front.key.object, front.body.data(), front.body.size());
    take_front(front);
    front.body = {};
    drop_dead_head();
    return packet;
}

f64 Client_Backlog::oldest_queued_at() const {
    for (const Waiting& waiting : waiting_) {
        if (waiting.live) return waiting.queued_at;
    }
    return 0.0;
}

void Client_Backlog::clear() {
    for (Waiting& waiting : waiting_) {
        if (waiting.live && waiting.packet) let_go(waiting.packet);
    }
    head_place_ += waiting_.size();
    waiting_.clear();
    latest_.clear();
    live_ = 0;
}

namespace {

struct Client_Queue {
    Client_Backlog backlog;
    // What ENet holds for the peer as last read from it, plus what was handed over since.
    s64 packets_in_enet = 0;
    s64 bytes_in_enet = 0;
    // When messages last began to wait, and whether the line that says so was written.
    f64 behind_since = 0.0;
    bool noted_behind = false;
};

f64 (*queue_clock)() = clock_seconds;
std::unordered_map<ENetPeer*, Client_Queue> queues;

// Packets ENet has not yet had acknowledged for the peer: sent and waiting for their acknowledgement, or
// not sent yet. A packet in fragments counts once per fragment, as ENet sends and walks them.
void read_enet_load(ENetPeer* peer, Client_Queue& queue) {
    queue.packets_in_enet = 0;
    queue.bytes_in_enet = 0;
    for (ENetList* list : {&peer->sentReliableCommands, &peer->outgoingCommands}) {
        for (ENetListIterator at = enet_list_begin(list); at != enet_list_end(list); at = enet_list_next(at)) {
            const ENetOutgoingCommand* command = reinterpret_cast<const ENetOutgoingCommand*>(at);
            if (!command->packet) continue;
            queue.packets_in_enet += 1;
            queue.bytes_in_enet += command->fragmentLength;
        }
    }
}

bool room_in_enet(const Client_Queue& queue) {
    return queue.packets_in_enet < CLIENT_SEND_BOUND_PACKETS && queue.bytes_in_enet < CLIENT_SEND_BOUND_BYTES;
}

bool hand_to_enet(ENetPeer* peer, Client_Queue& queue, u8 channel, ENetPacket* packet) {
    if (peer->state != ENET_PEER_STATE_CONNECTED) return false;
    if (enet_peer_send(peer, channel, packet) != 0) return false;
    queue.packets_in_enet += 1;
    queue.bytes_in_enet += static_cast<s64>(packet->dataLength);
    return true;
}

void hand_over_waiting(ENetPeer* peer, Client_Queue& queue, bool past_bound) {
    while (!queue.backlog.empty() && (past_bound || room_in_enet(queue))) {
        u8 channel = 0;
        ENetPacket* packet = queue.backlog.pop(channel);
        if (!packet) break;
        // The pop's reference goes once ENet has taken its own, or with the packet when ENet refuses it
        // (the peer is gone: what waits for it goes with its connection).
        hand_to_enet(peer, queue, channel, packet);
        let_go(packet);
    }
}

}  // namespace

bool client_send_queue_send(ENetPeer* peer, u8 channel, ENetPacket* packet) {
    if (!peer || !packet || peer->state != ENET_PEER_STATE_CONNECTED) return false;
    auto [found, made] = queues.try_emplace(peer);
    Client_Queue& queue = found->second;
    if (made) read_enet_load(peer, queue);
    if (queue.backlog.empty() && room_in_enet(queue)) return hand_to_enet(peer, queue, channel, packet);
    if (queue.backlog.empty()) queue.behind_since = queue_clock();
    queue.backlog.push(channel, packet, queue_clock());
    return true;
}

void pump_client_send_queues() {
    for (auto at = queues.begin(); at != queues.end();) {
        ENetPeer* peer = at->first;
        Client_Queue& queue = at->second;
        if (!queue.backlog.empty()) {
            read_enet_load(peer, queue);
            hand_over_waiting(peer, queue, false);
            if (queue.backlog.empty() && queue.noted_behind) {
                log(LOG_VERBOSE_ONLY, LOG_TOPIC_PERF, "client.backlog caught_up player=% behind_ms=%", make_client_context(peer).id,
                    static_cast<s64>((queue_clock() - queue.behind_since) * 1000.0));
            }
        }
        // Nothing waits: the entry goes, and the peer's next send reads afresh what ENet holds for it, so a
        // peer that keeps up costs one look at ENet per pump at most and a peer that is gone costs nothing.
        if (queue.backlog.empty()) {
            at = queues.erase(at);
            continue;
        }
        ++at;
    }
}

bool client_send_queue_behind(ENetPeer* peer) {
    auto found = queues.find(peer);
    return found != queues.end() && !found->second.backlog.empty();
}

s64 client_send_queue_waiting_count(ENetPeer* peer) {
    auto found = queues.find(peer);
    return found == queues.end() ? 0 : found->second.backlog.size();
}

std::vector<ENetPeer*> take_clients_behind_too_long() {
    std::vector<ENetPeer*> lagging;
    const f64 now = queue_clock();
    for (auto& [peer, queue] : queues) {
        if (queue.backlog.empty()) continue;
        if (!queue.noted_behind && now - queue.behind_since >= CLIENT_SEND_BEHIND_NOTE) {
            queue.noted_behind = true;
            log(LOG_VERBOSE_ONLY, LOG_TOPIC_PERF, "client.backlog behind player=% waiting=% packets_in_enet=% bytes_in_enet=%",
                make_client_context(peer).id, queue.backlog.size(), queue.packets_in_enet, queue.bytes_in_enet);
        }
        const f64 behind = now - queue.backlog.oldest_queued_at();
        if (behind < CLIENT_SEND_LAG_LIMIT) continue;
        char host[64] = {};
        enet_address_get_host_ip(&peer->address, host, sizeof host);
        log(LOG_NONE, LOG_TOPIC_NETWORK,
            "Disconnecting the client of player % at %:%: it has not taken what it was sent for % s (% messages waiting).",
            make_client_context(peer).id, std::string_view(host), peer->address.port, static_cast<s64>(behind),
            queue.backlog.size());
        lagging.push_back(peer);
    }
    return lagging;
}

void client_send_queue_connection_changed(ENetPeer* peer) { queues.erase(peer); }

void client_send_queue_hand_over_all() {
    for (auto& [peer, queue] : queues) hand_over_waiting(peer, queue, true);
}

void reset_client_send_queues() { queues.clear(); }

void set_client_send_queue_clock(f64 (*clock)()) { queue_clock = clock ? clock : clock_seconds; }
