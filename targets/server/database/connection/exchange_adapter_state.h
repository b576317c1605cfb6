#pragma once

// What the server keeps per exchange block beside the market itself: the persistence states of the
// exchange's bid orders, ask orders and transactions (which rows the exchange flush must create, update or
// delete) and the players subscribed to the exchange's order and transaction messages. Released together
// when the exchange block goes away and reset together with the rest of the persistence bookkeeping.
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
};

struct AskOrderPersistenceState {
    ask_order_id id = 0;
    block_id exchange_id = 0;
    bool dirty = false;
    bool saved = false;
    bool delete_requested = false;
};

struct TransactionPersistenceState {
    transaction_id id = 0;
    block_id exchange_id = 0;
    bool dirty = false;
    bool saved = false;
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

// The id's state. A found state whose exchange is still 0 adopts a non-zero `exchange_id`. A missing one is
// created {id, exchange_id, all flags false} when `create` is set and the id is not 0; otherwise null. The
// pointer is valid until the next insertion into or removal from that table.
BidOrderPersistenceState* bid_order_persistence_state(bid_order_id id, block_id exchange_id, bool create);
AskOrderPersistenceState* ask_order_persistence_state(ask_order_id id, block_id exchange_id, bool create);
TransactionPersistenceState* transaction_persistence_state(transaction_id id, block_id exchange_id, bool create);

void remove_bid_order_persistence_state(bid_order_id id);
void remove_ask_order_persistence_state(ask_order_id id);
void remove_transaction_persistence_state(transaction_id id);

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

// The exchange block is gone: its subscription entry and every order and transaction state of it go.
void release_server_exchange_adapter_state(block_id exchange_id);
// Empties the subscriptions and the three state tables.
void reset_server_exchange_adapter_state();
