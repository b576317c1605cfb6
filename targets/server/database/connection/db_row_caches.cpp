/*
 * Holds exchange orders and trades in memory and keeps two indexes of each in step. The order
 * cache stores a record inside its exchange's map and has a second map from id to exchange; the
 * trade cache stores records in one growing vector and refers to them by their place in it. A
 * lookup by id follows one index straight into the other store, so a change has to update both.
 */
#include "targets/server/database/connection/db_row_caches.h"

#include <algorithm>

void DbOrderCache::clear() {
    by_exchange_.clear();
    exchange_of_.clear();
}

void DbOrderCache::put(const DbCachedOrder& record) {
    auto [found, added] = exchange_of_.try_emplace(record.id, record.exchange_id);
    // An order that changes exchange leaves the old one first: order 7 moving from exchange 3 to 5
    // would otherwise be listed under both. The erase drops the id's entry too, so it is added
    // again.
    if (!added && found->second != record.exchange_id) {
        erase(record.id);
        exchange_of_.emplace(record.id, record.exchange_id);
    }
    by_exchange_[record.exchange_id][record.id] = record;
}

bool DbOrderCache::set_volume(s64 id, s64 volume) {
    auto found = exchange_of_.find(id);
    if (found == exchange_of_.end()) return false;
    by_exchange_.at(found->second).at(id).volume = volume;
    return true;
}

bool DbOrderCache::erase(s64 id) {
    auto found = exchange_of_.find(id);
    if (found == exchange_of_.end()) return false;
    auto orders = by_exchange_.find(found->second);
    orders->second.erase(id);
    // An exchange left without orders is dropped, so of_exchange answers null for it and not an
    // empty map.
    if (orders->second.empty()) by_exchange_.erase(orders);
    exchange_of_.erase(found);
    return true;
}

const DbCachedOrder* DbOrderCache::find(s64 id) const {
    auto found = exchange_of_.find(id);
    if (found == exchange_of_.end()) return nullptr;
    return &by_exchange_.at(found->second).at(id);
}

const DbOrderCache::Exchange_Orders* DbOrderCache::of_exchange(s64 exchange_id) const {
    auto found = by_exchange_.find(exchange_id);
    return found == by_exchange_.end() ? nullptr : &found->second;
}

void DbTransactionCache::clear() {
    records_.clear();
    place_of_.clear();
    by_exchange_.clear();
}

void DbTransactionCache::put(const DbCachedTransaction& record) {
    auto found = place_of_.find(record.id);
    if (found != place_of_.end()) {
        DbCachedTransaction& held = records_[found->second];
        if (held.exchange_id != record.exchange_id) {
            std::vector<std::size_t>& old_places = by_exchange_[held.exchange_id];
            std::erase(old_places, found->second);
            if (old_places.empty()) by_exchange_.erase(held.exchange_id);
            std::vector<std::size_t>& places = by_exchange_[record.exchange_id];
            // The record keeps its place in the vector; only the lists of places change. The
            // comparison still reads the old record here, which has the same id.
            places.insert(std::upper_bound(places.begin(), places.end(), found->second,
                                           [&](std::size_t a, std::size_t b) { return records_[a].id < records_[b].id; }),
                          found->second);
        }
        held = record;
        return;
    }
    const std::size_t place = records_.size();
    records_.push_back(record);
    place_of_.emplace(record.id, place);
    std::vector<std::size_t>& places = by_exchange_[record.exchange_id];
    // Ids are handed out rising, so a new trade belongs at the end; one that does not is put in its place.
    if (places.empty() || records_[places.back()].id < record.id) {
        places.push_back(place);
    } else {
        // With ids 10 and 20 at places 0 and 1, id 15 stored at place 2 makes the list 0, 2, 1.
        places.insert(std::upper_bound(places.begin(), places.end(), place,
                                       [&](std::size_t a, std::size_t b) { return records_[a].id < records_[b].id; }),
                      place);
    }
}

// The pointer leads into a vector, so a put of a new id may move the records and leave it
// dangling.
const DbCachedTransaction* DbTransactionCache::find(s64 id) const {
    auto found = place_of_.find(id);
    return found == place_of_.end() ? nullptr : &records_[found->second];
}

const std::vector<std::size_t>* DbTransactionCache::of_exchange(s64 exchange_id) const {
    auto found = by_exchange_.find(exchange_id);
    return found == by_exchange_.end() ? nullptr : &found->second;
}
