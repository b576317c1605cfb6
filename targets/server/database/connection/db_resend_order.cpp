#include "targets/server/database/connection/db_resend_order.h"

#include "targets/server/database/connection/db_pipeline.h"

#include <algorithm>
#include <unordered_map>

namespace {

constexpr DbTableReference SCHEMA_REFERENCES[] = {
    {"users", "subscriptions"},
    {"account_addresses", "users"},
    {"blocks", "block_types"},
    {"blocks", "users"},
    {"ask_orders", "users"},
    {"ask_orders", "blocks"},
    {"ask_orders", "item_types"},
    {"bid_orders", "users"},
    {"bid_orders", "blocks"},
    {"bid_orders", "item_types"},
    {"transactions", "blocks"},
    {"transactions", "item_types"},
    {"transactions", "users"},
    {"entities", "entity_types"},
    {"entities", "users"},
    {"stockpiles", "users"},
    {"stockpile_slots", "stockpiles"},
    {"tasks", "task_types"},
    {"tasks", "users"},
    {"tasks", "entities"},
    {"item_stacks", "item_types"},
    {"item_slots", "item_stacks"},
    {"player_contracts", "users"},
    {"player_contract_terms", "player_contracts"},
    {"chunk_claims", "users"},
    {"economy_base_prices", "item_types"},
    {"economic_production_events", "users"},
    {"economic_production_lines", "economic_production_events"},
    {"economic_production_lines", "item_types"},
    {"daily_item_prices", "item_types"},
    {"daily_player_wealth", "daily_economy"},
    {"daily_player_wealth", "users"},
    {"daily_player_wealth_items", "item_types"},
    {"daily_player_wealth_items", "daily_player_wealth"},
};

// Every table keyed by more than one column but the chunk claims: a claim is keyed by its chunk, but a
// player holds one, and its writes carry the owner's id.
constexpr std::string_view TABLES_OF_MANY_ROWS_PER_ID[] = {
    "stockpile_slots",   "player_contract_terms", "economic_production_lines", "daily_item_prices",
    "daily_player_wealth", "daily_player_wealth_items",
};

s32 key_depth(std::string_view table, s32 limit) {
    s32 depth = 0;
    if (limit <= 0) return depth;
    for (const DbTableReference& reference : SCHEMA_REFERENCES) {
        if (reference.table == table) depth = std::max(depth, key_depth(reference.referenced, limit - 1) + 1);
    }
    return depth;
}

// Where a write goes in the resend: whole-row removals after everything else, the deepest tables' first
// (a child's removal before its parent's), then the other writes by the depth of their table.
struct Resend_Key {
    bool removal = false;
    s32 depth = 0;
    s64 serial = 0;
};

bool resends_before(const Resend_Key& a, const Resend_Key& b) {
    if (a.removal != b.removal) return !a.removal;
    if (a.depth != b.depth) return a.removal ? a.depth > b.depth : a.depth < b.depth;
    return a.serial < b.serial;
}

}  // namespace

std::span<const DbTableReference> db_schema_references() { return SCHEMA_REFERENCES; }

std::span<const std::string_view> db_tables_of_many_rows_per_id() { return TABLES_OF_MANY_ROWS_PER_ID; }

bool db_table_has_many_rows_per_id(std::string_view table) {
    table = table.substr(0, table.find('.'));
    return std::find(std::begin(TABLES_OF_MANY_ROWS_PER_ID), std::end(TABLES_OF_MANY_ROWS_PER_ID), table) !=
           std::end(TABLES_OF_MANY_ROWS_PER_ID);
}

s32 db_table_key_depth(std::string_view table) {
    // The references form no cycle; the bound only guards against one added by mistake.
    return key_depth(table.substr(0, table.find('.')), static_cast<s32>(std::size(SCHEMA_REFERENCES)));
}

std::vector<std::size_t> db_resend_order(const PostgresBackend& backend, const std::vector<DbHeldWrite>& writes) {
    std::vector<std::size_t> order(writes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (writes.size() < 2) return order;
    auto label_of_write = [&](const DbHeldWrite& write) -> const DbLabel* {
        return write.label != 0 && write.label < backend.labels.size() ? &backend.labels[write.label] : nullptr;
    };
    // Each label's depth once, by its interned id.
    std::vector<s32> depths(backend.labels.size(), -1);
    auto depth_of = [&](u32 label) {
        if (depths[label] < 0) depths[label] = db_table_key_depth(backend.labels[label].table);
        return depths[label];
    };

    // A removal that a later write of the same row follows (the row made again) keeps its place among the
    // row's writes instead of going last.
    std::unordered_map<DbRowKey, s64, DbRowKeyHash> rewritten;
    bool removals = false;
    for (const DbHeldWrite& write : writes) {
        const DbLabel* label = label_of_write(write);
        if (label && label->deletes_row) removals = true;
    }
    if (removals) {
        for (const DbHeldWrite& write : writes) {
            const DbLabel* label = label_of_write(write);
            if (!label || label->deletes_row || write.row_id == 0) continue;
            s64& latest = rewritten[db_row_key(backend, write.label, write.row_id)];
            latest = std::max(latest, write.serial);
        }
    }
    std::vector<Resend_Key> keys(writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const DbHeldWrite& write = writes[i];
        const DbLabel* label = label_of_write(write);
        Resend_Key& key = keys[i];
        key.serial = write.serial;
        if (!label) continue;
        key.depth = depth_of(write.label);
        if (label->deletes_row) {
            auto later = rewritten.find(db_row_key(backend, write.label, write.row_id));
            key.removal = later == rewritten.end() || later->second < write.serial;
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return resends_before(keys[a], keys[b]); });

    // A group goes in a batch of its own: its writes are gathered in the place of its first one.
    bool grouped = false;
    for (const DbHeldWrite& write : writes) grouped = grouped || write.group != 0;
    if (!grouped) return order;
    std::unordered_map<s64, std::vector<std::size_t>> groups;
    for (std::size_t index : order) {
        if (writes[index].group != 0) groups[writes[index].group].push_back(index);
    }
    std::vector<std::size_t> gathered;
    gathered.reserve(order.size());
    for (std::size_t index : order) {
        const s64 group = writes[index].group;
        if (group == 0) {
            gathered.push_back(index);
            continue;
        }
        auto members = groups.find(group);
        if (members == groups.end()) continue;
        gathered.insert(gathered.end(), members->second.begin(), members->second.end());
        groups.erase(members);
    }
    return gathered;
}
