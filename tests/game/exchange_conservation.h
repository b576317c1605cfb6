#pragma once

// A long seeded run of bids, asks and cancels by three players over two kinds at the exchange test world's
// market, with junk requests and refused new stacks thrown in, and the checks made after every step: each
// kind's live custody over all players is what it was, each player's reserved custody is what its resting
// orders hold, and the books are sound (each level's volume its orders' sum, its orders linked first in
// first out by id, one level per price in both the heap and the price index, heap order). The market test
// runs it on its own; the database test runs it through the server's projection and frame flush.

#include "tests/game/exchange_test_world.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unordered_map>
#include <vector>

struct Exchange_Conservation_Run : Exchange_Test_World {
    static constexpr s64 START_GOLD = 20000;
    static constexpr s64 START_ITEMS = 400;
    static constexpr player_id PLAYERS[] = {A, B, C};
    std::vector<const TypeInfo*> kinds{type_of<Berry>(), type_of<Log>()};
    std::map<const TypeInfo*, s64> totals;
    std::mt19937_64 random{20261213};
    s64 fills = 0;
    s64 refused_steps = 0;
    // Reserved custody held outside the books, by player and kind: a run with workers puts its live
    // withdrawals' amounts here before each check.
    std::map<std::pair<player_id, const TypeInfo*>, s64> held_outside_books;

    s64 pick(s64 low, s64 high) { return std::uniform_int_distribution<s64>(low, high)(random); }

    s64 total_of(const TypeInfo* kind) {
        s64 sum = 0;
        for (player_id p : PLAYERS) sum += free_of(p, kind) + reserved_of(p, kind);
        return sum;
    }

    // Every player's starting custody, and the totals the run must keep.
    void give_starting_custody() {
        for (player_id p : PLAYERS) {
            give(p, type_of<Gold>(), START_GOLD);
            for (const TypeInfo* kind : kinds) give(p, kind, START_ITEMS);
        }
        for (const TypeInfo* kind : {type_of<Gold>(), kinds[0], kinds[1]}) totals[kind] = total_of(kind);
    }

    s64 fill_count() {
        return static_cast<s64>(get_orderbook(market(), ITEM_TYPE::BERRY)->fillbook.size() +
                                get_orderbook(market(), ITEM_TYPE::LOG)->fillbook.size());
    }

    // One random request, now and then with every new stack of the step refused (the next item id is one
    // in use).
    void random_step(int step) {
        const player_id player = PLAYERS[pick(0, 2)];
        const TypeInfo* kind = kinds[static_cast<std::size_t>(pick(0, 1))];
        const int op = static_cast<int>(pick(0, 9));
        const bool refuse = pick(0, 9) == 0;
        const u64 next_item = world.item_ids.peek();
        if (refuse && !market()->item_slots.slots.empty()) {
            const ItemSlot& slot = market()->item_slots.slots[static_cast<std::size_t>(
                pick(0, static_cast<s64>(market()->item_slots.slots.size()) - 1))];
            world.item_ids.set(slot.stack_id);
            refused_steps += 1;
        }
        const s64 fills_before = fill_count();
        if (op < 4) {
            exchange_place_bid(market(), player, kind, pick(1, 20), pick(1, 40));
        } else if (op < 8) {
            exchange_place_ask(market(), player, kind, pick(1, 20), pick(1, 40));
        } else if (op == 8) {
            // Any id of either side, the player's own or not, resting or not.
            const ORDER_TYPE code = pick(0, 1) ? ORDER_TYPE::BIDORDER : ORDER_TYPE::ASKORDER;
            exchange_cancel_order(market(), player, code, static_cast<u64>(pick(1, step / 2 + 2)));
        } else {
            switch (pick(0, 5)) {
                case 0: exchange_place_bid(market(), player, type_of<Gold>(), 3, 3); break;
                case 1: exchange_place_ask(market(), player, type_of<Axe>(), 3, 3); break;
                case 2: exchange_place_bid(market(), player, kind, 0, 3); break;
                case 3: exchange_place_ask(market(), player, kind, 3, -2); break;
                case 4: exchange_place_bid(market(), player, kind, 1000000, 1000000); break;
                default: exchange_cancel_order(market(), player, ORDER_TYPE(7), 1); break;
            }
        }
        world.item_ids.set(std::max(next_item, world.item_ids.peek()));
        fills += fill_count() - fills_before;
    }

    s64 outside(player_id player, const TypeInfo* kind) const {
        const auto found = held_outside_books.find({player, kind});
        return found == held_outside_books.end() ? 0 : found->second;
    }

    template <class Kind, class Level>
    static void check_side(const std::unordered_map<u64, Kind*>& table, const std::vector<Level*>& heap,
                           const std::unordered_map<s64, Level*>& index, bool highest_first,
                           std::map<player_id, s64>& held, bool bids, const TypeInfo* kind, int step) {
        ASSERT_EQ(heap.size(), index.size()) << step;
        std::size_t linked = 0;
        for (std::size_t i = 0; i < heap.size(); ++i) {
            Level* level = heap[i];
            ASSERT_EQ(index.at(level->price), level) << step;
            if (i > 0) {
                const Level* parent = heap[(i - 1) / 2];
                ASSERT_TRUE(highest_first ? parent->price >= level->price : parent->price <= level->price) << step;
            }
            s64 volume = 0;
            u64 last_id = 0;
            const Kind* previous = nullptr;
            ASSERT_NE(level->head, nullptr) << step;
            for (const Kind* order = level->head; order; order = order->next) {
                ASSERT_FALSE(order->removed) << step;
                ASSERT_EQ(order->limitlevel, level) << step;
                ASSERT_EQ(order->previous, previous) << step;
                ASSERT_GT(order->id, last_id) << step << " first in, first out";
                ASSERT_EQ(order->order.price, level->price) << step;
                ASSERT_GT(order->order.volume, 0) << step;
                ASSERT_EQ(table.at(order->id), order) << step;
                volume += order->order.volume;
                held[order->order.owner_id] += bids ? order->order.price * order->order.volume : order->order.volume;
                last_id = order->id;
                previous = order;
                linked += 1;
            }
            ASSERT_EQ(level->tail, previous) << step;
            ASSERT_EQ(level->volume, volume) << step;
        }
        std::size_t resting = 0;
        for (const auto& [id, order] : table)
            if (!order->removed && order->order.item_type == kind) resting += 1;
        ASSERT_EQ(resting, linked) << step;
    }

    // The books of `exchange` are sound, and what its resting orders hold, with what is held outside the
    // books, is each player's reserved custody at the test world's market.
    void check_books_hold_reserved_custody(Exchange* exchange, int step) {
        std::map<player_id, s64> held_gold;
        for (const TypeInfo* each : kinds) {
            OrderBook* book = get_orderbook(exchange, item_type_code(each));
            std::map<player_id, s64> held_items;
            check_side(exchange->bid_orders, book->bidbook.tree, book->bid_levels, true, held_gold, true, each, step);
            check_side(exchange->ask_orders, book->askbook.tree, book->ask_levels, false, held_items, false, each, step);
            for (player_id p : PLAYERS) ASSERT_EQ(reserved_of(p, each), held_items[p] + outside(p, each)) << step << " " << p;
        }
        for (player_id p : PLAYERS)
            ASSERT_EQ(reserved_of(p, type_of<Gold>()), held_gold[p] + outside(p, type_of<Gold>())) << step << " " << p;
    }

    void check_step(int step) {
        for (const auto& [kind, total] : totals) ASSERT_EQ(total_of(kind), total) << step;
        check_books_hold_reserved_custody(market(), step);
    }
};
