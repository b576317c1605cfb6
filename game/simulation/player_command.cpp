/*
 * Trims a contract proposal's terms before the generic constructor copies them, classifies
 * commands by ranges of kind numbers, and reads an exchange command's target from the sub-record
 * of its kind.
 */
#include "game/simulation/player_command.h"

PlayerCommand make_propose_player_contract_command(player_id liege, player_id vassal,
                                                   std::span<const PlayerContractTerm> terms,
                                                   player_contract_id supersedes) {
    // The cut has to come first, because the generic constructor copies the whole range into a
    // fixed array unchecked. A list of 20 terms keeps its first 16 and an empty one gives a count
    // of 0.
    const std::span<const PlayerContractTerm> kept =
        terms.first(std::min<std::size_t>(terms.size(), CONTRACT_TERM_SLOTS));
    return make_player_command<PlayerCommandKind::PROPOSE_PLAYER_CONTRACT>(liege, vassal, supersedes,
                                                                           static_cast<s64>(kept.size()), kept);
}

// Holds only while the contract kinds are numbered without a gap.
bool is_player_contract_command(PlayerCommandKind kind) {
    return kind >= PlayerCommandKind::PROPOSE_PLAYER_CONTRACT && kind <= PlayerCommandKind::BREAK_PLAYER_CONTRACT;
}

bool is_exchange_command(PlayerCommandKind kind) {
    return kind >= PlayerCommandKind::EXCHANGE_DEPOSIT && kind <= PlayerCommandKind::CANCEL_ORDER;
}

namespace {

// The kind is a template argument because it selects the sub-record's type at compile time.
template <PlayerCommandKind Kind>
ExchangeCommandTarget exchange_target_of(const PlayerCommand& command) {
    const auto& args = player_command_args<Kind>(command);
    return {args.exchange_tile, args.exchange_id};
}

}  // namespace

// A new exchange kind needs its own case here, or it falls to the default and yields zeros.
ExchangeCommandTarget exchange_command_target(const PlayerCommand& command) {
    switch (command.kind) {
    case PlayerCommandKind::EXCHANGE_DEPOSIT: return exchange_target_of<PlayerCommandKind::EXCHANGE_DEPOSIT>(command);
    case PlayerCommandKind::EXCHANGE_WITHDRAW: return exchange_target_of<PlayerCommandKind::EXCHANGE_WITHDRAW>(command);
    case PlayerCommandKind::BID_ORDER: return exchange_target_of<PlayerCommandKind::BID_ORDER>(command);
    case PlayerCommandKind::ASK_ORDER: return exchange_target_of<PlayerCommandKind::ASK_ORDER>(command);
    case PlayerCommandKind::CANCEL_ORDER: return exchange_target_of<PlayerCommandKind::CANCEL_ORDER>(command);
    default: return {};
    }
}
