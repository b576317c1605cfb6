#include "game/player_contract/player_contract_table.h"

std::map<player_contract_id, PlayerContract> player_contracts;

PlayerContract* get_player_contract(player_contract_id id) {
    auto found = player_contracts.find(id);
    return found == player_contracts.end() ? nullptr : &found->second;
}

std::vector<const PlayerContract*> player_contracts_of(player_id id) {
    std::vector<const PlayerContract*> found;
    if (id == 0) return found;
    for (const auto& [contract_id, contract] : player_contracts) {
        if (contract.liege_id == id || contract.vassal_id == id) found.push_back(&contract);
    }
    return found;
}

void reset_player_contracts() { player_contracts.clear(); }
