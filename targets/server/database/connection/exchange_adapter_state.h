#pragma once

// What the server keeps per exchange block beside the market itself: the persistence states of the
// exchange's bid orders, ask orders and transactions (which rows the exchange flush must create, update or
// delete), the list of the rows marked since the last flush, and the players subscribed to the exchange's
// order and transaction messages. Released together when the exchange block goes away and reset together
// with the rest of the persistence bookkeeping.
//
// The flush visits only the marked rows: a frame's cost follows the rows that changed in it, never the
// orders resting or the fills stored. A flag is set only through the marks below, which put the row on the
// list once however often it changes before the flush takes it.
//
// Main-thread data: the request handlers, the market projections, the flush, logout, the pending destroys
// and the resets all run there, so nothing here takes a lock.

#include "game/object/ids.h"

#include <unordered_map>
#include <vector>

struct BidOrderPersistenceState {
    bid_order_id id = 0;
    block_id exchange_id = 0;  // 0 until known; never changes once set
    bool dirty = false;
    bool saved = false;
    bool delete_requested = false;
    bool queued = false;  // on the list of marked rows
};

struct AskOrderPersistenceState {
    ask_order_id id = 0;
    block_id exchange_id = 0;
    bool dirty = false;
    bool saved = false;
    bool delete_requested = false;
    bool queued = false;
};

struct TransactionPersistenceState {
    transaction_id id = 0;
    block_id exchange_id = 0;
    bool dirty = false;
    bool saved = false;
    bool queued = false;
};

enum class EXCHANGE_ROW : u8 { ASK_ORDER, BID_ORDER, TRANSACTION };

// One row the next flush must look at: the table and the id of its persistence state.
struct ExchangeRowMark {
    EXCHANGE_ROW row = EXCHANGE_ROW::ASK_ORDER;
    u64 id = 0;
    bool operator==(const ExchangeRowMark&) const = default;
};

// The players that asked for one exchange's order and transaction messages: each at most once, in
// subscription order except that a removal moves the last player into the freed place. An entry exists
// only while its list is not empty.
struct ExchangeSubscriptionState {
    block_id exchange_id = 0;
    std::vector<player_id> players;
};

extern std::unordered_map<bid_order_id, BidOrderPersistenceState> bid_order_persistence_states;
extern std::unordered_map<ask_order_id, AskOrderPersistenceState> ask_order_persistence_states;
extern std::unordered_map<transaction_id, TransactionPersistenceState> transaction_persistence_states;
extern std::unordered_map<block_id, ExchangeSubscriptionState> exchange_subscriptions;
// In the order of the first mark of each row since the last flush took the list.
extern std::vector<ExchangeRowMark> exchange_row_marks;

// The id's state. A found state whose exchange is still 0 adopts a non-zero `exchange_id`. A missing one is
// created {id, exchange_id, all flags false} when `create` is set and the id is not 0; otherwise null. The
// pointer is valid until the next insertion into or removal from that table.
BidOrderPersistenceState* bid_order_persistence_state(bid_order_id id, block_id exchange_id, bool create);
AskOrderPersistenceState* ask_order_persistence_state(ask_order_id id, block_id exchange_id, bool create);
TransactionPersistenceState* transaction_persistence_state(transaction_id id, block_id exchange_id, bool create);

void remove_bid_order_persistence_state(bid_order_id id);
void remove_ask_order_persistence_state(ask_order_id id);
void remove_transaction_persistence_state(transaction_id id);

// The row is to be written (created or its volume updated): `dirty` set, and the row put on the list
// unless it is there already.
void exchange_row_mark_dirty(BidOrderPersistenceState& state);
void exchange_row_mark_dirty(AskOrderPersistenceState& state);
void exchange_row_mark_dirty(TransactionPersistenceState& state);
// The stored row is to be deleted: `delete_requested` set and the row put on the list as above.
void exchange_row_mark_delete(BidOrderPersistenceState& state);
void exchange_row_mark_delete(AskOrderPersistenceState& state);
// The list, handed over whole and left empty; the rows keep their `queued` flag, which the taker clears
// as it looks at each one (a mark whose state is gone, or no longer queued, is left alone).
std::vector<ExchangeRowMark> take_exchange_row_marks();

// The exchange's entry; a missing one is created with an empty list when `create` is set and the id is not
// 0, else null.
ExchangeSubscriptionState* server_exchange_subscription_state(block_id exchange_id, bool create);
// The exchange's subscribers, or null when it has none. Never creates.
const std::vector<player_id>* server_exchange_subscribers(block_id exchange_id);
// True when the player was added; false when either id is 0 or the player is already listed.
bool server_subscribe_to_exchange(block_id exchange_id, player_id player);
// True when the player was listed and is removed; the entry goes with its last player. False when the
// exchange has no entry, the player id is 0 or the player is not listed.
bool server_unsubscribe_from_exchange(block_id exchange_id, player_id player);
// At logout: the player leaves every exchange's list, and the lists left empty go.
void server_remove_exchange_subscriptions_for_player(player_id player);

// The exchange block is gone: its subscription entry and every order and transaction state of it go (their
// marks die with them at the next flush).
void release_server_exchange_adapter_state(block_id exchange_id);
// Empties the subscriptions, the three state tables and the list of marked rows.
void reset_server_exchange_adapter_state();
