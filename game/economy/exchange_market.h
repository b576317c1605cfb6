#pragma once

// The market of an exchange: its lookups and its life beside the block (spawn, emptiness, the undo of a
// placement, teardown).
//
// An exchange owns its orders (each allocated on its own, reached through its side's table), its levels
// (each allocated on its own, reached through its heap and its side's price index), its fills and its
// custody slots. Orders, levels, books and fills change only on the main thread while the groups are
// parked; custody follows the item rule (game/economy/exchange_custody.h).

#include "game/block/block_spawn.h"
#include "game/object/records/exchange.h"
#include "game/object/kind_codes.h"

// The book of an item code: BERRY, ITEMBED, ITEMWHEAT, LOG, IRONOREITEM, RAWMEAT, BREAD and FLOUR have
// one; every other code (NONE, GOLD, AXE, PICKAXE, anything past FLOUR) gives null.
OrderBook* exchange_order_book_for_code(OrderBookSet* books, ITEM_TYPE code);
OrderBook* get_orderbook(Exchange* exchange, ITEM_TYPE code);

// The order of that id in the side's table, orders marked `removed` included; null when absent.
BidOrder* get_bid_order(Exchange* exchange, bid_order_id id);
AskOrder* get_ask_order(Exchange* exchange, ask_order_id id);
// The fill of that id through the fill index, without a walk over the books; null when absent.
Transaction* get_exchange_fill(Exchange* exchange, transaction_id id);

// The eight books in item-code order (Berry, ItemBed, ItemWheat, Log, IronOreItem, RawMeat, Bread, Flour).
template <class Visit>
void for_each_order_book(Exchange& exchange, Visit&& visit) {
    for (ITEM_TYPE code : {ITEM_TYPE::BERRY, ITEM_TYPE::ITEMBED, ITEM_TYPE::ITEMWHEAT, ITEM_TYPE::LOG,
                           ITEM_TYPE::IRONOREITEM, ITEM_TYPE::RAWMEAT, ITEM_TYPE::BREAD, ITEM_TYPE::FLOUR}) {
        visit(*exchange_order_book_for_code(&exchange.books, code));
    }
}

// Places a new exchange of the owner at the tile through the generic block spawn; its market is empty.
BlockSpawnResult spawn_exchange(player_id owner, world_tile tile);

// False for null; false while either order table holds an entry (a `removed` one counts), while any
// custody slot exists (an empty one counts) or while any book has a level on either side or a fill.
bool exchange_authoritative_runtime_is_empty(const Exchange* exchange);

// The undo of an exchange's placement: false when the tile's chunk holds no exchange of that id
// (destroyed ones count); an exchange whose market is not empty stops the process ("cannot rollback
// populated Exchange id=%"), as only an empty market may be undone; else the market is torn down and the
// block removed, and the removal's answer returned.
bool remove_exchange_from_world(world_tile tile, block_id id);

// Frees every order of both tables, every level of both heaps of every book and the fills, and leaves the
// market empty. Records nothing. Nothing for null.
void deinit_exchange_market(Exchange* exchange);
// The market's teardown, then custody: every stack held there leaves the world with its slot, reserved or
// free alike. Records nothing. Nothing for null.
void deinit_exchange_authoritative_runtime(Exchange* exchange);
