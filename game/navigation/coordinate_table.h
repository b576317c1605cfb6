#pragma once

// A small open-addressing table from a coordinate (tile or chunk key) to a 32-bit value, for the chunk
// search's per-thread tables. Clearing keeps the room and costs nothing per entry (an entry belongs to the
// table only while it carries the table's current mark), so a search that stays within the room of an
// earlier one allocates nothing and pays only for what it enters.

#include "engine/math/vec2l.h"

#include <vector>

struct Coordinate_Table {
    struct Entry {
        vec2l key;
        s32 value = 0;
        u32 mark = 0;
    };
    std::vector<Entry> entries;  // a power of two in size, at most half used
    s64 used = 0;
    u32 mark = 1;  // never 0, the mark of an entry that was never used
};

inline void coordinate_table_clear(Coordinate_Table* table) {
    table->used = 0;
    table->mark += 1;
    if (table->mark == 0) {
        for (Coordinate_Table::Entry& entry : table->entries) entry.mark = 0;
        table->mark = 1;
    }
}

namespace coordinate_table_detail {
inline Coordinate_Table::Entry* slot_for(std::vector<Coordinate_Table::Entry>& entries, u32 mark, vec2l key) {
    const std::size_t mask = entries.size() - 1;
    std::size_t i = hash_vec2l(key) & mask;
    while (entries[i].mark == mark && !(entries[i].key == key)) i = (i + 1) & mask;
    return &entries[i];
}
}  // namespace coordinate_table_detail

// The value of the key, entered (value 0, `*added` true) when missing. The pointer is good until the next
// put.
inline s32* coordinate_table_put(Coordinate_Table* table, vec2l key, bool* added) {
    if ((table->used + 1) * 2 > static_cast<s64>(table->entries.size())) {
        std::vector<Coordinate_Table::Entry> grown(table->entries.empty() ? 64 : table->entries.size() * 2);
        for (const Coordinate_Table::Entry& entry : table->entries)
            if (entry.mark == table->mark) *coordinate_table_detail::slot_for(grown, table->mark, entry.key) = entry;
        table->entries.swap(grown);
    }
    Coordinate_Table::Entry* entry = coordinate_table_detail::slot_for(table->entries, table->mark, key);
    *added = entry->mark != table->mark;
    if (*added) {
        entry->key = key;
        entry->value = 0;
        entry->mark = table->mark;
        table->used += 1;
    }
    return &entry->value;
}
