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
// Growing never pays for the whole map at once. The maps of the world's blocks hold millions of entries, and
// a grow that wrote every new cell and moved every entry in one insertion held a frame for a third of a
// second, most of it the system handing over the new memory page by page. The new cells are taken from the
// allocator unwritten (a large block is fresh memory, whose pages are handed over as they are first used),
// an entry is constructed only in a cell in use, and the old cells stay beside the new ones while each later
// insertion moves a few of them over (`MOVED_PER_INSERTION`), enough that the move ends long before the new
// cells fill (a removal moves a few as well); meanwhile a look-up that misses the new cells looks in the old
// ones, where a moved or removed entry leaves a mark that keeps its probe run whole.
//
// `Flat_Key_Map` takes its key kind and a rule for it: `Rule::mix(key)` gives 64 well-spread bits (the cell
// is taken from them) and `Rule::same(a, b)` says whether two keys are one. `Flat_Id_Map` is the map of
// 64-bit ids; a key of two coordinates (a chunk's) has its own rule beside its type.
//
// Not thread-safe by itself.

#include "definitions/types.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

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
    Flat_Key_Map(const Flat_Key_Map& other)
        : cells_(other.cells_), mask_(other.mask_), count_(other.count_), old_(other.old_), old_count_(other.old_count_),
          old_next_(other.old_next_) {}
    Flat_Key_Map& operator=(const Flat_Key_Map& other) {
        if (this != &other) *this = Flat_Key_Map(other);
        return *this;
    }
    // A map moved from is left empty, as a standard map is, and not with a count of cells it no longer has.
    Flat_Key_Map(Flat_Key_Map&& other) noexcept
        : cells_(std::move(other.cells_)), mask_(other.mask_), count_(other.count_), old_(std::move(other.old_)),
          old_count_(other.old_count_), old_next_(other.old_next_) {
        other.forget();
    }
    Flat_Key_Map& operator=(Flat_Key_Map&& other) noexcept {
        if (this != &other) {
            cells_ = std::move(other.cells_);
            mask_ = other.mask_;
            count_ = other.count_;
            old_ = std::move(other.old_);
            old_count_ = other.old_count_;
            old_next_ = other.old_next_;
            other.forget();
        }
        return *this;
    }

    iterator end() { return nullptr; }
    const_iterator end() const { return nullptr; }

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    iterator find(const Key& id) { return const_cast<iterator>(std::as_const(*this).find(id)); }
    const_iterator find(const Key& id) const {
        if (const std::size_t cell = locate(id); cell != NOT_FOUND) return &cells_.entries[cell];
        if (const std::size_t cell = locate_old(id); cell != NOT_FOUND) return &old_.entries[cell];
        return nullptr;
    }
    bool contains(const Key& id) const { return find(id) != nullptr; }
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
        if (iterator found = find(id)) return {found, false};
        move_some_old_entries();
        if ((count_ + 1) * 2 > cells_.size) grow();
        const std::size_t cell = free_cell(id);
        Entry* entry = ::new (static_cast<void*>(&cells_.entries[cell])) Entry{id, Value{}};
        cells_.used[cell] = LIVE;
        count_ += 1;
        return {entry, true};
    }

    Value& operator[](const Key& id) { return try_emplace(id).first->second; }

    // Asks the memory for the cells where a look-up of the id begins, and waits for nothing: a caller that
    // looks up a long list of ids asks a few ids ahead, so that the misses overlap. Only reads.
    void prefetch(const Key& id) const {
        if (count_ == 0) return;
        if (cells_.size > 0) {
            const std::size_t cell = home(id);
            __builtin_prefetch(&cells_.used[cell]);
            __builtin_prefetch(&cells_.entries[cell]);
        }
        if (old_count_ > 0) {
            const std::size_t cell = old_home(id);
            __builtin_prefetch(&old_.used[cell]);
            __builtin_prefetch(&old_.entries[cell]);
        }
    }

    // Removes the id's entry; the count removed (0 or 1).
    std::size_t erase(const Key& id) {
        if (const std::size_t cell = locate(id); cell != NOT_FOUND) {
            erase_cell(cell);
        } else if (const std::size_t old_cell = locate_old(id); old_cell != NOT_FOUND) {
            erase_old_cell(old_cell);
        } else {
            return 0;
        }
        move_some_old_entries();
        return 1;
    }
    void erase(iterator entry) {
        if (!entry) return;
        // The entry lies in the new cells or, while a grow is being moved, in the old ones.
        if (cells_.holds(entry)) erase_cell(static_cast<std::size_t>(entry - cells_.entries));
        else erase_old_cell(static_cast<std::size_t>(entry - old_.entries));
        // A map that has stopped growing still ends its move, as its entries are removed and added.
        move_some_old_entries();
    }

    // Every entry out and the memory released.
    void clear() { forget(); }

private:
    static constexpr std::size_t NOT_FOUND = ~std::size_t{0};
    static constexpr std::size_t FIRST_SIZE = 16;
    // A grow to twice the cells leaves room for as many insertions as the old cells held entries (half their
    // number) before the next one; moving sixteen old cells per insertion ends the move after a sixteenth of
    // the old cells' number of insertions, well before that, and before a map that has stopped growing (the
    // blocks' once the world is loaded) keeps both sets of cells for long.
    static constexpr std::size_t MOVED_PER_INSERTION = 16;
    // Marks of a cell. Only a LIVE cell holds a constructed entry. GONE is left in the old cells by an entry
    // moved over or removed, and a look-up steps over it, as over a LIVE cell of another key.
    static constexpr u8 FREE = 0;
    static constexpr u8 LIVE = 1;
    static constexpr u8 GONE = 2;

    static_assert(alignof(Entry) <= alignof(std::max_align_t), "the cells come from malloc");

    // One set of cells: memory for the entries, constructed only where the mark says LIVE, and one mark
    // byte per cell, zero (FREE) from calloc. Neither is written when taken.
    struct Cells {
        Entry* entries = nullptr;
        u8* used = nullptr;
        std::size_t size = 0;

        Cells() = default;
        explicit Cells(std::size_t cells)
            : entries(static_cast<Entry*>(std::malloc(cells * sizeof(Entry)))),
              used(static_cast<u8*>(std::calloc(cells, 1))),
              size(cells) {
            if (!entries || !used) {
                std::free(entries);
                std::free(used);
                throw std::bad_alloc();
            }
        }
        Cells(const Cells& other) : Cells() {
            if (other.size == 0) return;
            Cells copy(other.size);
            for (std::size_t cell = 0; cell < other.size; ++cell) {
                if (other.used[cell] == LIVE) ::new (static_cast<void*>(&copy.entries[cell])) Entry(other.entries[cell]);
                copy.used[cell] = other.used[cell];
            }
            swap(copy);
        }
        Cells& operator=(const Cells&) = delete;
        Cells(Cells&& other) noexcept { swap(other); }
        Cells& operator=(Cells&& other) noexcept {
            Cells(std::move(other)).swap(*this);
            return *this;
        }
        ~Cells() { release(); }

        void swap(Cells& other) noexcept {
            std::swap(entries, other.entries);
            std::swap(used, other.used);
            std::swap(size, other.size);
        }
        // Destroys the entries left, when there may be some, and gives the memory back.
        void release(bool entries_left = true) {
            if (entries_left && !std::is_trivially_destructible_v<Entry>) {
                for (std::size_t cell = 0; cell < size; ++cell)
                    if (used[cell] == LIVE) entries[cell].~Entry();
            }
            std::free(entries);
            std::free(used);
            entries = nullptr;
            used = nullptr;
            size = 0;
        }
        bool holds(const Entry* entry) const { return size > 0 && entry >= entries && entry < entries + size; }
    };

    Cells cells_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;  // entries in the new and the old cells together
    // The cells before the last grow, while their entries are being moved over.
    Cells old_;
    std::size_t old_count_ = 0;  // entries still in the old cells
    std::size_t old_next_ = 0;   // the first old cell not yet looked at by the move

    void forget() {
        cells_.release();
        mask_ = 0;
        count_ = 0;
        forget_old();
    }
    void forget_old() {
        old_.release(old_count_ > 0);
        old_count_ = 0;
        old_next_ = 0;
    }

    std::size_t home(const Key& id) const { return static_cast<std::size_t>(Rule::mix(id)) & mask_; }
    std::size_t old_home(const Key& id) const { return static_cast<std::size_t>(Rule::mix(id)) & (old_.size - 1); }

    std::size_t locate(const Key& id) const {
        if (count_ == 0 || cells_.size == 0) return NOT_FOUND;
        for (std::size_t cell = home(id); cells_.used[cell] != FREE; cell = (cell + 1) & mask_)
            if (Rule::same(cells_.entries[cell].first, id)) return cell;
        return NOT_FOUND;
    }

    std::size_t locate_old(const Key& id) const {
        if (old_count_ == 0) return NOT_FOUND;
        const std::size_t mask = old_.size - 1;
        for (std::size_t cell = old_home(id); old_.used[cell] != FREE; cell = (cell + 1) & mask)
            if (old_.used[cell] == LIVE && Rule::same(old_.entries[cell].first, id)) return cell;
        return NOT_FOUND;
    }

    // A free new cell on the id's probe run; the id is in neither set of cells.
    std::size_t free_cell(const Key& id) const {
        std::size_t cell = home(id);
        while (cells_.used[cell] != FREE) cell = (cell + 1) & mask_;
        return cell;
    }

    // Moves the entry of a cell into another cell, which holds none, and leaves the first without one.
    static void relocate(Entry& from, Entry& to) {
        ::new (static_cast<void*>(&to)) Entry(std::move(from));
        from.~Entry();
    }

    void move_old_cell(std::size_t cell) {
        const std::size_t to = free_cell(old_.entries[cell].first);
        relocate(old_.entries[cell], cells_.entries[to]);
        cells_.used[to] = LIVE;
        old_.used[cell] = GONE;
        old_count_ -= 1;
    }

    void move_some_old_entries() {
        if (old_.size == 0) return;
        const std::size_t end = std::min(old_next_ + MOVED_PER_INSERTION, old_.size);
        for (; old_count_ > 0 && old_next_ < end; ++old_next_)
            if (old_.used[old_next_] == LIVE) move_old_cell(old_next_);
        if (old_count_ == 0) forget_old();
    }

    void grow() {
        // The last grow's move has ended by now (see MOVED_PER_INSERTION); were it not, it is finished here, so
        // that one set of old cells at most exists.
        for (; old_count_ > 0; ++old_next_)
            if (old_.used[old_next_] == LIVE) move_old_cell(old_next_);
        forget_old();
        const std::size_t size = cells_.size == 0 ? FIRST_SIZE : cells_.size * 2;
        Cells grown(size);
        grown.swap(cells_);
        mask_ = size - 1;
        if (count_ == 0) return;  // `grown` now holds the old cells, with no entry: released here
        old_ = std::move(grown);
        old_count_ = count_;
        old_next_ = 0;
    }

    // An entry removed from the old cells leaves its mark, so the entries after it on its run stay reachable.
    void erase_old_cell(std::size_t cell) {
        old_.entries[cell].~Entry();
        old_.used[cell] = GONE;
        old_count_ -= 1;
        count_ -= 1;
        if (old_count_ == 0) forget_old();
    }

    // Backward-shift removal: each later entry of the run whose home lies at or before the gap (cyclically)
    // moves into it, so that every entry stays reachable from its home without tombstones.
    void erase_cell(std::size_t gap) {
        cells_.entries[gap].~Entry();
        std::size_t cell = gap;
        for (;;) {
            cell = (cell + 1) & mask_;
            if (cells_.used[cell] == FREE) break;
            const std::size_t wanted = home(cells_.entries[cell].first);
            // The entry may fill the gap unless its home lies cyclically in (gap, cell].
            const bool home_after_gap = gap <= cell ? (gap < wanted && wanted <= cell) : (gap < wanted || wanted <= cell);
            if (home_after_gap) continue;
            relocate(cells_.entries[cell], cells_.entries[gap]);
            gap = cell;
        }
        cells_.used[gap] = FREE;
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
