#include "engine/containers/heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <vector>

namespace {

// A price level as the order books keep them: the price first.
struct Level {
    s64 price = 0;
};

// A level that keeps its place in the heap, as the exchange's levels do.
struct Positioned_Level {
    s64 price = 0;
    u32 heap_position = 0;
};

using Bid_Heap = Heap<Level, Highest_Price_First>;
using Ask_Heap = Heap<Level, Lowest_Price_First>;

std::vector<s64> tree_prices(const std::vector<Level*>& tree) {
    std::vector<s64> prices;
    for (const Level* level : tree) prices.push_back(level->price);
    return prices;
}

template <class Order>
std::vector<s64> insert_then_drain(std::deque<Level>* levels, const std::vector<s64>& prices) {
    Heap<Level, Order> heap;
    for (s64 price : prices) EXPECT_TRUE(heap_insert(&heap, &levels->emplace_back(Level{price})));
    std::vector<s64> drained;
    for (Heap_Top<Level> top = heap_peek(&heap); top.found; top = heap_peek(&heap)) {
        const Heap_Top<Level> extracted = heap_extract(&heap);
        EXPECT_EQ(top.element, extracted.element);
        drained.push_back(extracted.element->price);
    }
    const Heap_Top<Level> empty = heap_extract(&heap);
    EXPECT_FALSE(empty.found);
    EXPECT_EQ(nullptr, empty.element);
    EXPECT_FALSE(heap_peek(&heap).found);
    return drained;
}

TEST(Heap, BidTopIsHighestAskTopIsLowest) {
    std::deque<Level> levels;
    EXPECT_EQ((std::vector<s64>{9, 7, 5}), insert_then_drain<Highest_Price_First>(&levels, {5, 9, 7}));
    EXPECT_EQ((std::vector<s64>{5, 7, 9}), insert_then_drain<Lowest_Price_First>(&levels, {5, 9, 7}));
    // Signed comparison: negative prices sort below zero on both sides.
    EXPECT_EQ((std::vector<s64>{3, 0, -4}), insert_then_drain<Highest_Price_First>(&levels, {-4, 3, 0}));
    EXPECT_EQ((std::vector<s64>{-4, 0, 3}), insert_then_drain<Lowest_Price_First>(&levels, {-4, 3, 0}));
}

TEST(Heap, ElementsAreIdentifiedByAddress) {
    Level a{10};
    Level b{10};
    Bid_Heap heap;
    EXPECT_TRUE(heap_insert(&heap, &a));
    EXPECT_FALSE(heap_insert(&heap, &a));
    EXPECT_EQ(1u, heap.tree.size());
    EXPECT_TRUE(heap_insert(&heap, &b));
    EXPECT_EQ(2u, heap.tree.size());

    Level absent{10};
    EXPECT_FALSE(heap_remove(&heap, &absent));
    EXPECT_EQ((std::vector<Level*>{&a, &b}), heap.tree);
}

TEST(Heap, RemovingTheOnlyOrTheLastEntryMovesNothing) {
    Level only{4};
    Ask_Heap single;
    heap_insert(&single, &only);
    EXPECT_TRUE(heap_remove(&single, &only));
    EXPECT_TRUE(single.tree.empty());
    EXPECT_FALSE(heap_peek(&single).found);

    Level l1{1}, l2{2}, l3{3};
    Ask_Heap heap;
    for (Level* level : {&l1, &l2, &l3}) heap_insert(&heap, level);
    EXPECT_TRUE(heap_remove(&heap, &l3));
    EXPECT_EQ((std::vector<Level*>{&l1, &l2}), heap.tree);
}

// Bid heaps built by inserting the prices in order; inserting in descending heap order moves nothing,
// so the array is known before each removal.
TEST(Heap, RemovalFromTheMiddleRepairsUpOrDown) {
    struct Case {
        const char* name;
        std::vector<s64> inserted;
        s64 removed;
        std::vector<s64> expected_tree;
    };
    const Case cases[] = {
        // The last entry (85) beats the removed element's parent (50) and moves up.
        {"moves up", {100, 50, 90, 40, 45, 80, 85}, 40, {100, 85, 90, 50, 45, 80}},
        // The last entry (10) loses to its new child (75) and moves down.
        {"moves down to its only child", {100, 90, 80, 70, 60, 75, 10}, 80, {100, 90, 75, 70, 60, 10}},
        // Of its new children 70 and 60 the better one takes its place.
        {"moves down to the better child", {100, 90, 80, 70, 60, 75, 10}, 90, {100, 70, 80, 10, 60, 75}},
        // The last entry fits where the removed element was.
        {"stays", {100, 50, 90, 40, 45, 80, 85}, 90, {100, 50, 85, 40, 45, 80}},
    };
    for (const Case& c : cases) {
        std::deque<Level> levels;
        Bid_Heap heap;
        Level* removed = nullptr;
        for (s64 price : c.inserted) {
            Level* level = &levels.emplace_back(Level{price});
            heap_insert(&heap, level);
            if (price == c.removed) removed = level;
        }
        ASSERT_EQ(c.inserted, tree_prices(heap.tree)) << c.name;
        EXPECT_TRUE(heap_remove(&heap, removed)) << c.name;
        EXPECT_EQ(c.expected_tree, tree_prices(heap.tree)) << c.name;
    }
}

TEST(Heap, EqualChildrenLetTheLeftOneUp) {
    Level top{1}, left{5}, right{5}, last{9};
    Ask_Heap heap;
    for (Level* level : {&top, &left, &right, &last}) heap_insert(&heap, level);
    ASSERT_EQ((std::vector<Level*>{&top, &left, &right, &last}), heap.tree);
    EXPECT_EQ(&top, heap_extract(&heap).element);
    EXPECT_EQ((std::vector<Level*>{&left, &last, &right}), heap.tree);
}

TEST(Heap, ArrayStartsAtEightSlotsDoublesWhenFullAndNeverShrinks) {
    std::deque<Level> levels;
    Bid_Heap heap;
    const struct {
        std::size_t inserted;
        std::size_t capacity;
    } growth[] = {{1, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 32}};
    for (const auto& step : growth) {
        while (heap.tree.size() < step.inserted) heap_insert(&heap, &levels.emplace_back(Level{s64(levels.size())}));
        EXPECT_EQ(step.capacity, heap.tree.capacity()) << step.inserted << " inserted";
    }
    while (heap_extract(&heap).found) {
    }
    EXPECT_EQ(32u, heap.tree.capacity());
}

// Random inserts, extracts and removes against a plain set of the elements that should be in the heap.
template <class Order, class Level = ::Level>
void check_random_operations(u32 seed) {
    std::mt19937 random(seed);
    // A narrow price range so that equal prices are common.
    std::uniform_int_distribution<s64> price(-20, 20);
    std::deque<Level> levels;
    for (int i = 0; i < 200; i += 1) levels.push_back(Level{price(random)});
    std::uniform_int_distribution<std::size_t> pick(0, levels.size() - 1);
    std::uniform_int_distribution<int> operation(0, 9);

    Heap<Level, Order> heap;
    std::set<Level*> expected;
    auto better_than_all = [&](const Level* candidate) {
        return std::none_of(expected.begin(), expected.end(),
                            [&](const Level* other) { return Order::before(other, candidate); });
    };

    for (int step = 0; step < 20000; step += 1) {
        const int op = operation(random);
        Level* level = &levels[pick(random)];
        if (op < 5) {
            ASSERT_EQ(expected.insert(level).second, heap_insert(&heap, level)) << "step " << step;
        } else if (op < 7) {
            const Heap_Top<Level> top = heap_extract(&heap);
            ASSERT_EQ(!expected.empty(), top.found) << "step " << step;
            if (top.found) {
                ASSERT_TRUE(better_than_all(top.element)) << "step " << step;
                ASSERT_EQ(1u, expected.erase(top.element)) << "step " << step;
            } else {
                ASSERT_EQ(nullptr, top.element);
            }
        } else {
            ASSERT_EQ(expected.erase(level) == 1, heap_remove(&heap, level)) << "step " << step;
        }

        const std::vector<Level*>& tree = heap.tree;
        ASSERT_EQ(expected, std::set<Level*>(tree.begin(), tree.end())) << "step " << step;
        ASSERT_EQ(expected.size(), tree.size()) << "step " << step;
        if constexpr (Heap_Positioned<Level>) {
            for (u32 i = 0; i < tree.size(); i += 1) ASSERT_EQ(i, tree[i]->heap_position) << "step " << step;
        }
        for (u32 i = 1; i < tree.size(); i += 1) {
            ASSERT_FALSE(Order::before(tree[i], tree[(i - 1) / 2])) << "step " << step << " index " << i;
        }
        const Heap_Top<Level> top = heap_peek(&heap);
        ASSERT_EQ(!expected.empty(), top.found);
        if (top.found) {
            ASSERT_TRUE(better_than_all(top.element)) << "step " << step;
        }
    }
}

TEST(Heap, BidOrderHoldsUnderRandomOperations) {
    for (u32 seed : {1u, 2u, 3u}) check_random_operations<Highest_Price_First>(seed);
}

TEST(Heap, AskOrderHoldsUnderRandomOperations) {
    for (u32 seed : {1u, 2u, 3u}) check_random_operations<Lowest_Price_First>(seed);
}

// Elements that keep their position are found through it; a stale position of an element that left (and
// which another element now occupies) must not make it count as present.
TEST(Heap, PositionedElementsHoldUnderRandomOperations) {
    for (u32 seed : {4u, 5u}) {
        check_random_operations<Highest_Price_First, Positioned_Level>(seed);
        check_random_operations<Lowest_Price_First, Positioned_Level>(seed);
    }
}

TEST(Heap, StalePositionIsNotTrusted) {
    Positioned_Level a{5};
    Positioned_Level b{7};
    Heap<Positioned_Level, Highest_Price_First> heap;
    ASSERT_TRUE(heap_insert(&heap, &a));
    ASSERT_TRUE(heap_insert(&heap, &b));
    ASSERT_TRUE(heap_remove(&heap, &a));
    // `a` still says 1 (or 0), a place `b` may hold now: it is not in the heap.
    EXPECT_FALSE(heap_remove(&heap, &a));
    EXPECT_EQ(1u, heap.tree.size());
    EXPECT_TRUE(heap_insert(&heap, &a));
    EXPECT_FALSE(heap_insert(&heap, &a));
    EXPECT_EQ(&b, heap_extract(&heap).element);
    EXPECT_EQ(&a, heap_extract(&heap).element);
}

}  // namespace
