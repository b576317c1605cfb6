/*
 * Finds the books, orders and fills of an exchange and frees what its market owns. An item code
 * leads to a book through a switch, an order id to its order through the side's table, and a fill
 * id through the fill index to a code and a position in that code's book. The undo of a placement
 * first proves the market empty, then runs the full teardown, then removes the block. Teardown
 * walks the owning tables and heaps, not the links between orders and levels.
 */
#include "game/economy/exchange_market.h"

#include "definitions/logger.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/world_shared_hold.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/block/block_removal.h"

OrderBook* exchange_order_book_for_code(OrderBookSet* books, ITEM_TYPE code) {
    if (!books) return nullptr;
    switch (code) {
        case ITEM_TYPE::BERRY: return &books->berry;
        case ITEM_TYPE::ITEMBED: return &books->itembed;
        case ITEM_TYPE::ITEMWHEAT: return &books->itemwheat;
        case ITEM_TYPE::LOG: return &books->log;
        case ITEM_TYPE::IRONOREITEM: return &books->ironoreitem;
        case ITEM_TYPE::RAWMEAT: return &books->rawmeat;
        case ITEM_TYPE::BREAD: return &books->bread;
        case ITEM_TYPE::FLOUR: return &books->flour;
        default: return nullptr;
    }
}

OrderBook* get_orderbook(Exchange* exchange, ITEM_TYPE code) {
    return exchange ? exchange_order_book_for_code(&exchange->books, code) : nullptr;
}

namespace {

template <class Kind>
Kind* find_order(std::unordered_map<u64, Kind*>& orders, u64 id) {
    auto found = orders.find(id);
    return found == orders.end() ? nullptr : found->second;
}

// The table is walked rather than the levels because it also holds orders marked `removed`, which
// no level links any more. Swapping with an empty temporary gives back the buckets too, which
// clear() would keep.
template <class Kind>
void free_orders(std::unordered_map<u64, Kind*>& orders) {
    for (auto& [id, order] : orders) delete order;
    std::unordered_map<u64, Kind*>().swap(orders);
}

template <class Level, class Order>
void free_levels(Heap<Level, Order>& heap, std::unordered_map<s64, Level*>& by_price) {
    // Every level is in both the heap and the price index; the heap names each once.
    for (Level* level : heap.tree) delete level;
    std::vector<Level*>().swap(heap.tree);
    std::unordered_map<s64, Level*>().swap(by_price);
}

}  // namespace

BidOrder* get_bid_order(Exchange* exchange, bid_order_id id) {
    return exchange ? find_order(exchange->bid_orders, id) : nullptr;
}

AskOrder* get_ask_order(Exchange* exchange, ask_order_id id) {
    return exchange ? find_order(exchange->ask_orders, id) : nullptr;
}

// The index keeps a code and a position instead of a pointer, since a fill book is a vector and
// its growth moves the fills. The pointer returned here is for the same reason good only until the
// next fill is appended to that book. The bounds test and the id comparison turn an index entry
// that no longer matches its book into null.
Transaction* get_exchange_fill(Exchange* exchange, transaction_id id) {
    if (!exchange) return nullptr;
    auto found = exchange->fills.find(id);
    if (found == exchange->fills.end()) return nullptr;
    OrderBook* book = get_orderbook(exchange, ITEM_TYPE(found->second.item_code));
    if (!book || found->second.index >= book->fillbook.size()) return nullptr;
    Transaction* transaction = &book->fillbook[found->second.index];
    return transaction->id == id ? transaction : nullptr;
}

BlockSpawnResult spawn_exchange(player_id owner, world_tile tile) { return spawn_block_in_world<Exchange>(owner, tile); }

bool exchange_authoritative_runtime_is_empty(const Exchange* exchange) {
    if (!exchange) return false;
    if (!exchange->bid_orders.empty() || !exchange->ask_orders.empty() || !exchange->item_slots.slots.empty()) return false;
    bool empty = true;
    // The walk takes a mutable exchange, hence the cast; the visitor takes each book as const, so
    // nothing is written through it.
    for_each_order_book(const_cast<Exchange&>(*exchange), [&](const OrderBook& book) {
        if (!book.bidbook.tree.empty() || !book.askbook.tree.empty() || !book.fillbook.empty()) empty = false;
    });
    return empty;
}

bool remove_exchange_from_world(world_tile tile, block_id id) {
    require_off_group_threads("an exchange's removal");
    Exchange* exchange = get_kind_from_chunk_raw<Exchange>(tile, id);
    if (!exchange) return false;
    if (!exchange_authoritative_runtime_is_empty(exchange)) fatal_assertion("cannot rollback populated Exchange id=%", id);
    deinit_exchange_authoritative_runtime(exchange);
    return remove_block_from_world(tile, id);
}

void deinit_exchange_market(Exchange* exchange) {
    if (!exchange) return;
    free_orders(exchange->bid_orders);
    free_orders(exchange->ask_orders);
    for_each_order_book(*exchange, [](OrderBook& book) {
        free_levels(book.bidbook, book.bid_levels);
        free_levels(book.askbook, book.ask_levels);
        std::vector<Transaction>().swap(book.fillbook);
    });
    std::unordered_map<transaction_id, ExchangeFillPlace>().swap(exchange->fills);
}

void deinit_exchange_authoritative_runtime(Exchange* exchange) {
    if (!exchange) return;
    deinit_exchange_market(exchange);
    {
        // Removing the stacks touches the pool of the exchange's group and the item locator table.
        World_Shared_Hold hold;
        clear_item_slot_storage(&exchange->item_slots);
    }
    // The slots may go only after the stacks in them have left the world, because freeing the
    // vector does nothing to the pool or the locator table.
    std::vector<ItemSlot>().swap(exchange->item_slots.slots);
    std::unordered_map<player_id, GroundStackIndex>().swap(exchange->custody_stacks);
}
