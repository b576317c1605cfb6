#pragma once

// Every liege-and-vassal contract of the world, by id, in id order. Empty until contracts are made or
// loaded. Main thread only.

#include "game/player_contract/player_contract.h"

#include <map>
#include <vector>

extern std::map<player_contract_id, PlayerContract> player_contracts;

// The contract with the id, or null.
PlayerContract* get_player_contract(player_contract_id id);

// The contracts in which the player is liege or vassal, in id order; none for player 0.
std::vector<const PlayerContract*> player_contracts_of(player_id id);

// Empties the table (world teardown).
void reset_player_contracts();
