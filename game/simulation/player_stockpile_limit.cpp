/*
 * Answers whether a player may add one more stockpile, testing the player's own count and tiles
 * first and only then the budgets shared by the world and by the creating address.
 */
#include "game/simulation/player_stockpile_limit.h"

#include "game/player/world_budgets.h"
#include "game/stockpile/stockpile_table.h"

s64 player_stockpile_limit = DEFAULT_PLAYER_STOCKPILE_LIMIT;

namespace {

// Both as a stockpile keeps its corners: the high row and column outside.
bool rectangles_share_a_tile(world_tile a_start, world_tile a_end, world_tile b_start, world_tile b_end) {
    // Strict comparisons, since ends are exclusive: x spans 0 to 4 and 4 to 8 only touch, as 4 < 4
    // fails.
    return a_start.x < b_end.x && b_start.x < a_end.x && a_start.y < b_end.y && b_start.y < a_end.y;
}

}  // namespace

STOCKPILE_ROOM player_stockpile_room(player_id owner, world_tile start, world_tile end) {
    const std::vector<stockpile_id>& own = stockpiles_of_owner(owner);
    if (static_cast<s64>(own.size()) >= player_stockpile_limit) return STOCKPILE_ROOM::LIMIT_REACHED;
    for (stockpile_id id : own) {
        const Stockpile* stockpile = get_stockpile(id);
        // An id with no record cannot overlap, yet it still counted towards the limit above.
        if (stockpile && rectangles_share_a_tile(start, end, stockpile->start, stockpile->end)) return STOCKPILE_ROOM::OVERLAPS_OWN;
    }
    const s64 in_world = static_cast<s64>(authoritative_stockpiles.size());
    s64 by_address = 0;
    for (player_id account : players_of_address(player_creating_address(owner)))
        by_address += static_cast<s64>(stockpiles_of_owner(account).size());
    const BUDGET_ROOM room = world_budget_room(WORLD_BUDGET::STOCKPILES, owner, in_world, by_address, 1);
    if (room == BUDGET_ROOM::FREE) return STOCKPILE_ROOM::FREE;
    // Both refusals return LIMIT_REACHED, so only this note tells which budget was full, with the
    // matching count.
    note_world_budget_refusal(WORLD_BUDGET::STOCKPILES, owner, room, room == BUDGET_ROOM::WORLD_FULL ? in_world : by_address);
    return STOCKPILE_ROOM::LIMIT_REACHED;
}
