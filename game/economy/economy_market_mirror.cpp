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
constexpr std::size_t QUOTE_INDEX_FIRST_SIZE = 16;

// Order numbers come from one rising counter per side, so the live quotes hold runs of neighbouring
// numbers, and the orders that come and go in a frame are the newest and the oldest. A home slot that
// keeps neighbours together lets those changes walk the table in order, where a scrambling hash sent each
// of them to a cold cache line of a large mirror. The exchange only shifts the value a little, so that two
// exchanges' equal numbers part.
std::size_t quote_home(u64 exchange_id, u64 order_id, bool is_bid) {
    return static_cast<std::size_t>((order_id << 1 | static_cast<u64>(is_bid)) + exchange_id);
}

}  // namespace

std::size_t EconomyQuoteList::probe(u64 exchange_id, u64 order_id, bool is_bid) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = quote_home(exchange_id, order_id, is_bid) & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots[i];
        if (!slot.used ||
            (slot.order_id == order_id && slot.exchange_id == exchange_id && slot.is_bid == is_bid)) {
            return i;
        }
    }
}

void EconomyQuoteList::grow() {
    std::vector<Slot> old = std::move(slots);
    slots.assign(old.empty() ? QUOTE_INDEX_FIRST_SIZE : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
        if (slot.used) slots[probe(slot.exchange_id, slot.order_id, slot.is_bid)] = slot;
    }
}

void EconomyQuoteList::free_slot(std::size_t index) {
    const std::size_t mask = slots.size() - 1;
    std::size_t hole = index;
    for (std::size_t next = (hole + 1) & mask; slots[next].used; next = (next + 1) & mask) {
        // A slot may fill the hole unless its home lies cyclically after the hole, up to the slot itself:
        // then a probe from its home never passes the hole.
        const std::size_t home = quote_home(slots[next].exchange_id, slots[next].order_id, slots[next].is_bid) & mask;
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            slots[hole] = slots[next];
            hole = next;
        }
    }
    slots[hole] = Slot{};
}

EconomyQuoteList::Slot& EconomyQuoteList::slot_of(const Entry& entry) {
    // Every live entry is the one its key points at.
    return slots[probe(entry.quote.exchange_id, entry.quote.order_id, entry.quote.is_bid)];
}

void EconomyQuoteList::put(const EconomyQuote& quote) {
    if ((count + 1) * 2 > slots.size()) grow();
    Slot& slot = slots[probe(quote.exchange_id, quote.order_id, quote.is_bid)];
    if (!slot.used) {
        KindQuotes& quotes = kinds[quote.item_type];
        slot = {quote.exchange_id, quote.order_id, quote.item_type, quotes.origin + quotes.entries.size(),
                quote.is_bid, true};
        quotes.entries.push_back({quote, next_sequence++, true});
        count += 1;
        return;
    }
    if (slot.kind == quote.item_type) {
        KindQuotes& quotes = kinds[slot.kind];
        quotes.entries[slot.number - quotes.origin].quote = quote;
        return;
    }
    move_to_kind(slot, quote);
}

// An order never changes its kind, but an overwrite that does must still keep the quote's place in the
// whole list: it joins the new kind's list at its own sequence, which shifts the later entries there.
void EconomyQuoteList::move_to_kind(Slot& slot, const EconomyQuote& quote) {
    const TypeInfo* old_kind = slot.kind;
    const u64 old_number = slot.number;
    const u64 sequence = kinds[old_kind].entries[old_number - kinds[old_kind].origin].sequence;
    KindQuotes& target = kinds[quote.item_type];
    auto at = std::lower_bound(target.entries.begin(), target.entries.end(), sequence,
                               [](const Entry& entry, u64 s) { return entry.sequence < s; });
    const std::size_t index = static_cast<std::size_t>(at - target.entries.begin());
    target.entries.insert(at, {quote, sequence, true});
    slot.kind = quote.item_type;
    slot.number = target.origin + index;
    for (std::size_t i = index + 1; i < target.entries.size(); ++i) {
        const Entry& later = target.entries[i];
        if (later.live) slot_of(later).number = target.origin + i;
    }
    // Last: a kind whose list empties is dropped, and the slot is found again by key, not held across it.
    kill(old_kind, old_number);
}

bool EconomyQuoteList::remove(u64 exchange_id, u64 order_id, bool is_bid) {
    if (count == 0) return false;
    const std::size_t index = probe(exchange_id, order_id, is_bid);
    if (!slots[index].used) return false;
    const TypeInfo* kind = slots[index].kind;
    const u64 number = slots[index].number;
    free_slot(index);
    count -= 1;
    kill(kind, number);
    return true;
}

void EconomyQuoteList::kill(const TypeInfo* kind, u64 number) {
    auto found = kinds.find(kind);
    KindQuotes& quotes = found->second;
    quotes.entries[number - quotes.origin].live = false;
    quotes.dead += 1;
    if (quotes.dead == quotes.entries.size()) {
        kinds.erase(found);
        return;
    }
    if (quotes.dead >= QUOTE_PACK_MINIMUM && quotes.dead * 2 >= quotes.entries.size()) pack(quotes);
}

void EconomyQuoteList::pack(KindQuotes& quotes) {
    std::size_t first_live = 0;
    while (!quotes.entries[first_live].live) first_live += 1;
    bool all_dead_in_front = true;
    for (std::size_t i = first_live; i < quotes.entries.size() && all_dead_in_front; ++i) {
        if (!quotes.entries[i].live) all_dead_in_front = false;
    }
    if (all_dead_in_front) {
        // The live entries keep their numbers: the list starts further on.
        quotes.entries.erase(quotes.entries.begin(), quotes.entries.begin() + static_cast<std::ptrdiff_t>(first_live));
        quotes.origin += first_live;
        quotes.dead = 0;
        return;
    }
    // Entries in front of the first dead one stay where they are; the others move up and are renumbered.
    std::size_t kept = 0;
    while (quotes.entries[kept].live) kept += 1;
    for (std::size_t i = kept; i < quotes.entries.size(); ++i) {
        if (!quotes.entries[i].live) continue;
        quotes.entries[kept] = quotes.entries[i];
        slot_of(quotes.entries[kept]).number = quotes.origin + kept;
        kept += 1;
    }
    quotes.entries.resize(kept);
    quotes.dead = 0;
}

void EconomyQuoteList::clear() {
    slots.clear();
    count = 0;
    kinds.clear();
    next_sequence = 0;
}

const EconomyQuote* EconomyQuoteList::find(u64 exchange_id, u64 order_id, bool is_bid) const {
    if (count == 0) return nullptr;
    const Slot& slot = slots[probe(exchange_id, order_id, is_bid)];
    if (!slot.used) return nullptr;
    const KindQuotes& quotes = kinds.at(slot.kind);
    return &quotes.entries[slot.number - quotes.origin].quote;
}

std::vector<EconomyQuote> EconomyQuoteList::in_order() const {
    std::vector<const Entry*> live;
    live.reserve(count);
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
