#include "game/stockpile/stockpile_table.h"

std::unordered_map<stockpile_id, Stockpile> authoritative_stockpiles;
stockpile_id next_stockpile_id = 1;

Stockpile* get_stockpile(stockpile_id id) {
    auto found = authoritative_stockpiles.find(id);
    return found == authoritative_stockpiles.end() ? nullptr : &found->second;
}

void remember_stockpile_id(stockpile_id id) {
    if (id >= next_stockpile_id) next_stockpile_id = id + 1;
}

void reset_authoritative_stockpiles() { std::unordered_map<stockpile_id, Stockpile>().swap(authoritative_stockpiles); }

void bump_stockpile_revision(Stockpile* stockpile) {
    if (!stockpile) return;
    stockpile->revision += 1;
    if (stockpile->revision == 0) stockpile->revision = 1;
}
