#pragma once

// The start-up row caches of the exchange rows: every stored order of a side and every stored trade, kept in
// step with this process's writes while they are loaded. Each is indexed by exchange and by id, so that the
// market restore of one exchange reads its own rows only, and a write finds its record at once, however
// many rows other exchanges hold. An exchange's rows come in ascending id: the first in, first out of a
// price level. Main thread, main back end.

#include "engine/math/s128.h"

#include "definitions/types.h"

#include <cstddef>
#include <map>
#include <unordered_map>
#include <vector>

struct TypeInfo;

// One stored exchange order, as the start-up cache holds it.
struct DbCachedOrder {
    s64 id = 0;
    s64 owner_id = 0;
    s64 exchange_id = 0;
    const TypeInfo* item_type = nullptr;
    s64 price = 0;
    s64 volume = 0;
};

// One stored trade, as the start-up cache holds it.
struct DbCachedTransaction {
    s64 id = 0;
    s64 price = 0;
    s64 volume = 0;
    s64 exchange_id = 0;
    const TypeInfo* item_type = nullptr;
    s64 buyer = 0;
    s64 seller = 0;
    S128 created{};  // the wall-clock time of the row's `created`, or of the create that cached it
    f64 game_created = -1.0;  // -1 for a row stored without one
};

// The orders of one side.
class DbOrderCache {
public:
    using Exchange_Orders = std::map<s64, DbCachedOrder>;  // by id

    std::size_t size() const { return exchange_of_.size(); }
    bool empty() const { return exchange_of_.empty(); }
    void clear();

    // Adds the record, or replaces the record of its id (a create sent again must not hold its order twice),
    // wherever that one was filed.
    void put(const DbCachedOrder& record);
    // False, with nothing changed, when no record has the id.
    bool set_volume(s64 id, s64 volume);
    // False when no record has the id.
    bool erase(s64 id);
    const DbCachedOrder* find(s64 id) const;
    // The exchange's records in ascending id; null when it has none.
    const Exchange_Orders* of_exchange(s64 exchange_id) const;
    // Every record: exchange by exchange in no set order, each exchange's in ascending id.
    template <class Visit>
    void for_each(Visit&& visit) const {
        for (const auto& [exchange, orders] : by_exchange_)
            for (const auto& [id, record] : orders) visit(record);
    }

private:
    std::unordered_map<s64, Exchange_Orders> by_exchange_;
    std::unordered_map<s64, s64> exchange_of_;  // id → exchange
};

// The trades. Nothing removes one: a trade is never deleted.
class DbTransactionCache {
public:
    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    void clear();

    // Every record: the loaded rows in ascending id, then this process's creates in their order.
    const std::vector<DbCachedTransaction>& records() const { return records_; }
    const DbCachedTransaction& operator[](std::size_t i) const { return records_[i]; }

    // Adds the record, or replaces the record of its id (a create sent again).
    void put(const DbCachedTransaction& record);
    const DbCachedTransaction* find(s64 id) const;
    // The places in `records()` of the exchange's trades, in ascending id; null when it has none.
    const std::vector<std::size_t>* of_exchange(s64 exchange_id) const;

private:
    std::vector<DbCachedTransaction> records_;
    std::unordered_map<s64, std::size_t> place_of_;
    std::unordered_map<s64, std::vector<std::size_t>> by_exchange_;
};
