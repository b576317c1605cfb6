// The players table's order as the passes that start from a few players see it: whatever the table went
// through (growth past several rehashes, a teardown and a refill in another order, a clear and a refill of
// the same size announced), a set of ids comes back in the order a walk of the table meets them, without
// the ids the table does not hold and without repeats.

#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

namespace {

void add(player_id id) {
    Player player;
    init_player_defaults(&player);
    player.id = id;
    authoritative_players.emplace(id, std::move(player));
}

// The ids of `wanted` that the table holds, in the order its walk meets them.
std::vector<player_id> walked(const std::set<player_id>& wanted) {
    std::vector<player_id> order;
    for (const auto& [id, player] : authoritative_players)
        if (wanted.count(id)) order.push_back(id);
    return order;
}

struct Player_Table_Order : testing::Test {
    void TearDown() override { deinit_authoritative_players(); }

    // Asks for the ids, with an absent one and a repeat mixed in, and compares with the walk.
    static void expect_walk_order(const std::vector<player_id>& ids) {
        std::vector<player_id> asked = ids;
        asked.push_back(999'999'999);
        if (!ids.empty()) asked.push_back(ids.front());
        std::reverse(asked.begin(), asked.end());
        order_players_as_table(asked);
        EXPECT_EQ(asked, walked(std::set<player_id>(ids.begin(), ids.end())));
    }
};

// Ids spread as accounts get them (consecutive) and as tests pick them (scattered), in tables small and
// large; the order is asked for before and after each change, so a remembered order that outlived its table
// shows.
TEST_F(Player_Table_Order, ASetComesBackInTheWalksOrderThroughGrowthRefillAndClear) {
    const struct {
        const char* name;
        player_id first;
        player_id stride;
        s64 accounts;
    } cases[] = {
        {"three accounts", 1, 1, 3},
        {"consecutive accounts past many rehashes", 1, 1, 5000},
        {"scattered ids", 7, 7919, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<player_id> some;
        for (s64 n = 0; n < c.accounts; ++n) {
            const player_id id = c.first + static_cast<player_id>(n) * c.stride;
            add(id);
            if (n % 97 == 0 || n + 1 == c.accounts) some.push_back(id);
            // Asked while the table grows: each insertion may rehash.
            if (n % 1000 == 0) expect_walk_order(some);
        }
        expect_walk_order(some);

        // The teardown and a refill in the reverse order: the same ids, another walk.
        deinit_authoritative_players();
        for (s64 n = c.accounts - 1; n >= 0; --n) add(c.first + static_cast<player_id>(n) * c.stride);
        expect_walk_order(some);

        // Cleared by hand and refilled to the same size with other ids: announced, as the table's header asks.
        const std::size_t size = authoritative_players.size();
        authoritative_players.clear();
        note_authoritative_players_changed();
        for (std::size_t n = 0; n < size; ++n) add(c.first + 1 + static_cast<player_id>(size - 1 - n) * c.stride * 3);
        std::vector<player_id> others;
        for (std::size_t n = 0; n < size; n += 13) others.push_back(c.first + 1 + static_cast<player_id>(n) * c.stride * 3);
        expect_walk_order(others);
        expect_walk_order(some);  // none of them is left

        // Cleared and refilled with other ids unannounced: none of the players asked for is dropped.
        authoritative_players.clear();
        for (std::size_t n = 0; n < size; ++n) add(c.first + 2 + static_cast<player_id>(size - 1 - n) * c.stride * 5);
        std::vector<player_id> unannounced;
        for (std::size_t n = 0; n < size; n += 11) unannounced.push_back(c.first + 2 + static_cast<player_id>(n) * c.stride * 5);
        expect_walk_order(unannounced);
        deinit_authoritative_players();
    }
}

TEST_F(Player_Table_Order, AnEmptyTableOrAnEmptySetGivesNothing) {
    std::vector<player_id> ids{1, 2, 3};
    order_players_as_table(ids);
    EXPECT_TRUE(ids.empty());
    add(4);
    ids.clear();
    order_players_as_table(ids);
    EXPECT_TRUE(ids.empty());
}

}  // namespace
