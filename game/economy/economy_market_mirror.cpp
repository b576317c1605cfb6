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
constexpr std::size_t QUOTE_RING_FIRST_SIZE = 8;
// A list that empties gives its ring back when it is larger than this; a small one is kept for the next
// quote of its kind, which in a quiet market comes soon.
constexpr std::size_t QUOTE_RING_KEPT_WHEN_EMPTY = 64;

// Order numbers come from one rising counter per side, so the live quotes hold runs of neighbouring
// numbers, and the orders that come and go in a frame are the newest and the oldest. A home slot that
// keeps neighbours together lets those changes walk the table in order, where a scrambling hash sent each
// of them to a cold cache line of a large mirror. The exchange only shifts the value a little, so that two
// exchanges' equal numbers part.
std::size_t quote_home(u64 exchange_id, u64 order_id, bool is_bid) {
    return static_cast<std::size_t>((order_id << 1 | static_cast<u64>(is_bid)) + exchange_id);
}

// Moves the entries into a ring twice as large, each to the place its number gives it there.
void grow_ring(EconomyQuoteList::KindQuotes& quotes) {
    std::vector<EconomyQuoteList::Entry> old = std::move(quotes.ring);
    std::vector<u8> old_alive = std::move(quotes.alive);
    const std::size_t size = old.empty() ? QUOTE_RING_FIRST_SIZE : old.size() * 2;
    quotes.ring.assign(size, EconomyQuoteList::Entry{});
    quotes.alive.assign(size, 0);
    const u64 mask = old.size() - 1;
    for (u64 number = quotes.origin; number != quotes.end; ++number) {
        quotes.at(number) = old[number & mask];
        quotes.set_live(number, old_alive[number & mask] != 0);
    }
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

const EconomyQuoteList::KindQuotes* EconomyQuoteList::quotes_of(const TypeInfo* kind) const {
    for (const KindQuotes& quotes : kinds) {
        if (quotes.kind == kind) return &quotes;
    }
    return nullptr;
}

u32 EconomyQuoteList::kind_index(const TypeInfo* kind) {
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i].kind == kind) return static_cast<u32>(i);
    }
    KindQuotes quotes;
    quotes.kind = kind;
    kinds.push_back(std::move(quotes));
    return static_cast<u32>(kinds.size() - 1);
}

u64 EconomyQuoteList::append(KindQuotes& quotes, const Entry& entry) {
    if (quotes.length() == quotes.ring.size()) grow_ring(quotes);
    quotes.at(quotes.end) = entry;
    quotes.set_live(quotes.end, true);
    return quotes.end++;
}

void EconomyQuoteList::put(const EconomyQuote& quote) {
    if ((count + 1) * 2 > slots.size()) grow();
    Slot& slot = slots[probe(quote.exchange_id, quote.order_id, quote.is_bid)];
    if (!slot.used) {
        const u32 kind = kind_index(quote.item_type);
        const u64 number = append(kinds[kind], {quote, next_sequence++});
        slot = {quote.exchange_id, quote.order_id, number, kind, quote.is_bid, true};
        count += 1;
        return;
    }
    KindQuotes& quotes = kinds[slot.kind];
    if (quotes.kind == quote.item_type) {
        quotes.at(slot.number).quote = quote;
        return;
    }
    move_to_kind(slot, quote);
}

// An order never changes its kind, but an overwrite that does must still keep the quote's place in the
// whole list: it joins the new kind's list at its own sequence, which moves the later entries there back.
void EconomyQuoteList::move_to_kind(Slot& slot, const EconomyQuote& quote) {
    const u32 old_kind = slot.kind;
    const u64 old_number = slot.number;
    const u64 sequence = kinds[old_kind].at(old_number).sequence;
    // Found before any list is held: finding a kind may add one, which moves the lists.
    const u32 new_kind = kind_index(quote.item_type);
    KindQuotes& target = kinds[new_kind];
    u64 low = target.origin;
    u64 high = target.end;
    while (low < high) {
        const u64 middle = low + (high - low) / 2;
        if (target.at(middle).sequence < sequence) low = middle + 1;
        else high = middle;
    }
    if (target.length() == target.ring.size()) grow_ring(target);
    for (u64 number = target.end; number != low; --number) {
        target.at(number) = target.at(number - 1);
        target.set_live(number, target.live(number - 1));
        if (target.live(number)) slot_of(target.at(number)).number = number;
    }
    target.end += 1;
    target.at(low) = {quote, sequence};
    target.set_live(low, true);
    slot.kind = new_kind;
    slot.number = low;
    kill(old_kind, old_number);
}

bool EconomyQuoteList::remove(u64 exchange_id, u64 order_id, bool is_bid) {
    if (count == 0) return false;
    const std::size_t index = probe(exchange_id, order_id, is_bid);
    if (!slots[index].used) return false;
    const u32 kind = slots[index].kind;
    const u64 number = slots[index].number;
    free_slot(index);
    count -= 1;
    kill(kind, number);
    return true;
}

void EconomyQuoteList::kill(u32 kind, u64 number) {
    KindQuotes& quotes = kinds[kind];
    quotes.set_live(number, false);
    if (number != quotes.origin) {
        quotes.dead += 1;
        if (quotes.dead >= QUOTE_PACK_MINIMUM && quotes.dead * 2 >= quotes.length()) pack(quotes);
        return;
    }
    // The front leaves, and with it the dead entries that were waiting behind it.
    quotes.origin += 1;
    while (quotes.origin != quotes.end && !quotes.live(quotes.origin)) {
        quotes.origin += 1;
        quotes.dead -= 1;
    }
    if (quotes.origin == quotes.end && quotes.ring.size() > QUOTE_RING_KEPT_WHEN_EMPTY) {
        quotes.ring = std::vector<Entry>();
        quotes.alive = std::vector<u8>();
    }
}

void EconomyQuoteList::pack(KindQuotes& quotes) {
    // Entries in front of the first dead one stay where they are; the live ones behind it move up and are
    // renumbered.
    u64 kept = quotes.origin;
    while (kept != quotes.end && quotes.live(kept)) kept += 1;
    for (u64 number = kept + 1; number != quotes.end; ++number) {
        if (!quotes.live(number)) continue;
        quotes.at(kept) = quotes.at(number);
        quotes.set_live(kept, true);
        slot_of(quotes.at(kept)).number = kept;
        kept += 1;
    }
    quotes.end = kept;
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
    return &kinds[slot.kind].at(slot.number).quote;
}

std::vector<EconomyQuote> EconomyQuoteList::in_order() const {
    std::vector<const Entry*> live;
    live.reserve(count);
    for (const KindQuotes& quotes : kinds) {
        for (u64 number = quotes.origin; number != quotes.end; ++number) {
            if (quotes.live(number)) live.push_back(&quotes.at(number));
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
