/*
 * Writes contract changes to the host's change journal under rising revisions, and tells whether a
 * contract still has a change in that journal or in the one being published.
 */
#include "game/player_contract/player_contract_committed_change_recorders.h"

#include "game/chunk/committed_change_lookup.h"
#include "game/player_contract/player_contract.h"

namespace {

// Main thread only: contracts are proposed, accepted and broken by commands.
u64 player_contract_change_counter = 1;

}  // namespace

bool record_player_contract_committed_change(const PlayerContract* contract, CommittedWorldOperation operation) {
    if (!contract || operation == CommittedWorldOperation::NONE) return false;
    // The change takes the counter's value from before the advance, so the first one after a reset
    // carries 1. A change the journal does not accept has still used up its revision.
    const u64 revision = player_contract_change_counter;
    advance_revision(&player_contract_change_counter);
    const CommittedWorldChange change{CommittedWorldObjectKind::PLAYER_CONTRACT, operation, contract->id, revision, 0};
    return record_committed_world_change(&host_committed_change_journal, change);
}

void reset_player_contract_change_revision() { player_contract_change_counter = 1; }

CommittedChangeJournal* player_contract_publish_journal = nullptr;

bool player_contract_change_untold(player_contract_id id) {
    const CommittedChangeKey key{CommittedWorldObjectKind::PLAYER_CONTRACT, id, 0};
    // Either journal holding the key is enough.
    return committed_change_journal_holds(&host_committed_change_journal, key) ||
           committed_change_journal_holds(player_contract_publish_journal, key);
}
