// The exchange row caches: each exchange's rows in ascending id whatever order they came in, one record per
// id (a create sent again replaces its record, also when it names another exchange), and writes and reads
// of one exchange that leave the others' rows as they were.

#include "targets/server/database/connection/db_row_caches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The exchange's orders as "id:volume" in the order a read hands them out.
std::string orders_of(const DbOrderCache& cache, s64 exchange) {
    std::string text;
    if (const DbOrderCache::Exchange_Orders* orders = cache.of_exchange(exchange)) {
        for (const auto& [id, order] : *orders) text += std::to_string(id) + ":" + std::to_string(order.volume) + " ";
    }
    return text;
}

std::string trades_of(const DbTransactionCache& cache, s64 exchange) {
    std::string text;
    if (const std::vector<std::size_t>* places = cache.of_exchange(exchange)) {
        for (std::size_t place : *places) text += std::to_string(cache[place].id) + ":" + std::to_string(cache[place].volume) + " ";
    }
    return text;
}

TEST(DbOrderCache, EachExchangeKeepsItsOwnRowsInIdOrder) {
    enum Op { PUT, VOLUME, ERASE };
    struct Step {
        const char* what;
        Op op;
        s64 id, exchange, volume;
        bool answer;  // of VOLUME and ERASE
        const char* of_44;
        const char* of_45;
        std::size_t size;
    };
    const Step steps[] = {
        {"a row of 44", PUT, 7, 44, 6, true, "7:6 ", "", 1},
        {"a lower id comes first", PUT, 3, 44, 2, true, "3:2 7:6 ", "", 2},
        {"a row of 45", PUT, 9, 45, 8, true, "3:2 7:6 ", "9:8 ", 3},
        {"the same create again: one record", PUT, 7, 44, 6, true, "3:2 7:6 ", "9:8 ", 3},
        {"a create again naming another exchange moves it", PUT, 3, 45, 2, true, "7:6 ", "3:2 9:8 ", 3},
        {"a volume update", VOLUME, 9, 0, 5, true, "7:6 ", "3:2 9:5 ", 3},
        {"a volume update of an unknown id", VOLUME, 99, 0, 5, false, "7:6 ", "3:2 9:5 ", 3},
        {"a delete", ERASE, 7, 0, 0, true, "", "3:2 9:5 ", 2},
        {"a delete of an unknown id", ERASE, 7, 0, 0, false, "", "3:2 9:5 ", 2},
        {"the middle one goes", ERASE, 3, 0, 0, true, "", "9:5 ", 1},
    };
    DbOrderCache cache;
    for (const Step& step : steps) {
        switch (step.op) {
            case PUT: cache.put({step.id, 1, step.exchange, nullptr, 4, step.volume}); break;
            case VOLUME: EXPECT_EQ(cache.set_volume(step.id, step.volume), step.answer) << step.what; break;
            case ERASE: EXPECT_EQ(cache.erase(step.id), step.answer) << step.what; break;
        }
        EXPECT_EQ(orders_of(cache, 44), step.of_44) << step.what;
        EXPECT_EQ(orders_of(cache, 45), step.of_45) << step.what;
        EXPECT_EQ(cache.size(), step.size) << step.what;
    }
    EXPECT_EQ(cache.of_exchange(44), nullptr) << "an exchange without rows keeps no entry";
    ASSERT_NE(cache.find(9), nullptr);
    EXPECT_EQ(cache.find(9)->exchange_id, 45);
    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(cache.find(9), nullptr);
}

TEST(DbTransactionCache, EachExchangeKeepsItsOwnTradesInIdOrderAndEveryRecordStays) {
    DbTransactionCache cache;
    auto trade = [](s64 id, s64 exchange, s64 volume) {
        DbCachedTransaction record;
        record.id = id;
        record.exchange_id = exchange;
        record.volume = volume;
        return record;
    };
    cache.put(trade(11, 44, 1));
    cache.put(trade(12, 45, 2));
    cache.put(trade(14, 44, 3));
    // Out of id order (a row of a process with a lower counter): still read in its place.
    cache.put(trade(13, 44, 4));
    EXPECT_EQ(trades_of(cache, 44), "11:1 13:4 14:3 ");
    EXPECT_EQ(trades_of(cache, 45), "12:2 ");
    // A create sent again replaces its record, in place.
    cache.put(trade(14, 44, 3));
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(trades_of(cache, 44), "11:1 13:4 14:3 ");
    // Naming another exchange, it moves there.
    cache.put(trade(11, 45, 1));
    EXPECT_EQ(trades_of(cache, 44), "13:4 14:3 ");
    EXPECT_EQ(trades_of(cache, 45), "11:1 12:2 ");
    // Every record, for a reader of the whole table: the loaded order, then the creates in theirs.
    std::vector<s64> ids;
    for (const DbCachedTransaction& record : cache.records()) ids.push_back(record.id);
    EXPECT_EQ(ids, (std::vector<s64>{11, 12, 14, 13}));
    ASSERT_NE(cache.find(13), nullptr);
    EXPECT_EQ(cache.find(13)->volume, 4);
    EXPECT_EQ(cache.of_exchange(46), nullptr);
    cache.clear();
    EXPECT_TRUE(cache.empty());
    EXPECT_EQ(cache.of_exchange(44), nullptr);
}

}  // namespace
