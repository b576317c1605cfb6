/*
 * Keeps find-or-create tables for order and transaction rows, a list of rows awaiting the flush,
 * and per-exchange player lists. A mark sets a flag on a row's state and appends the row's id to
 * the list, which the flush takes whole and resolves through the same lookups. Marks and states
 * are tied by id alone, so a state may be erased while its mark still waits. Dropping an exchange
 * erases its entry and its states but leaves the list untouched.
 */
#include "targets/server/database/connection/exchange_adapter_state.h"

#include <algorithm>

std::unordered_map<bid_order_id, BidOrderPersistenceState> bid_order_persistence_states;
std::unordered_map<ask_order_id, AskOrderPersistenceState> ask_order_persistence_states;
std::unordered_map<transaction_id, TransactionPersistenceState> transaction_persistence_states;
std::unordered_map<block_id, ExchangeSubscriptionState> exchange_subscriptions;
std::vector<ExchangeRowMark> exchange_row_marks;

namespace {

// One rule for the three tables. The exchange of a state is learnt late when the first change that named
// the order carried no exchange; once known it is the order's for good, so a later lookup naming another
// exchange cannot move its rows.
template <class State>
State* persistence_state_lookup_with_exchange(std::unordered_map<u64, State>& table, u64 id, block_id exchange_id, bool create) {
    // An existing state is returned whatever `create` says, and even a plain lookup may fill in
    // its exchange. For example, (7, 0, true) creates order 7 without an exchange, (7, 12, false)
    // sets it to 12, and a later (7, 15, true) leaves it at 12.
    auto found = table.find(id);
    if (found != table.end()) {
        State& state = found->second;
        if (state.exchange_id == 0 && exchange_id != 0) state.exchange_id = exchange_id;
        return &state;
    }
    if (!create || id == 0) return nullptr;
    State fresh{};
    fresh.id = id;
    fresh.exchange_id = exchange_id;
    return &table.emplace(id, fresh).first->second;
}

// Removes every occurrence, the last player taking the freed place; whether the list shrank.
bool remove_player(std::vector<player_id>& players, player_id player) {
    std::size_t before = players.size();
    std::size_t i = 0;
    while (i < players.size()) {
        if (players[i] != player) {
            ++i;
            continue;
        }
        // `i` stays put because the player moved in has not been checked yet. Removing 4 from [4,
        // 9, 4] gives [4, 9], then [9]. When the match is itself the last element, it is assigned
        // to itself and popped.
        players[i] = players.back();
        players.pop_back();
    }
    return players.size() < before;
}

// The ids are collected first and removed afterwards, so that no table is changed while it is walked.
template <class State>
std::vector<u64> states_of_exchange(const std::unordered_map<u64, State>& table, block_id exchange_id) {
    std::vector<u64> ids;
    for (const auto& [id, state] : table) {
        if (state.exchange_id == exchange_id) ids.push_back(id);
    }
    return ids;
}

// A row already listed needs no second mark: the callers set their flag first, so the waiting mark
// covers it too. A dirty mark followed by a delete mark leaves one entry, and the flush finds both
// flags on the state.
template <class State>
void queue_mark(State& state, EXCHANGE_ROW row) {
    if (state.queued) return;
    state.queued = true;
    exchange_row_marks.push_back({row, state.id});
}

template <class State>
void remove_states(std::unordered_map<u64, State>& table, const std::vector<u64>& ids) {
    for (u64 id : ids) table.erase(id);
}

}  // namespace

// The shared template deduces its table as keyed by u64, so the three id types must remain aliases
// of u64.
BidOrderPersistenceState* bid_order_persistence_state(bid_order_id id, block_id exchange_id, bool create) {
    return persistence_state_lookup_with_exchange(bid_order_persistence_states, id, exchange_id, create);
}
AskOrderPersistenceState* ask_order_persistence_state(ask_order_id id, block_id exchange_id, bool create) {
    return persistence_state_lookup_with_exchange(ask_order_persistence_states, id, exchange_id, create);
}
TransactionPersistenceState* transaction_persistence_state(transaction_id id, block_id exchange_id, bool create) {
    return persistence_state_lookup_with_exchange(transaction_persistence_states, id, exchange_id, create);
}

// Erasing an unknown id does nothing. A mark of the erased state stays listed; if the id is
// created again and marked, the list holds it twice, and the cleared `queued` flag makes the taker
// pass over the second.
void remove_bid_order_persistence_state(bid_order_id id) { bid_order_persistence_states.erase(id); }
void remove_ask_order_persistence_state(ask_order_id id) { ask_order_persistence_states.erase(id); }
void remove_transaction_persistence_state(transaction_id id) { transaction_persistence_states.erase(id); }

void exchange_row_mark_dirty(BidOrderPersistenceState& state) {
    state.dirty = true;
    queue_mark(state, EXCHANGE_ROW::BID_ORDER);
}
void exchange_row_mark_dirty(AskOrderPersistenceState& state) {
    state.dirty = true;
    queue_mark(state, EXCHANGE_ROW::ASK_ORDER);
}
void exchange_row_mark_dirty(TransactionPersistenceState& state) {
    state.dirty = true;
    queue_mark(state, EXCHANGE_ROW::TRANSACTION);
}
// `dirty` is left as it was, so a state can ask for a write and a delete at once. Transactions
// have no such mark, since their state carries no delete flag.
void exchange_row_mark_delete(BidOrderPersistenceState& state) {
    state.delete_requested = true;
    queue_mark(state, EXCHANGE_ROW::BID_ORDER);
}
void exchange_row_mark_delete(AskOrderPersistenceState& state) {
    state.delete_requested = true;
    queue_mark(state, EXCHANGE_ROW::ASK_ORDER);
}

// The swap hands over the buffer without copying and lets marks made during the flush gather in a
// fresh list.
std::vector<ExchangeRowMark> take_exchange_row_marks() {
    std::vector<ExchangeRowMark> taken;
    taken.swap(exchange_row_marks);
    return taken;
}

ExchangeSubscriptionState* server_exchange_subscription_state(block_id exchange_id, bool create) {
    auto found = exchange_subscriptions.find(exchange_id);
    if (found != exchange_subscriptions.end()) return &found->second;
    if (!create || exchange_id == 0) return nullptr;
    return &exchange_subscriptions.emplace(exchange_id, ExchangeSubscriptionState{exchange_id, {}}).first->second;
}

// The pointer leads into the table: it dangles once the exchange's last player leaves or the
// exchange is released.
const std::vector<player_id>* server_exchange_subscribers(block_id exchange_id) {
    ExchangeSubscriptionState* entry = server_exchange_subscription_state(exchange_id, false);
    return entry ? &entry->players : nullptr;
}

bool server_subscribe_to_exchange(block_id exchange_id, player_id player) {
    // Checked before the creating lookup, so that a refused call cannot leave an entry with no
    // players.
    if (exchange_id == 0 || player == 0) return false;
    ExchangeSubscriptionState* entry = server_exchange_subscription_state(exchange_id, true);
    if (std::find(entry->players.begin(), entry->players.end(), player) != entry->players.end()) return false;
    entry->players.push_back(player);
    return true;
}

bool server_unsubscribe_from_exchange(block_id exchange_id, player_id player) {
    ExchangeSubscriptionState* entry = server_exchange_subscription_state(exchange_id, false);
    if (!entry || player == 0) return false;
    bool shrank = remove_player(entry->players, player);
    // `entry` points into the erased element and must not be used after this.
    if (entry->players.empty()) exchange_subscriptions.erase(exchange_id);
    return shrank;
}

void server_remove_exchange_subscriptions_for_player(player_id player) {
    if (player == 0) return;
    // Emptied exchanges are erased after the walk, because erasing the current element would
    // invalidate the loop's iterator.
    std::vector<block_id> emptied;
    for (auto& [exchange_id, entry] : exchange_subscriptions) {
        remove_player(entry.players, player);
        if (entry.players.empty()) emptied.push_back(exchange_id);
    }
    for (block_id exchange_id : emptied) exchange_subscriptions.erase(exchange_id);
}

void release_server_exchange_adapter_state(block_id exchange_id) {
    // States whose exchange is not known yet also hold 0; without this check they would all be
    // dropped.
    if (exchange_id == 0) return;
    exchange_subscriptions.erase(exchange_id);
    std::vector<u64> bids = states_of_exchange(bid_order_persistence_states, exchange_id);
    std::vector<u64> asks = states_of_exchange(ask_order_persistence_states, exchange_id);
    std::vector<u64> transactions = states_of_exchange(transaction_persistence_states, exchange_id);
    remove_states(bid_order_persistence_states, bids);
    remove_states(ask_order_persistence_states, asks);
    remove_states(transaction_persistence_states, transactions);
}

void reset_server_exchange_adapter_state() {
    // Swapping with a temporary gives the memory back as well. The list must go together with the
    // states, whose `queued` flags vanish here.
    std::unordered_map<block_id, ExchangeSubscriptionState>().swap(exchange_subscriptions);
    bid_order_persistence_states.clear();
    ask_order_persistence_states.clear();
    transaction_persistence_states.clear();
    std::vector<ExchangeRowMark>().swap(exchange_row_marks);
}
