#pragma once

// Reads what a client learns of the world outside the chunks: tasks (UPSERT, UPDATE and DESTROY TASK),
// stockpiles (UPSERT and UPDATE STOCKPILE), contracts (the PLAYER_CONTRACT_SNAPSHOT and PLAYER_CONTRACT_UPSERT
// events), the market (ORDER and TRANSACTION messages, the EXCHANGE_ACTION_RESULT and EXCHANGE_ITEMS_SNAPSHOT
// events) and the world clock (the WORLD_CLOCK_SNAPSHOT event). Like the
// rest of the test client it is made from the wire layouts alone, never from the server's packet code.

#include "tests/support/test_client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace world_state_wire {
constexpr std::uint8_t OBJECT_CRAFTORDER = 2;
constexpr std::uint8_t OBJECT_STOCKPILE = 8;
constexpr std::uint8_t OBJECT_TASK = 9;

// Replication kinds.
constexpr std::uint8_t UPSERT = 1;
constexpr std::uint8_t UPDATE = 2;
constexpr std::uint8_t DESTROY = 3;

// Task kinds.
constexpr std::uint8_t BUILD_TASK = 1;
constexpr std::uint8_t BUILDSITE_HAUL_TASK = 2;
constexpr std::uint8_t CRAFT_HAUL_TASK = 3;
constexpr std::uint8_t CRAFT_TASK = 4;
constexpr std::uint8_t EXCHANGE_DEPOSIT_TASK = 5;
constexpr std::uint8_t EXCHANGE_WITHDRAW_TASK = 6;
constexpr std::uint8_t GATHER_TASK = 7;
constexpr std::uint8_t HUNT_TASK = 8;
constexpr std::uint8_t REAP_TASK = 9;
constexpr std::uint8_t SOW_TASK = 10;
constexpr std::uint8_t STOCKPILE_HAUL_TASK = 11;
constexpr std::uint8_t WALK_TASK = 12;
constexpr std::uint8_t WOODCUT_TASK = 13;
constexpr std::uint8_t MINE_ORE_TASK = 14;
constexpr std::uint8_t EAT_TASK = 15;
constexpr std::uint8_t SLEEP_TASK = 16;

// Craft-order states.
constexpr std::uint8_t CRAFT_ORDER_WAITING = 0;
constexpr std::uint8_t CRAFT_ORDER_INPROGRESS = 1;

// Task states.
constexpr std::uint8_t TASK_QUEUED = 1;
constexpr std::uint8_t TASK_ASSIGNED = 2;
constexpr std::uint8_t TASK_RUNNING = 3;

// Server events.
constexpr std::uint16_t PLAYER_CONTRACT_SNAPSHOT_EVENT = 8;
constexpr std::uint16_t PLAYER_CONTRACT_UPSERT_EVENT = 9;
constexpr std::uint16_t EXCHANGE_ACTION_RESULT_EVENT = 6;
constexpr std::uint16_t EXCHANGE_ITEMS_SNAPSHOT_EVENT = 7;
constexpr std::uint16_t ASK_ORDERS_SNAPSHOT_EVENT = 1;
constexpr std::uint16_t BID_ORDERS_SNAPSHOT_EVENT = 2;
constexpr std::uint16_t ECONOMY_SNAPSHOT_EVENT = 5;
constexpr std::uint16_t TRANSACTIONS_SNAPSHOT_EVENT = 14;
constexpr std::uint16_t WORLD_CLOCK_SNAPSHOT_EVENT = 15;

constexpr std::uint8_t OBJECT_ORDER = 6;
constexpr std::uint8_t OBJECT_TRANSACTION = 10;
constexpr std::uint8_t ASK_ORDER = 1;
constexpr std::uint8_t BID_ORDER = 2;

// Exchange action results.
constexpr std::uint8_t EXCHANGE_OK = 0;
constexpr std::uint8_t EXCHANGE_INVALID_REQUEST = 1;
constexpr std::uint8_t EXCHANGE_INSUFFICIENT_ITEMS = 2;
constexpr std::uint8_t EXCHANGE_INSUFFICIENT_GOLD = 3;
constexpr std::uint8_t EXCHANGE_TASK_CREATED = 5;

// Contract statuses.
constexpr std::int64_t CONTRACT_PENDING = 1;
constexpr std::int64_t CONTRACT_ACTIVE = 2;

// Item stack state bits.
constexpr std::uint8_t ITEM_DESTROYED = 1;
constexpr std::uint8_t ITEM_RESERVED = 2;
}  // namespace world_state_wire

struct Wire_Task {
    std::uint8_t replication = 0;  // UPSERT or UPDATE
    std::uint8_t kind = 0;
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    std::uint64_t parent = 0;
    std::uint64_t assigned_fobble = 0;
    std::uint8_t state = 0;
    std::vector<std::uint64_t> children;
    std::int64_t x = 0;
    std::int64_t y = 0;
    // The block of a build task or a build-site haul; 0 for the other kinds.
    std::uint64_t block = 0;
    // What the kind aims at: the bush, prey, wheat, tree or ore of the work kinds, the stockpile of a
    // stockpile haul, the workshop of a craft or craft haul, the exchange of a deposit or withdrawal, the
    // food stack of an eat task, the bed of a sleep task; for build tasks and build-site hauls the block.
    std::uint64_t target = 0;
    // The one worker an eat or sleep task is for; 0 for the other kinds.
    std::uint64_t target_fobble = 0;
    // The item kind's code of a craft task or craft haul, the order of a craft task, the amount of a craft haul.
    std::uint8_t item = 0;
    std::uint64_t craft_order = 0;
    std::int32_t amount = 0;
};

// A DESTROY TASK message.
struct Wire_Task_Destroy {
    std::uint8_t kind = 0;
    std::uint64_t assigned_fobble = 0;
    std::uint64_t id = 0;
};

// An UPSERT, UPDATE or DESTROY CRAFTORDER message; a DESTROY carries only the ids and the tile.
struct Wire_Craft_Order {
    std::uint8_t replication_type = 0;
    std::uint64_t workshop = 0;
    std::int64_t workshop_x = 0;
    std::int64_t workshop_y = 0;
    std::uint64_t id = 0;
    std::uint8_t state = 0;
    std::uint8_t type = 0;
    std::uint8_t item = 0;
    std::int32_t amount = 0;
};

struct Wire_Stockpile {
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    std::int64_t start_x = 0, start_y = 0, end_x = 0, end_y = 0;
    std::int64_t current = 0;
    std::int64_t capacity = 0;
};

struct Wire_Contract_Term {
    std::int64_t kind = 0;
    std::int64_t value_a = 0;
    std::int64_t value_b = 0;
    std::string text;
};

struct Wire_Contract {
    std::uint64_t id = 0;
    std::uint64_t liege = 0;
    std::uint64_t vassal = 0;
    std::uint64_t proposed_by = 0;
    std::int64_t status = 0;
    std::uint64_t supersedes = 0;
    std::int64_t term_count = 0;
    std::vector<Wire_Contract_Term> terms;  // the `term_count` terms in use (at most 16)
};

// An exchange order as the ORDER messages carry it. A DESTROY carries only the side and the id.
struct Wire_Order {
    std::uint8_t replication_type = 0;
    std::uint8_t side = 0;  // world_state_wire::ASK_ORDER or BID_ORDER
    std::int64_t exchange_x = 0, exchange_y = 0;
    std::uint64_t exchange = 0;
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    std::uint8_t item = 0;
    std::int64_t price = 0;
    std::int64_t volume = 0;
};

// A trade as the UPSERT TRANSACTION message carries it.
struct Wire_Transaction {
    std::uint64_t exchange = 0;
    std::uint64_t id = 0;
    std::uint64_t buyer = 0;
    std::uint64_t seller = 0;
    std::uint8_t item = 0;
    std::int64_t price = 0;
    std::int64_t volume = 0;
    double game_created = 0;
};

struct Wire_Exchange_Result {
    std::int64_t exchange_x = 0, exchange_y = 0;
    std::uint64_t exchange = 0;
    std::uint8_t result = 0;
};

// One stack of an EXCHANGE_ITEMS_SNAPSHOT with the slot that holds it.
struct Wire_Custody_Stack {
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    std::uint8_t item = 0;
    std::int64_t count = 0;
    std::uint8_t state = 0;
    std::uint8_t holder_kind = 0;
    std::uint64_t holder = 0;
};

struct Wire_Custody {
    std::uint64_t exchange = 0;
    std::vector<Wire_Custody_Stack> stacks;

    // The live stacks of the kind, free or reserved, summed.
    std::int64_t amount(std::uint8_t item, bool reserved) const;
};

// ASK_ORDERS_SNAPSHOT or BID_ORDERS_SNAPSHOT: the exchange's tile and id and its orders.
struct Wire_Orders_Snapshot {
    std::uint8_t side = 0;  // world_state_wire::ASK_ORDER or BID_ORDER
    std::int64_t exchange_x = 0, exchange_y = 0;
    std::uint64_t exchange = 0;
    std::vector<Wire_Order> orders;  // owner, item, price, volume and id of each
};

// TRANSACTIONS_SNAPSHOT: the exchange's tile and id and its recent trades.
struct Wire_Transactions_Snapshot {
    std::int64_t exchange_x = 0, exchange_y = 0;
    std::uint64_t exchange = 0;
    std::vector<Wire_Transaction> fills;  // every member but the exchange, which the snapshot names once
};

// The head of ECONOMY_SNAPSHOT and the asker's wealth: what a client shows first.
struct Wire_Economy_Snapshot {
    std::int64_t game_day = 0;
    std::vector<std::uint8_t> price_items;  // the kind code of each day price, in order
    std::uint64_t wealth_owner = 0;
    std::int64_t wealth_gold = 0;
    std::int64_t wealth_total = 0;
};

// An UPSERT, UPDATE or DESTROY ORDER message; nothing for any other packet or a malformed one.
std::optional<Wire_Order> read_order_message(const Received_Packet& packet);
// An UPSERT TRANSACTION message; nothing for any other packet or a malformed one.
std::optional<Wire_Transaction> read_transaction_message(const Received_Packet& packet);
// The EXCHANGE_ACTION_RESULT event; nothing for any other packet or a malformed one.
std::optional<Wire_Exchange_Result> read_exchange_action_result(const Received_Packet& packet);
// The EXCHANGE_ITEMS_SNAPSHOT event, its i-th slot joined to its i-th stack; nothing for any other packet or
// a malformed one (the two arrays of different lengths included).
std::optional<Wire_Custody> read_exchange_items_snapshot(const Received_Packet& packet);

// The order snapshots, the transaction snapshot and the economy snapshot events, read whole; nothing for any
// other packet or a malformed one (cut short, bytes over).
std::optional<Wire_Orders_Snapshot> read_orders_snapshot(const Received_Packet& packet);
std::optional<Wire_Transactions_Snapshot> read_transactions_snapshot(const Received_Packet& packet);
std::optional<Wire_Economy_Snapshot> read_economy_snapshot(const Received_Packet& packet);
// The WORLD_CLOCK_SNAPSHOT event: the world clock's game seconds and its rate.
struct Wire_World_Clock {
    double elapsed_game_seconds = 0;
    double rate = 0;
};
// The WORLD_CLOCK_SNAPSHOT event; nothing for any other packet or a malformed one.
std::optional<Wire_World_Clock> read_world_clock_snapshot(const Received_Packet& packet);

// An UPSERT or UPDATE TASK message of any of the sixteen kinds, read whole; nothing for any other packet or
// a malformed one (cut short, codes that disagree, bytes over, an unknown kind).
std::optional<Wire_Task> read_task_message(const Received_Packet& packet);

// A DESTROY TASK message (always 20 bytes); nothing for any other packet or a malformed one.
std::optional<Wire_Task_Destroy> read_task_destroy_message(const Received_Packet& packet);

// A CRAFTORDER message of any of the three replication types; nothing for any other packet or a malformed one.
std::optional<Wire_Craft_Order> read_craft_order_message(const Received_Packet& packet);

// An UPSERT or UPDATE STOCKPILE message; nothing for any other packet or a malformed one.
std::optional<Wire_Stockpile> read_stockpile_message(const Received_Packet& packet);

// The contracts of a PLAYER_CONTRACT_SNAPSHOT event, or the one of a PLAYER_CONTRACT_UPSERT; nothing for any
// other packet or a malformed one.
std::optional<std::vector<Wire_Contract>> read_contract_event(const Received_Packet& packet);
