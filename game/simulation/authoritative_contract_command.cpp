/*
 * Routes a contract command by its kind to the matching contract operation and wraps the outcome
 * in a result. Only the actor is checked here; a proposal also has its term list copied into frame
 * storage first.
 */
#include "game/simulation/authoritative_contract_command.h"

#include "definitions/context.h"
#include "game/player/authoritative_players.h"
#include "game/player_contract/player_contract_operations.h"

#include <algorithm>
#include <cstring>

AuthoritativeCommandResult execute_authoritative_player_contract_command(const QueuedPlayerCommand& queued) {
    const PlayerCommand& command = queued.command;
    const player_id actor = queued.actor;
    auto answer = [&](bool ok, player_contract_id id) { return make_player_contract_command_result(queued, ok, id); };
    if (actor == 0 || !get_player(actor)) return answer(false, 0);
    switch (command.kind) {
        case PlayerCommandKind::PROPOSE_PLAYER_CONTRACT: {
            const ProposePlayerContractCommand& args = command.propose_player_contract;
            // The count comes from the command, so it is bounded before it sizes the copy: -1
            // becomes 0, and anything above CONTRACT_TERM_SLOTS becomes CONTRACT_TERM_SLOTS.
            const std::size_t count = static_cast<std::size_t>(std::clamp<s64>(args.term_count, 0, CONTRACT_TERM_SLOTS));
            // The list lives for the frame only: the operation copies what it keeps.
            PlayerContractTerm* terms = context().temporary_storage.allocate_array<PlayerContractTerm>(std::max<std::size_t>(count, 1));
            // With no terms the array still has one element, but nothing is copied and the span
            // passed on is empty.
            if (count > 0) std::memcpy(terms, args.terms, count * sizeof(PlayerContractTerm));
            const PlayerContract* made = authoritative_propose_player_contract(
                actor, args.liege_id, args.vassal_id, std::span<const PlayerContractTerm>(terms, count),
                args.supersedes_contract_id);
            // A null contract is the refusal, and there is no id to report then.
            return made ? answer(true, made->id) : answer(false, 0);
        }
        case PlayerCommandKind::ACCEPT_PLAYER_CONTRACT: {
            const player_contract_id id = command.accept_player_contract.contract_id;
            // The id is echoed whatever the operation answers, so a refusal still names the
            // contract.
            return answer(authoritative_accept_player_contract(actor, id), id);
        }
        case PlayerCommandKind::REJECT_PLAYER_CONTRACT: {
            const player_contract_id id = command.reject_player_contract.contract_id;
            return answer(authoritative_reject_player_contract(actor, id), id);
        }
        case PlayerCommandKind::BREAK_PLAYER_CONTRACT: {
            const player_contract_id id = command.break_player_contract.contract_id;
            return answer(authoritative_break_player_contract(actor, id), id);
        }
        // A kind that is not a contract command changes nothing and is refused with id 0.
        default: return answer(false, 0);
    }
}
