#pragma once

// What a committed change of a contract does outside the simulation: the contract's rows are written at
// once (a contract is rare and small, and both parties see it at the next publish), and the publish sends
// the contract as it now stands to both parties. Main thread, while the chunk groups are parked.

#include "game/player_contract/player_contract.h"

// Writes the contract and its terms on the main connection; true without a write when there is no
// connection, false for null. A refused write logs "Player contract persistence failed id=%: %" and gives
// false; the contract is written again at its next change.
bool player_contract_persist(const PlayerContract* contract);

// Deletes the rows of a contract the table has forgotten (an ended contract past a party's bound);
// true without a write when there is no connection. A refused write logs "Player contract deletion failed
// id=%: %" and gives false.
bool player_contract_delete(player_contract_id id);

// One PLAYER_CONTRACT_UPSERT event to the liege's session peer and, when the vassal is someone else, to
// the vassal's. A party without a session peer gets nothing.
void send_player_contract_to_parties(const PlayerContract& contract);
