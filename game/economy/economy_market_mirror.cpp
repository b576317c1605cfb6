#include "game/economy/economy_market_mirror.h"

#include "game/chunk/thread_roles.h"
#include "game/economy/economy_holdings.h"
#include "game/economy/economy_ledger.h"
#include "game/item/item_store.h"
#include "game/object/empty.h"

#include <algorithm>

namespace {

// Dead entries below this many are never packed away: a short list is cheaper to skip than to rebuild.
constexpr std::size_t QUOTE_PACK_MINIMUM = 32;

}  // namespace

std::size_t EconomyQuoteList::KeyHash::operator()(const Key& key) const noexcept {
    // Order numbers come from one rising counter per side, so the live quotes hold runs of neighbouring
    // numbers, and the orders that come and go in a frame are the newest and the oldest. A hash that keeps
    // neighbours together (the table's buckets are a prime count, which spreads consecutive values evenly)
    // lets those changes walk the table and its nodes in order, where a scrambling hash sent each of them
    // to a cold cache line of a large mirror. The exchange only shifts the value a little, so that two
    // exchanges' equal numbers part.
    return static_cast<std::size_t>((key.order_id << 1 | static_cast<u64>(key.is_bid)) + key.exchange_id);
}

void EconomyQuoteList::put(const EconomyQuote& quote) {
    const Key key{quote.exchange_id, quote.order_id, quote.is_bid};
    auto [found, added] = places.try_emplace(key);
    Place& place = found->second;
    if (added) {
        KindQuotes& quotes = kinds[quote.item_type];
        place = {quote.item_type, quotes.entries.size()};
        quotes.entries.push_back({quote, next_sequence++, true});
        return;
    }
    if (place.kind == quote.item_type) {
        kinds[place.kind].entries[place.index].quote = quote;
        return;
    }
    move_to_kind(place, quote);
}

// An order never changes its kind, but an overwrite that does must still keep the quote's place in the
// whole list: it joins the new kind's list at its own sequence, which shifts the later entries there.
void EconomyQuoteList::move_to_kind(Place& place, const EconomyQuote& quote) {
    const u64 sequence = kinds[place.kind].entries[place.index].sequence;
    kill(place);
    KindQuotes& target = kinds[quote.item_type];
    auto at = std::lower_bound(target.entries.begin(), target.entries.end(), sequence,
                               [](const Entry& entry, u64 s) { return entry.sequence < s; });
    const std::size_t index = static_cast<std::size_t>(at - target.entries.begin());
    target.entries.insert(at, {quote, sequence, true});
    for (std::size_t i = index + 1; i < target.entries.size(); ++i) {
        const Entry& later = target.entries[i];
        if (!later.live) continue;
        places[{later.quote.exchange_id, later.quote.order_id, later.quote.is_bid}].index = i;
    }
    place = {quote.item_type, index};
}

bool EconomyQuoteList::remove(u64 exchange_id, u64 order_id, bool is_bid) {
    auto found = places.find({exchange_id, order_id, is_bid});
    if (found == places.end()) return false;
    const Place place = found->second;
    places.erase(found);
    kill(place);
    return true;
}

void EconomyQuoteList::kill(Place place) {
    auto found = kinds.find(place.kind);
    KindQuotes& quotes = found->second;
    quotes.entries[place.index].live = false;
    quotes.dead += 1;
    if (quotes.dead == quotes.entries.size()) {
        kinds.erase(found);
        return;
    }
    if (quotes.dead >= QUOTE_PACK_MINIMUM && quotes.dead * 2 >= quotes.entries.size()) pack(quotes);
}

void EconomyQuoteList::pack(KindQuotes& quotes) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < quotes.entries.size(); ++i) {
        if (!quotes.entries[i].live) continue;
        if (kept != i) quotes.entries[kept] = quotes.entries[i];
        const EconomyQuote& quote = quotes.entries[kept].quote;
        // Every live entry is the one its key points at.
        places.at({quote.exchange_id, quote.order_id, quote.is_bid}).index = kept;
        kept += 1;
    }
    quotes.entries.resize(kept);
    quotes.dead = 0;
}

void EconomyQuoteList::clear() {
    places.clear();
    kinds.clear();
    next_sequence = 0;
}

const EconomyQuote* EconomyQuoteList::find(u64 exchange_id, u64 order_id, bool is_bid) const {
    auto found = places.find({exchange_id, order_id, is_bid});
    if (found == places.end()) return nullptr;
    return &kinds.at(found->second.kind).entries[found->second.index].quote;
}

std::vector<EconomyQuote> EconomyQuoteList::in_order() const {
    std::vector<const Entry*> live;
    live.reserve(places.size());
    for (const auto& [kind, quotes] : kinds) {
        for (const Entry& entry : quotes.entries) {
            if (entry.live) live.push_back(&entry);
        }
    }
    std::sort(live.begin(), live.end(), [](const Entry* a, const Entry* b) { return a->sequence < b->sequence; });
    std::vector<EconomyQuote> result;
    result.reserve(live.size());
    for (const Entry* entry : live) result.push_back(entry->quote);
    return result;
}

std::size_t EconomyTradeDayKey::Hash::operator()(const EconomyTradeDayKey& key) const noexcept {
    return std::hash<s64>{}(key.day) * 31u + std::hash<const TypeInfo*>{}(key.kind);
}

namespace {

EconomyTradeDayKey trade_day_key(const Transaction& transaction) {
    return {economy_day_from_created(transaction.game_created), transaction.item_type};
}

}  // namespace

const std::vector<EconomyDayTrade>* economy_trades_of(const TypeInfo* kind, s64 day) {
    auto listed = economy_runtime.trades_by_day.find({day, kind});
    return listed == economy_runtime.trades_by_day.end() ? nullptr : &listed->second;
}

void economy_project_transaction(block_id exchange_id, const Transaction& transaction) {
    require_off_group_threads("economy_project_transaction");
    if (transaction.id == 0) return;
    EconomyRuntime& economy = economy_runtime;
    const EconomyTradeDayKey key = trade_day_key(transaction);
    const EconomyDayTrade day_trade{transaction.id,    transaction.buyer_id, transaction.seller_id,
                                    transaction.price, transaction.volume,   transaction.game_created};
    auto [entry, added] = economy.trades.try_emplace(transaction.id, EconomyTradeRecord{exchange_id, transaction});
    if (!added) {
        // A trade projected again keeps its place in its day's list unless its day or kind changed.
        const EconomyTradeDayKey old = trade_day_key(entry->second.transaction);
        entry->second = EconomyTradeRecord{exchange_id, transaction};
        auto listed = economy.trades_by_day.find(old);
        if (listed != economy.trades_by_day.end()) {
            auto found = std::find_if(listed->second.begin(), listed->second.end(),
                                      [&](const EconomyDayTrade& t) { return t.id == transaction.id; });
            if (old == key && found != listed->second.end()) {
                *found = day_trade;
                return;
            }
            if (found != listed->second.end()) listed->second.erase(found);
            if (listed->second.empty()) economy.trades_by_day.erase(listed);
        }
    }
    economy.trades_by_day[key].push_back(day_trade);
}

void economy_project_quote(const EconomyQuote& quote) {
    require_off_group_threads("economy_project_quote");
    if (quote.order_id == 0 || !quote.item_type || quote.item_type == type_of<Empty>()) return;
    economy_runtime.quotes.put(quote);
}

void economy_remove_quote(u64 exchange_id, u64 order_id, bool is_bid) {
    require_off_group_threads("economy_remove_quote");
    economy_runtime.quotes.remove(exchange_id, order_id, is_bid);
}

void economy_project_holding(const ItemStack* stack) {
    if (!stack || stack->id == 0) return;
    if (item_state_has(stack->state, ITEM_STATE::DESTROYED) || stack->count <= 0) {
        economy_erase_holding(stack->id);
        return;
    }
    economy_put_holding({stack->id, stack->owner_id, stack->item_type, stack->count, stack->state});
}

void economy_remove_holding(item_id id) {
    if (id != 0) economy_erase_holding(id);
}

void economy_seed_holding(const EconomyHolding& holding) {
    require_off_group_threads("economy_seed_holding");
    if (holding.id == 0 || holding.count <= 0 || item_state_has(holding.state, ITEM_STATE::DESTROYED)) return;
    economy_put_holding(holding);
}
