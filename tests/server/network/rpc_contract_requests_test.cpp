// The contract requests and the exchange custody requests from a logged-in client over real ENet loopback,
// through the dispatcher and their handlers into the host's command queue: the command each queues, that
// none is answered, a proposal's terms cut to sixteen, and a proposal whose term count its bytes cannot
// hold refused as malformed before anything is allocated for it.

#include "game/object/empty.h"
#include "game/object/kinds.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/player_command.h"
#include "targets/server/adapters/network/contract_proposal_limit.h"
#include "targets/server/adapters/network/rpc_contract_handlers.h"
#include "targets/server/adapters/network/rpc_market_handlers.h"
#include "tests/support/log_capture.h"
#include "tests/support/logged_in_requests.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

PlayerContractTerm numbered_term(int i) {
    PlayerContractTerm term{};
    term.kind = CONTRACT_TERM_KIND::NOTE;
    term.value_a = i;
    player_contract_set_term_text(&term, "term " + std::to_string(i));
    return term;
}

Bytes proposal_arguments(player_id liege, player_id vassal, const std::vector<PlayerContractTerm>& terms, player_contract_id supersedes) {
    Wire_Writer w;
    w.u64(liege).u64(vassal).s64(static_cast<s64>(terms.size()));
    for (const PlayerContractTerm& term : terms) {
        Bytes raw(sizeof(term));
        std::memcpy(raw.data(), &term, sizeof(term));
        w.raw(raw);
    }
    w.u64(supersedes);
    return w.bytes();
}

class ContractRequests : public Logged_In_Requests {};

// Command handlers check nothing: a missing contract, an empty kind and a negative amount are queued as
// sent, for the host to refuse.
TEST_F(ContractRequests, EachRequestQueuesItsCommandForTheCallerAndIsNotAnswered) {
    std::vector<PlayerContractTerm> twenty;
    for (int i = 0; i < 20; ++i) twenty.push_back(numbered_term(i));
    const Bytes exchange = Wire_Writer().s64(3).s64(-4).u64(55).bytes();
    auto custody = [&](u8 code, s64 amount) {
        Bytes arguments = exchange;
        const Bytes rest = Wire_Writer().u8(code).s64(amount).bytes();
        arguments.insert(arguments.end(), rest.begin(), rest.end());
        return arguments;
    };
    struct Case {
        const char* name;
        u16 id;
        Bytes arguments;
        PlayerCommand command;
    };
    const Case cases[] = {
        {"accept", 1, Wire_Writer().u64(42).bytes(), make_accept_player_contract_command(42)},
        {"break", 4, Wire_Writer().u64(43).bytes(), make_break_player_contract_command(43)},
        {"reject", 21, Wire_Writer().u64(0).bytes(), make_reject_player_contract_command(0)},
        {"propose, 20 terms cut to 16", 19, proposal_arguments(7, 9, twenty, 5),
         make_propose_player_contract_command(7, 9, std::span(twenty).first(16), 5)},
        {"propose, no terms", 19, proposal_arguments(9, 7, {}, 0), make_propose_player_contract_command(9, 7, {}, 0)},
        {"deposit", 10, custody(1, 12), make_exchange_deposit_command({3, -4}, 55, type_of<Berry>(), 12)},
        {"withdraw of code 0", 11, custody(0, -5), make_exchange_withdraw_command({3, -4}, 55, type_of<Empty>(), -5)},
    };
    for (const Case& c : cases) {
        Log_Capture capture;
        deliver({client_packet::rpc(c.id, c.arguments)});
        EXPECT_THAT(command_stage_answers(), IsEmpty()) << c.name;
        EXPECT_THAT(capture.lines(), IsEmpty()) << c.name;
        const std::vector<QueuedPlayerCommand> queued = take_queue();
        ASSERT_EQ(1u, queued.size()) << c.name;
        EXPECT_EQ(7u, queued[0].actor) << c.name;
        EXPECT_TRUE(same_command(c.command, queued[0].command)) << c.name;
    }
}

// Proposals past the rate of the caller's address are dropped before the queue, for every player of that
// address (a second account on a second connection from the same loopback address shares the count), with
// one line and no answer: the client is told nothing, as of any refused contract command. The other contract
// requests are not counted.
TEST_F(ContractRequests, ProposalsPastTheAddressRateAreNotQueuedAndWriteOneLine) {
    reset_contract_proposal_limit();
    const s64 configured = contract_proposals_per_window;
    contract_proposals_per_window = 3;
    Test_Client second;
    ENetPeer* second_peer = server_->connect(second);
    ASSERT_NE(nullptr, second_peer);
    server_->log_in(8, second_peer);

    Log_Capture capture;
    deliver({client_packet::rpc(19, proposal_arguments(7, 9, {}, 0)), client_packet::rpc(19, proposal_arguments(7, 10, {}, 0))});
    ASSERT_TRUE(server_->deliver(second, {client_packet::rpc(19, proposal_arguments(8, 9, {}, 0)),
                                          client_packet::rpc(19, proposal_arguments(8, 10, {numbered_term(1)}, 0))}));
    deliver({client_packet::rpc(19, proposal_arguments(7, 11, {}, 4)), client_packet::rpc(1, Wire_Writer().u64(42).bytes()),
             client_packet::rpc(21, Wire_Writer().u64(43).bytes())});
    EXPECT_THAT(command_stage_answers(), IsEmpty());
    EXPECT_THAT(server_->command_stage_answers(second, second_peer), IsEmpty());
    std::vector<std::string> queued;
    for (const QueuedPlayerCommand& command : take_queue()) {
        const ProposePlayerContractCommand& args = command.command.propose_player_contract;
        queued.push_back(command.command.kind == PlayerCommandKind::PROPOSE_PLAYER_CONTRACT
                             ? sprint("% proposes % over %", command.actor, args.liege_id, args.vassal_id)
                             : sprint("% sends %", command.actor, command.command.kind));
    }
    EXPECT_THAT(queued, ElementsAre("7 proposes 7 over 9", "7 proposes 7 over 10", "8 proposes 8 over 9",
                                    "7 sends ACCEPT_PLAYER_CONTRACT", "7 sends REJECT_PLAYER_CONTRACT"));
    const std::string from = std::string(client_address_text(second_peer));
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Rejected player contract proposal actor=8 liege=8 vassal=10 supersedes=0: "
                                             "3 proposals from " + from + " within 60 s.\n"));
    contract_proposals_per_window = configured;
    reset_contract_proposal_limit();
}

// A 27-byte proposal (type, id, liege, vassal, and a count of 4 096 terms with none behind it): the count
// asks for 1.2 MB that the request does not hold, so it is malformed at once.
TEST_F(ContractRequests, AProposalNamingMoreTermsThanItsBytesHoldIsMalformedBeforeAnyAllocation) {
    struct Case {
        const char* name;
        s64 count;
        std::size_t terms_sent;
    } cases[] = {{"4 096 named, none sent", 4096, 0}, {"3 named, 2 sent", 3, 2}, {"negative", -1, 0}, {"past the limit", 4097, 0}};
    for (const Case& c : cases) {
        Wire_Writer w;
        w.u64(7).u64(9).s64(c.count);
        for (std::size_t i = 0; i < c.terms_sent; ++i) w.raw(Bytes(sizeof(PlayerContractTerm), 0));
        const Bytes arguments = w.bytes();
        if (c.terms_sent == 0) {
            EXPECT_EQ(24u, arguments.size()) << "with the type and the id: 27 bytes";
        }

        Packet reader;
        packet_reader_init(reader, arguments.data() + 16, static_cast<s64>(arguments.size() - 16));
        Rpc_Contract_Terms terms;
        EXPECT_FALSE(Rpc_Argument<Rpc_Contract_Terms>::read(reader, terms)) << c.name;
        EXPECT_TRUE(reader.failed) << c.name;
        EXPECT_EQ(0u, terms.terms.capacity()) << c.name << ": nothing allocated";

        Log_Capture capture;
        deliver({client_packet::rpc(19, arguments)});
        EXPECT_THAT(command_stage_answers(), ElementsAre(Bytes{1, 1, 9})) << c.name;
        EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Malformed RPC request. " + sender() + "\n",
                                                 "[Warning] [Network] Dropped malformed packet of type RPC. " + sender() + "\n"))
            << c.name;
        EXPECT_TRUE(take_queue().empty()) << c.name;
    }

    // Exactly as many bytes as the count names is a whole array.
    const std::vector<PlayerContractTerm> two = {numbered_term(1), numbered_term(2)};
    const Bytes whole = proposal_arguments(7, 9, two, 0);
    Packet reader;
    packet_reader_init(reader, whole.data() + 16, static_cast<s64>(whole.size() - 16));
    Rpc_Contract_Terms terms;
    ASSERT_TRUE(Rpc_Argument<Rpc_Contract_Terms>::read(reader, terms));
    ASSERT_EQ(2u, terms.terms.size());
    EXPECT_EQ("term 2", player_contract_term_text(terms.terms[1]));
}

}  // namespace
