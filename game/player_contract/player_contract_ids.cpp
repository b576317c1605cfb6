/*
 * Hands out contract ids from one shared atomic counter.
 */
#include "game/player_contract/player_contract_ids.h"

#include "definitions/logger.h"

std::atomic<s64> next_player_contract_id{1};

player_contract_id allocate_player_contract_id() {
    const s64 id = next_player_contract_id.fetch_add(1);
    // Id 0 must never go out: the table refuses it, and `supersedes` uses it for none.
    if (id <= 0) fatal_assertion("player contract id allocation gave %", id);
    return static_cast<player_contract_id>(id);
}
