#pragma once

// The economy's mirror of the market and of the item stacks: every trade with the exchange it happened
// at, every resting order as a quote, every live stack as a holding. The economy reads these, never the
// exchanges' books, custody or item pools. The projections of committed changes keep them in step frame
// by frame; the loader refills them after a reset.
//
// Threads: main thread only, outside the simulate stage (the groups are parked at their barrier).

#include "game/object/records/transaction.h"
#include "game/object/records/item_stack.h"
#include "game/object/ids.h"
#include "game/object/type_info.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

// One stack as the economy sees it.
struct EconomyHolding {
    item_id id = 0;
    player_id owner_id = 0;
    const TypeInfo* item_type = nullptr;
    s64 count = 0;
    ITEM_STATE state = ITEM_STATE::NONE;
};

// One trade, with the exchange block at which it happened.
struct EconomyTradeRecord {
    block_id exchange_id = 0;
    Transaction transaction{};
};

// One resting order. A bid and an ask may share an order number, and so may two exchanges: a quote is
// known by all three of exchange, order and side.
struct EconomyQuote {
    u64 exchange_id = 0;
    u64 order_id = 0;
    player_id owner_id = 0;
    const TypeInfo* item_type = nullptr;
    s64 price = 0;
    s64 volume = 0;
    bool is_bid = false;
};

// The quotes as one ordered list: a new quote goes to the end, a replaced one keeps its place, a removed
// one leaves the others in their order. The order is part of the result (the book midpoint takes the first
// of equally good quotes), yet no change may search the list, and every order change of every exchange is
// projected here. So each quote is found through an index by (exchange, order, side), and each kind keeps
// its own quotes in the order the whole list would have: a change costs O(1) amortised, and a price walks
// only the quotes of its kind.
//
// A large mirror does not fit the caches, so a change is costed by the memory it touches. The index is one
// flat table of small slots probed in place (no node to allocate, free or chase per change), and a slot
// names its kind by a small number, not through a map. A kind's list is a ring in which the entry numbered
// n lies at n modulo the ring's size: numbers count on for the life of the list, so that the oldest quotes,
// which are the ones that mostly leave, leave from the front without moving or renumbering any other entry.
// Only removals from the middle leave dead entries behind, which a packing drops (renumbering the live
// ones behind them) once they are as many as the live ones.
struct EconomyQuoteList {
    // Overwrites the quote with the same exchange, order and side in its place, or appends it.
    void put(const EconomyQuote& quote);
    // The quote with that exchange, order and side leaves; false when there is none.
    bool remove(u64 exchange_id, u64 order_id, bool is_bid);
    void clear();

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    const EconomyQuote* find(u64 exchange_id, u64 order_id, bool is_bid) const;

    // The kind's quotes in list order.
    template <class Visit>
    void for_each_of_kind(const TypeInfo* kind, Visit&& visit) const {
        const KindQuotes* quotes = quotes_of(kind);
        if (!quotes) return;
        for (u64 number = quotes->origin; number != quotes->end; ++number) {
            if (quotes->live(number)) visit(quotes->at(number).quote);
        }
    }

    // The whole list in its order; for readers of every kind at once, which no frame has.
    std::vector<EconomyQuote> in_order() const;

    // A quote's entry in its kind's list; `sequence` is its place in the whole list.
    struct Entry {
        EconomyQuote quote{};
        u64 sequence = 0;
    };
    // A kind's entries numbered `origin` up to `end`, by rising `sequence`, the entry numbered n at
    // `ring[n & (ring.size() - 1)]` and whether it is live beside it in `alive`. The flags lie apart from the
    // entries, many to a cache line: a quote that leaves and the dead ones dropped behind it are looked at
    // there alone, and an entry is not read again once written. The entry at `origin` is always live: dead
    // entries at the front are dropped as they die. `dead` counts the dead entries behind it.
    struct KindQuotes {
        const TypeInfo* kind = nullptr;
        std::vector<Entry> ring;  // a power of two in size, or empty
        std::vector<u8> alive;    // as large as `ring`
        u64 origin = 0;
        u64 end = 0;
        std::size_t dead = 0;

        std::size_t place(u64 number) const { return static_cast<std::size_t>(number & (ring.size() - 1)); }
        Entry& at(u64 number) { return ring[place(number)]; }
        const Entry& at(u64 number) const { return ring[place(number)]; }
        bool live(u64 number) const { return alive[place(number)] != 0; }
        void set_live(u64 number, bool live) { alive[place(number)] = live ? 1 : 0; }
        std::size_t length() const { return static_cast<std::size_t>(end - origin); }
    };
    // One slot of the index: a quote's key and its place, the entry `number` of the list `kinds[kind]`.
    struct Slot {
        u64 exchange_id = 0;
        u64 order_id = 0;
        u64 number = 0;
        u32 kind = 0;
        bool is_bid = false;
        bool used = false;
    };

private:
    // The slot holding the key, or the empty slot where it would go.
    std::size_t probe(u64 exchange_id, u64 order_id, bool is_bid) const;
    void grow();
    // Empties the slot and moves later slots of its run back, so that no probe ever meets a gap.
    void free_slot(std::size_t index);
    Slot& slot_of(const Entry& entry);
    const KindQuotes* quotes_of(const TypeInfo* kind) const;
    // The number of the kind's list, which is made when the kind has none.
    u32 kind_index(const TypeInfo* kind);
    // Appends an entry to the list, making room; returns its number.
    u64 append(KindQuotes& quotes, const Entry& entry);
    void kill(u32 kind, u64 number);
    void pack(KindQuotes& quotes);
    void move_to_kind(Slot& slot, const EconomyQuote& quote);

    std::vector<Slot> slots;  // a power of two in size, at most half used
    std::size_t count = 0;
    // Every kind that has had a quote since the last clear, at the number its slots name it by. The kinds
    // of items are few, so a kind is found by walking them.
    std::vector<KindQuotes> kinds;
    u64 next_sequence = 0;
};

// Where a trade is indexed: the game day of its creation and its kind.
struct EconomyTradeDayKey {
    s64 day = 0;
    const TypeInfo* kind = nullptr;
    bool operator==(const EconomyTradeDayKey&) const = default;
    struct Hash {
        std::size_t operator()(const EconomyTradeDayKey& key) const noexcept;
    };
};

// What a price reads of a trade, kept by day and kind beside the mirror: a price walks its day's entries
// one after the other, never the trade table.
struct EconomyDayTrade {
    transaction_id id = 0;
    player_id buyer_id = 0;
    player_id seller_id = 0;
    s64 price = 0;
    s64 volume = 0;
    f64 game_created = -1.0;
};

// The mirrored trades of the kind created on the day (a trade's day as `economy_day_from_created` gives
// it), in the order first projected; null when there are none.
const std::vector<EconomyDayTrade>* economy_trades_of(const TypeInfo* kind, s64 day);

// A transaction with an id of 0 is ignored; any other is stored under its id with the exchange block's
// id, replacing an earlier trade of that id.
void economy_project_transaction(block_id exchange_id, const Transaction& transaction);

// Ignored for order id 0 or no item kind; otherwise replaces the quote of that exchange, order and side in
// its place, or appends it.
void economy_project_quote(const EconomyQuote& quote);
// The quote of that exchange, order and side leaves the list; nothing when there is none.
void economy_remove_quote(u64 exchange_id, u64 order_id, bool is_bid);

// Mirrors one stack: a DESTROYED stack or one with a count of 0 or less leaves the holdings, any other is
// stored with its owner, kind, count and state. Nothing for null or id 0.
void economy_project_holding(const ItemStack* stack);
void economy_remove_holding(item_id id);
// Stores a holding read back from storage: ignored for id 0, a count of 0 or less, or a DESTROYED state.
void economy_seed_holding(const EconomyHolding& holding);
