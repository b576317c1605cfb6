/*
 * Decodes the world state a test client receives: tasks, craft orders, stockpiles, contracts, and
 * the orders, trades, items and figures of the exchange and economy. Object changes arrive as
 * replication messages and snapshots or results as RPC events; each reader unwraps one of the two
 * and returns nothing if the packet is of another sort. The fields are then read strictly in wire
 * order, and values a test does not need are still consumed, since skipping one would shift all
 * that follow. Readers check for failure after several reads, which relies on failed() staying set
 * once a read has run short.
 */
#include "tests/support/world_state_messages.h"

namespace {

constexpr std::uint8_t REPLICATION_UPSERT = 1;
constexpr std::uint8_t REPLICATION_UPDATE = 2;
constexpr std::uint8_t REPLICATION_DESTROY = 3;
constexpr std::uint8_t OBJECT_ITEMSTACK = 5;
constexpr int CONTRACT_TERMS = 16;
constexpr std::size_t TERM_TEXT_BYTES = 256;

// UPSERT and UPDATE are accepted alike because the callers read the same body for both; a destroy
// has another layout and must not pass.
bool is_upsert_or_update(const Replication_Message& message, std::uint8_t object) {
    return message.object_type == object &&
           (message.replication_type == REPLICATION_UPSERT || message.replication_type == REPLICATION_UPDATE);
}

// Reads one contract of fixed size: 56 bytes of header, then 16 terms of 288 bytes (four numbers
// and 256 bytes of text), 4664 in all. It may be followed by another contract, so the caller
// checks for the end of the bytes.
std::optional<Wire_Contract> read_contract(Wire_Reader& in) {
    Wire_Contract contract;
    contract.id = in.u64();
    contract.liege = in.u64();
    contract.vassal = in.u64();
    contract.proposed_by = in.u64();
    contract.status = in.s64();
    contract.supersedes = in.u64();
    contract.term_count = in.s64();
    for (int i = 0; i < CONTRACT_TERMS; ++i) {
        Wire_Contract_Term term;
        term.kind = in.s64();
        term.value_a = in.s64();
        term.value_b = in.s64();
        const std::int64_t length = in.s64();
        // The text takes its full 256 bytes however short it is; length says how many of them
        // count. A length of 5 keeps the first 5 bytes and drops 251.
        const Bytes text = in.take(TERM_TEXT_BYTES);
        // Checked before text is used, since the assign below needs the full 256 bytes. This also
        // catches a header that was cut short.
        if (in.failed()) return std::nullopt;
        if (length < 0 || length > static_cast<std::int64_t>(TERM_TEXT_BYTES)) return std::nullopt;
        term.text.assign(text.begin(), text.begin() + length);
        // Terms past term_count are read but not kept: with a count of 3, terms 0 to 2 are stored
        // and 3 to 15 only move the reader on.
        if (i < contract.term_count) contract.terms.push_back(term);
    }
    if (contract.term_count < 0 || contract.term_count > CONTRACT_TERMS) return std::nullopt;
    return contract;
}

}  // namespace

// Reads a task of any kind listed in the switch: a common head, the child ids, the tile, then a
// tail that depends on the kind. Members the kind does not carry keep their defaults.
std::optional<Wire_Task> read_task_message(const Received_Packet& packet) {
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message || !is_upsert_or_update(*message, world_state_wire::OBJECT_TASK)) return std::nullopt;
    Wire_Reader in(message->body);
    Wire_Task task;
    task.replication = message->replication_type;
    task.kind = in.u8();
    const std::uint8_t object = in.u8();
    const std::uint8_t kind = in.u8();
    // The kind comes before the object code and again after it. They must agree, because the kind
    // alone decides how the tail is read.
    if (in.failed() || object != world_state_wire::OBJECT_TASK || kind != task.kind) return std::nullopt;
    task.id = in.u64();
    task.owner = in.u64();
    task.parent = in.u64();
    task.assigned_fobble = in.u64();
    task.state = in.u8();
    const std::int64_t children = in.s64();
    // Each child id takes 8 bytes, so a count of 3 needs at least 24 left. More may remain, as the
    // tile and the tail follow.
    if (in.failed() || children < 0 || static_cast<std::uint64_t>(children) * 8 > in.remaining()) return std::nullopt;
    for (std::int64_t i = 0; i < children; ++i) task.children.push_back(in.u64());
    task.x = in.s64();
    task.y = in.s64();
    using namespace world_state_wire;
    // Passes over a string, which is an 8-byte length and then that many bytes. False means the
    // length is negative or larger than what is left, and the caller gives up the message.
    auto skip_string = [&] {
        const std::int64_t length = in.s64();
        if (in.failed() || length < 0 || static_cast<std::uint64_t>(length) > in.remaining()) return false;
        in.take(static_cast<std::size_t>(length));
        return true;
    };
    // Each case must consume its kind's tail exactly, including the values it drops, or the end
    // check after the switch refuses the message.
    switch (task.kind) {
    case BUILD_TASK:
        // The block is the target here, so both members get the one id, as for
        // BUILDSITE_HAUL_TASK; the other kinds leave block unset.
        task.block = task.target = in.u64();
        break;
    case BUILDSITE_HAUL_TASK:
        in.u8();   // haul state
        in.u8();   // has found item
        in.u64();  // item
        task.block = task.target = in.u64();
        break;
    case CRAFT_HAUL_TASK:
        in.u8();  // haul state
        task.target = in.u64();
        task.item = in.u8();
        task.amount = in.s32();
        in.u8();   // has found item
        in.u64();  // item
        break;
    case CRAFT_TASK:
        task.target = in.u64();
        task.craft_order = in.u64();
        task.item = in.u8();
        break;
    case EXCHANGE_DEPOSIT_TASK:
        in.u8();   // haul state
        in.u64();  // item
        task.target = in.u64();
        if (!skip_string()) return std::nullopt;
        in.s64();  // amount
        break;
    case EXCHANGE_WITHDRAW_TASK:
        task.target = in.u64();
        if (!skip_string()) return std::nullopt;
        in.s64();  // amount
        break;
    case GATHER_TASK:
    case HUNT_TASK:
    case REAP_TASK:
    case SOW_TASK:
    case WOODCUT_TASK:
    case MINE_ORE_TASK:
        task.target = in.u64();
        break;
    case STOCKPILE_HAUL_TASK:
        in.u8();   // haul state
        in.u64();  // item
        task.target = in.u64();
        break;
    case WALK_TASK:
        break;
    case EAT_TASK:
    case SLEEP_TASK:
        task.target = in.u64();
        task.target_fobble = in.u64();
        break;
    default:
        // The length of an unknown kind's tail cannot be told, so the message is refused rather
        // than read in part.
        return std::nullopt;
    }
    if (in.failed() || !in.at_end()) return std::nullopt;
    return task;
}

// A destroy carries no task record, only 17 bytes: the kind, the assigned fobble and the id.
std::optional<Wire_Task_Destroy> read_task_destroy_message(const Received_Packet& packet) {
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message || message->object_type != world_state_wire::OBJECT_TASK ||
        message->replication_type != world_state_wire::DESTROY)
        return std::nullopt;
    Wire_Reader in(message->body);
    Wire_Task_Destroy destroyed;
    destroyed.kind = in.u8();
    destroyed.assigned_fobble = in.u64();
    destroyed.id = in.u64();
    if (in.failed() || !in.at_end()) return std::nullopt;
    return destroyed;
}

std::optional<Wire_Craft_Order> read_craft_order_message(const Received_Packet& packet) {
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message || message->object_type != world_state_wire::OBJECT_CRAFTORDER) return std::nullopt;
    Wire_Reader in(message->body);
    Wire_Craft_Order order;
    order.replication_type = message->replication_type;
    // The workshop and its tile lead the body for every replication type. A destroy adds only the
    // id (32 bytes in all), the other two a whole record (40 bytes).
    order.workshop = in.u64();
    order.workshop_x = in.s64();
    order.workshop_y = in.s64();
    if (order.replication_type == world_state_wire::DESTROY) {
        order.id = in.u64();
    } else if (is_upsert_or_update(*message, world_state_wire::OBJECT_CRAFTORDER)) {
        const std::uint8_t object = in.u8();
        order.id = in.u64();
        order.state = in.u8();
        order.type = in.u8();
        order.item = in.u8();
        order.amount = in.s32();
        if (object != world_state_wire::OBJECT_CRAFTORDER) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (in.failed() || !in.at_end()) return std::nullopt;
    return order;
}

std::optional<Wire_Stockpile> read_stockpile_message(const Received_Packet& packet) {
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message || !is_upsert_or_update(*message, world_state_wire::OBJECT_STOCKPILE)) return std::nullopt;
    Wire_Reader in(message->body);
    Wire_Stockpile pile;
    pile.id = in.u64();
    pile.owner = in.u64();
    pile.start_x = in.s64();
    pile.start_y = in.s64();
    pile.end_x = in.s64();
    pile.end_y = in.s64();
    pile.current = in.s64();
    pile.capacity = in.s64();
    if (in.failed() || !in.at_end()) return std::nullopt;
    return pile;
}

// Gives one contract for an upsert event and any number for a snapshot. An empty list means a
// snapshot with a count of 0, while no value means another event or a malformed one.
std::optional<std::vector<Wire_Contract>> read_contract_event(const Received_Packet& packet) {
    std::optional<Rpc_Event> event = read_rpc_event(packet);
    if (!event) return std::nullopt;
    Wire_Reader in(event->arguments);
    std::vector<Wire_Contract> contracts;
    if (event->id == world_state_wire::PLAYER_CONTRACT_UPSERT_EVENT) {
        std::optional<Wire_Contract> one = read_contract(in);
        if (!one) return std::nullopt;
        contracts.push_back(*one);
    } else if (event->id == world_state_wire::PLAYER_CONTRACT_SNAPSHOT_EVENT) {
        const std::int64_t count = in.s64();
        if (in.failed() || count < 0) return std::nullopt;
        // The count is not compared with the bytes left; a count that is too high ends at the
        // first contract that cannot be read in full.
        for (std::int64_t i = 0; i < count; ++i) {
            std::optional<Wire_Contract> one = read_contract(in);
            if (!one) return std::nullopt;
            contracts.push_back(*one);
        }
    } else {
        return std::nullopt;
    }
    if (!in.at_end()) return std::nullopt;
    return contracts;
}

// Sums one item over the stacks that are either reserved or free, as asked, leaving out destroyed
// ones. With stacks of 5 reserved, 3 free and 2 destroyed, it gives 5 for true and 3 for false;
// with no match, 0.
std::int64_t Wire_Custody::amount(std::uint8_t item, bool reserved) const {
    std::int64_t sum = 0;
    for (const Wire_Custody_Stack& stack : stacks) {
        if (stack.item != item || (stack.state & world_state_wire::ITEM_DESTROYED) != 0) continue;
        // The state is a set of flags, so the bit is turned into a bool before it is compared.
        if (((stack.state & world_state_wire::ITEM_RESERVED) != 0) == reserved) sum += stack.count;
    }
    return sum;
}

std::optional<Wire_Order> read_order_message(const Received_Packet& packet) {
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message || message->object_type != world_state_wire::OBJECT_ORDER) return std::nullopt;
    Wire_Reader in(message->body);
    Wire_Order order;
    order.replication_type = message->replication_type;
    // Side, tile and exchange come first for every type, 25 bytes. A destroy then has just the
    // order id; the others have the 51-byte order record.
    order.side = in.u8();
    order.exchange_x = in.s64();
    order.exchange_y = in.s64();
    order.exchange = in.u64();
    if (message->replication_type == REPLICATION_DESTROY) {
        order.id = in.u64();
    } else if (message->replication_type == REPLICATION_UPSERT || message->replication_type == REPLICATION_UPDATE) {
        const std::uint8_t object = in.u8();
        const std::uint8_t side = in.u8();
        order.owner = in.u64();
        order.item = in.u8();
        order.price = in.s64();
        order.volume = in.s64();
        in.take(16);  // time
        order.id = in.u64();
        // The record repeats the side given at the front, and a mismatch refuses the message.
        if (object != world_state_wire::OBJECT_ORDER || side != order.side) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (in.failed() || !in.at_end()) return std::nullopt;
    return order;
}

// Accepts UPSERT only; an update or destroy of a transaction yields nothing.
std::optional<Wire_Transaction> read_transaction_message(const Received_Packet& packet) {
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message || message->object_type != world_state_wire::OBJECT_TRANSACTION ||
        message->replication_type != REPLICATION_UPSERT) {
        return std::nullopt;
    }
    Wire_Reader in(message->body);
    Wire_Transaction fill;
    fill.exchange = in.u64();
    in.s64();  // exchange tile
    in.s64();
    const std::uint8_t object = in.u8();
    fill.id = in.u64();
    fill.buyer = in.u64();
    fill.seller = in.u64();
    fill.item = in.u8();
    fill.price = in.s64();
    fill.volume = in.s64();
    in.take(16);  // time
    fill.game_created = in.f64();
    if (in.failed() || !in.at_end() || object != world_state_wire::OBJECT_TRANSACTION) return std::nullopt;
    return fill;
}

// The event id, not a field, tells whether these are asks or bids, and every order must carry that
// same side.
std::optional<Wire_Orders_Snapshot> read_orders_snapshot(const Received_Packet& packet) {
    std::optional<Rpc_Event> event = read_rpc_event(packet);
    if (!event) return std::nullopt;
    Wire_Orders_Snapshot snapshot;
    if (event->id == world_state_wire::ASK_ORDERS_SNAPSHOT_EVENT) snapshot.side = world_state_wire::ASK_ORDER;
    else if (event->id == world_state_wire::BID_ORDERS_SNAPSHOT_EVENT) snapshot.side = world_state_wire::BID_ORDER;
    else return std::nullopt;
    Wire_Reader in(event->arguments);
    snapshot.exchange_x = in.s64();
    snapshot.exchange_y = in.s64();
    snapshot.exchange = in.u64();
    // The orders are the last thing in the event, so the size must match exactly: 2 orders need
    // 102 bytes left, no more and no fewer.
    const std::int64_t count = in.s64();
    // An order is 51 bytes: object and side codes, owner, item, price, volume, time and id.
    if (in.failed() || count < 0 || static_cast<std::uint64_t>(count) * 51 != in.remaining()) return std::nullopt;
    for (std::int64_t i = 0; i < count; ++i) {
        Wire_Order order;
        // Side, tile and exchange stand once in the snapshot's head and are copied into each
        // order, so that it can be used on its own. Its replication_type is not set here.
        order.side = snapshot.side;
        order.exchange_x = snapshot.exchange_x;
        order.exchange_y = snapshot.exchange_y;
        order.exchange = snapshot.exchange;
        const std::uint8_t object = in.u8();
        const std::uint8_t side = in.u8();
        order.owner = in.u64();
        order.item = in.u8();
        order.price = in.s64();
        order.volume = in.s64();
        in.take(16);  // time
        order.id = in.u64();
        if (object != world_state_wire::OBJECT_ORDER || side != snapshot.side) return std::nullopt;
        snapshot.orders.push_back(order);
    }
    if (in.failed() || !in.at_end()) return std::nullopt;
    return snapshot;
}

std::optional<Wire_Transactions_Snapshot> read_transactions_snapshot(const Received_Packet& packet) {
    std::optional<Rpc_Event> event = read_rpc_event(packet);
    if (!event || event->id != world_state_wire::TRANSACTIONS_SNAPSHOT_EVENT) return std::nullopt;
    Wire_Reader in(event->arguments);
    Wire_Transactions_Snapshot snapshot;
    snapshot.exchange_x = in.s64();
    snapshot.exchange_y = in.s64();
    snapshot.exchange = in.u64();
    // As with orders, the trades must fill the rest of the event exactly: 2 of them take 132
    // bytes.
    const std::int64_t count = in.s64();
    // A trade is 66 bytes: object code, id, buyer, seller, item, price, volume, time and game time.
    if (in.failed() || count < 0 || static_cast<std::uint64_t>(count) * 66 != in.remaining()) return std::nullopt;
    for (std::int64_t i = 0; i < count; ++i) {
        Wire_Transaction fill;
        // A trade in the list does not repeat its exchange, so it is copied from the head.
        fill.exchange = snapshot.exchange;
        const std::uint8_t object = in.u8();
        fill.id = in.u64();
        fill.buyer = in.u64();
        fill.seller = in.u64();
        fill.item = in.u8();
        fill.price = in.s64();
        fill.volume = in.s64();
        in.take(16);  // time
        fill.game_created = in.f64();
        if (object != world_state_wire::OBJECT_TRANSACTION) return std::nullopt;
        snapshot.fills.push_back(fill);
    }
    if (in.failed() || !in.at_end()) return std::nullopt;
    return snapshot;
}

// Keeps the day, the priced items and the wealth figures, and steps over the rest by size. The
// three lists still have their counts checked, so a wrong layout tends to show up as a refusal.
std::optional<Wire_Economy_Snapshot> read_economy_snapshot(const Received_Packet& packet) {
    std::optional<Rpc_Event> event = read_rpc_event(packet);
    if (!event || event->id != world_state_wire::ECONOMY_SNAPSHOT_EVENT) return std::nullopt;
    Wire_Reader in(event->arguments);
    Wire_Economy_Snapshot snapshot;
    snapshot.game_day = in.s64();
    in.u8();                // status
    in.f64();               // generated at
    in.take(8 * 8 + 3);     // the day's output: eight figures, two flags, its status
    in.take(8 + 8 + 1 + 8); // world wealth, gold supply, its flag, the asker's previous closing wealth
    // A price is 36 bytes, the item code and 35 more. This test allows bytes left over because
    // wealth, lines and days follow.
    const std::int64_t prices = in.s64();
    if (in.failed() || prices < 0 || static_cast<std::uint64_t>(prices) * 36 > in.remaining()) return std::nullopt;
    for (std::int64_t i = 0; i < prices; ++i) {
        snapshot.price_items.push_back(in.u8());
        in.take(35);  // price, source, volume, depth, confidence, day, status
    }
    snapshot.wealth_owner = in.u64();
    in.s64();  // day
    snapshot.wealth_gold = in.s64();
    in.s64();  // everything else
    snapshot.wealth_total = in.s64();
    in.take(2);  // valid, status
    // The lines are 26 bytes each and are skipped in one step: 4 lines take 104 bytes.
    const std::int64_t lines = in.s64();
    if (in.failed() || lines < 0 || static_cast<std::uint64_t>(lines) * 26 > in.remaining()) return std::nullopt;
    in.take(static_cast<std::size_t>(lines) * 26);
    // The days are counted but not read. The exact size test stands in for the usual end check, so
    // bytes are still left in the reader when the snapshot is returned.
    const std::int64_t days = in.s64();
    // A closed day is 50 bytes: six figures and two flags.
    if (in.failed() || days < 0 || static_cast<std::uint64_t>(days) * 50 != in.remaining()) return std::nullopt;
    return snapshot;
}

// The event is exactly 25 bytes: the tile, the exchange and a one-byte result, which is passed on
// uninterpreted.
std::optional<Wire_Exchange_Result> read_exchange_action_result(const Received_Packet& packet) {
    std::optional<Rpc_Event> event = read_rpc_event(packet);
    if (!event || event->id != world_state_wire::EXCHANGE_ACTION_RESULT_EVENT) return std::nullopt;
    Wire_Reader in(event->arguments);
    Wire_Exchange_Result result;
    result.exchange_x = in.s64();
    result.exchange_y = in.s64();
    result.exchange = in.u64();
    result.result = in.u8();
    if (in.failed() || !in.at_end()) return std::nullopt;
    return result;
}

std::optional<Wire_World_Clock> read_world_clock_snapshot(const Received_Packet& packet) {
    std::optional<Rpc_Event> event = read_rpc_event(packet);
    if (!event || event->id != world_state_wire::WORLD_CLOCK_SNAPSHOT_EVENT) return std::nullopt;
    Wire_Reader in(event->arguments);
    Wire_World_Clock clock;
    clock.elapsed_game_seconds = in.f64();
    clock.rate = in.f64();
    if (in.failed() || !in.at_end()) return std::nullopt;
    return clock;
}

// The event holds two lists of equal length, first the stacks and then their slots. The first pass
// creates the entries, the second adds to each the holder named by its slot.
std::optional<Wire_Custody> read_exchange_items_snapshot(const Received_Packet& packet) {
    std::optional<Rpc_Event> event = read_rpc_event(packet);
    if (!event || event->id != world_state_wire::EXCHANGE_ITEMS_SNAPSHOT_EVENT) return std::nullopt;
    Wire_Reader in(event->arguments);
    in.s64();  // exchange tile
    in.s64();
    Wire_Custody custody;
    custody.exchange = in.u64();
    // A stack takes 27 bytes and the slots come after, so more may be left: 2 stacks need at least
    // 54.
    const std::int64_t stacks = in.s64();
    if (in.failed() || stacks < 0 || static_cast<std::uint64_t>(stacks) * 27 > in.remaining()) return std::nullopt;
    for (std::int64_t i = 0; i < stacks; ++i) {
        Wire_Custody_Stack stack;
        const std::uint8_t object = in.u8();
        stack.id = in.u64();
        stack.owner = in.u64();
        stack.item = in.u8();
        stack.count = in.s64();
        stack.state = in.u8();
        if (object != OBJECT_ITEMSTACK) return std::nullopt;
        custody.stacks.push_back(stack);
    }
    // There must be one slot for each stack, 42 bytes apiece, and nothing after them: 2 slots need
    // exactly 84 bytes.
    const std::int64_t slots = in.s64();
    if (in.failed() || slots != stacks || static_cast<std::uint64_t>(slots) * 42 != in.remaining()) return std::nullopt;
    for (Wire_Custody_Stack& stack : custody.stacks) {
        stack.holder_kind = in.u8();
        stack.holder = in.u64();
        in.take(16 + 8);  // tile, index
        const std::uint64_t stack_id = in.u64();
        in.u8();  // slot state
        // The lists are paired by position, so the slot must name the same stack id; otherwise a
        // holder would be given to the wrong stack.
        if (stack_id != stack.id) return std::nullopt;
    }
    if (in.failed() || !in.at_end()) return std::nullopt;
    return custody;
}
