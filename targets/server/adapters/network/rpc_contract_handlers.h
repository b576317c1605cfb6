#pragma once

// The handlers of the contract requests: each queues its game command for the caller as received, and the
// host checks everything, except the number of proposals the caller's address sends (which the host cannot
// tell apart): a proposal past that rate is dropped here, unqueued. A refusal reaches nobody but the log (a warning where command results are
// consumed); a change reaches both parties as PLAYER_CONTRACT_UPSERT. Main thread, command stage.

#include "game/player_contract/player_contract.h"
#include "targets/server/adapters/network/rpc_dispatch.h"

#include <vector>

// A proposal's terms as they arrive: an s64 count, then 288 bytes per term. The count is checked against
// the bytes the request still holds before anything is allocated, so a short request naming thousands of
// terms is malformed at once rather than taking the memory for them first. A term's kind is data, kept and
// forwarded as sent, whether or not this server lists it.
struct Rpc_Contract_Terms {
    std::vector<PlayerContractTerm> terms;
};

template <>
struct Rpc_Argument<Rpc_Contract_Terms> {
    static bool read(Packet& reader, Rpc_Contract_Terms& value) {
        s64 count = 0;
        if (!packet_read(reader, count)) return false;
        if (count < 0 || count > WIRE_MAX_COUNT) return packet_fail(reader);
        if (!packet_can_read(reader, count * static_cast<s64>(sizeof(PlayerContractTerm)))) return packet_fail(reader);
        value.terms.resize(static_cast<std::size_t>(count));
        if (count > 0 && !pr_bytes(reader, value.terms.data(), count * static_cast<s64>(sizeof(PlayerContractTerm)))) return false;
        return bools_listed(value.terms) || packet_fail(reader);
    }
};

void rpc_accept_player_contract(player_contract_id contract);
void rpc_break_player_contract(player_contract_id contract);
// Only the first sixteen terms are queued; the others are dropped without a line. A proposal past its
// address's rate is not queued at all (see contract_proposal_limit.h).
void rpc_propose_player_contract(player_id liege, player_id vassal, Rpc_Contract_Terms& terms, player_contract_id supersedes);
void rpc_reject_player_contract(player_contract_id contract);
