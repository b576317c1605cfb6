#pragma once

// A map from keys to values, laid out flat: one array of (id, value) entries with open addressing
// and linear probing, at most half full, and a parallel array of one byte per cell saying which cells are
// in use. A lookup reads one or two neighbouring cells and chases no node, where a standard unordered map
// reads its bucket array and then a separately allocated node or two, each a cache miss once the map holds
// a world's thousands of creatures. The ids by which every moving creature is found several times a frame
// (its group, its record, its persistence state) are looked up in maps of this kind.
//
// It keeps the shape of the standard map where its users need it: `find` gives an iterator (a pointer to the
// entry, `end()` being null) with `first` and `second`, and `operator[]`, `try_emplace`, `at`, `contains`,
// `count`, `erase` by key or iterator, `clear`, `size` and `empty`. A removal moves later entries of its probe run
// back into the gap (no tombstones), so an iterator or a pointer to a value is valid only until the next
// insertion or removal: the same promise the users of these maps already kept.
//
// `Flat_Key_Map` takes its key kind and a rule for it: `Rule::mix(key)` gives 64 well-spread bits (the cell
// is taken from them) and `Rule::same(a, b)` says whether two keys are one. `Flat_Id_Map` is the map of
// 64-bit ids; a key of two coordinates (a chunk's) has its own rule beside its type.
//
// Not thread-safe by itself.

#include "definitions/types.h"

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

template <class Key, class Value, class Rule>
class Flat_Key_Map {
public:
    struct Entry {
        Key first{};
        Value second{};
    };
    using mapped_type = Value;
    using iterator = Entry*;
    using const_iterator = const Entry*;

    Flat_Key_Map() = default;
    Flat_Key_Map(const Flat_Key_Map&) = default;
    Flat_Key_Map& operator=(const Flat_Key_Map&) = default;
    // A map moved from is left empty, as a standard map is, and not with a count of cells it no longer has.
    Flat_Key_Map(Flat_Key_Map&& other) noexcept
        : entries_(std::move(other.entries_)), used_(std::move(other.used_)), mask_(other.mask_), count_(other.count_) {
        other.forget();
    }
    Flat_Key_Map& operator=(Flat_Key_Map&& other) noexcept {
        if (this != &other) {
            entries_ = std::move(other.entries_);
            used_ = std::move(other.used_);
            mask_ = other.mask_;
            count_ = other.count_;
            other.forget();
        }
        return *this;
    }

    iterator end() { return nullptr; }
    const_iterator end() const { return nullptr; }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    iterator find(const Key& id) {
        const std::size_t cell = locate(id);
        return cell == NOT_FOUND ? nullptr : &entries_[cell];
    }
    const_iterator find(const Key& id) const {
        const std::size_t cell = locate(id);
        return cell == NOT_FOUND ? nullptr : &entries_[cell];
    }
    bool contains(const Key& id) const { return locate(id) != NOT_FOUND; }
    std::size_t count(const Key& id) const { return contains(id) ? 1 : 0; }

    Value& at(const Key& id) {
        iterator found = find(id);
        if (!found) throw std::out_of_range("Flat_Key_Map::at");
        return found->second;
    }
    const Value& at(const Key& id) const {
        const_iterator found = find(id);
        if (!found) throw std::out_of_range("Flat_Key_Map::at");
        return found->second;
    }

    // The entry of the id, made with a default value when there was none; true when it was made.
    std::pair<iterator, bool> try_emplace(const Key& id) {
        if (std::size_t cell = locate(id); cell != NOT_FOUND) return {&entries_[cell], false};
        if ((count_ + 1) * 2 > entries_.size()) grow();
        std::size_t cell = home(id);
        while (used_[cell]) cell = (cell + 1) & mask_;
        used_[cell] = 1;
        entries_[cell].first = id;
        entries_[cell].second = Value{};
        count_ += 1;
        return {&entries_[cell], true};
    }

    Value& operator[](const Key& id) { return try_emplace(id).first->second; }

    // Asks the memory for the cells where a look-up of the id begins, and waits for nothing: a caller that
    // looks up a long list of ids asks a few ids ahead, so that the misses overlap. Only reads.
    void prefetch(const Key& id) const {
        if (count_ == 0) return;
        const std::size_t cell = home(id);
        __builtin_prefetch(&used_[cell]);
        __builtin_prefetch(&entries_[cell]);
    }

    // Removes the id's entry; the count removed (0 or 1).
    std::size_t erase(const Key& id) {
        const std::size_t cell = locate(id);
        if (cell == NOT_FOUND) return 0;
        erase_cell(cell);
        return 1;
    }
    void erase(iterator entry) {
        if (entry) erase_cell(static_cast<std::size_t>(entry - entries_.data()));
    }

    // Every entry out and the memory released.
    void clear() { forget(); }

private:
    static constexpr std::size_t NOT_FOUND = ~std::size_t{0};
    static constexpr std::size_t FIRST_SIZE = 16;

    std::vector<Entry> entries_;
    std::vector<u8> used_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;

    void forget() {
        std::vector<Entry>().swap(entries_);
        std::vector<u8>().swap(used_);
        mask_ = 0;
        count_ = 0;
    }

    std::size_t home(const Key& id) const { return static_cast<std::size_t>(Rule::mix(id)) & mask_; }

    std::size_t locate(const Key& id) const {
        if (count_ == 0) return NOT_FOUND;
        for (std::size_t cell = home(id); used_[cell]; cell = (cell + 1) & mask_)
            if (Rule::same(entries_[cell].first, id)) return cell;
        return NOT_FOUND;
    }

    void grow() {
        const std::size_t size = entries_.empty() ? FIRST_SIZE : entries_.size() * 2;
        std::vector<Entry> old_entries(size);
        std::vector<u8> old_used(size, 0);
        old_entries.swap(entries_);
        old_used.swap(used_);
        mask_ = size - 1;
        for (std::size_t i = 0; i < old_entries.size(); ++i) {
            if (!old_used[i]) continue;
            std::size_t cell = home(old_entries[i].first);
            while (used_[cell]) cell = (cell + 1) & mask_;
            used_[cell] = 1;
            entries_[cell] = std::move(old_entries[i]);
        }
    }

    // Backward-shift removal: each later entry of the run whose home lies at or before the gap (cyclically)
    // moves into it, so that every entry stays reachable from its home without tombstones.
    void erase_cell(std::size_t gap) {
        std::size_t cell = gap;
        for (;;) {
            cell = (cell + 1) & mask_;
            if (!used_[cell]) break;
            const std::size_t wanted = home(entries_[cell].first);
            // The entry may fill the gap unless its home lies cyclically in (gap, cell].
            const bool home_after_gap = gap <= cell ? (gap < wanted && wanted <= cell) : (gap < wanted || wanted <= cell);
            if (home_after_gap) continue;
            entries_[gap] = std::move(entries_[cell]);
            gap = cell;
        }
        used_[gap] = 0;
        entries_[gap] = Entry{};
        count_ -= 1;
    }
};

struct Flat_Id_Rule {
    // Ids come from counters, so neighbours differ in their low bits only; the multiplication spreads them
    // over the table and the high half of the product is folded into the bits that pick the cell.
    static u64 mix(u64 id) {
        const u64 mixed = id * 0x9E3779B97F4A7C15ull;
        return mixed ^ (mixed >> 32);
    }
    static bool same(u64 a, u64 b) { return a == b; }
};

template <class Value>
using Flat_Id_Map = Flat_Key_Map<u64, Value, Flat_Id_Rule>;
