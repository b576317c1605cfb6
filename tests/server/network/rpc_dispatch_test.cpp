// Client RPC requests through the dispatcher over real ENet loopback: the rule that reads a row's arguments
// from its handler's parameters, the caller check and the caller installed for the handler, and the
// server's own rows. Absence of a reply is shown by a marker the server sends after the command stage.

#include "definitions/context.h"
#include "game/object/empty.h"
#include "game/object/type_info.h"
#include "game/player_contract/player_contract.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/network/rpc_dispatch.h"
#include "targets/server/adapters/network/rpc_gameplay_handlers.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/runtime_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// What the test handlers saw of their last call.
struct Seen_Call {
    // 1 for record_mixed, 2 for record_nothing. It tells which row was taken, since both handlers
    // write to the same record.
    int handler = 0;
    player_id caller = 0;
    ENetPeer* peer = nullptr;
    world_tile tile;
    const TypeInfo* item = nullptr;
    s32 amount = 0;
    std::vector<PlayerContractTerm> terms;
    u64 last = 0;
};
// Empty means that no handler ran. The tests reset it before a dispatch, otherwise a call left
// over from an earlier case would pass for a new one.
std::optional<Seen_Call> seen;

// The parameter list is the wire format: rpc_row derives the reads from these types, in this
// order. Reordering or retyping a parameter changes what the packet must contain, so
// mixed_arguments has to change with it.
void record_mixed(world_tile tile, Rpc_Item_Kind item, s32 amount, const std::vector<PlayerContractTerm>& terms, u64 last) {
    // The caller has to be copied here, while the handler runs, because the dispatcher takes it
    // away again afterwards.
    seen = Seen_Call{1, rpc_caller().id, rpc_caller().peer, tile, item.type, amount, terms, last};
}
// A row without parameters reads nothing after the id, so a request with no arguments is already
// complete.
void record_nothing() {
    seen = Seen_Call{};
    seen->handler = 2;
    seen->caller = rpc_caller().id;
    seen->peer = rpc_caller().peer;
}

// A handler with a bool, an enumeration and a record holding an enumeration.
struct Seen_Flag {
    bool flag = false;
    ENTITY_TYPE kind = ENTITY_TYPE::NONE;
    CONTRACT_TERM_KIND term_kind = CONTRACT_TERM_KIND::NONE;
};
std::optional<Seen_Flag> seen_flag;
// Of the record only the kind is kept, since the tests on this row are about how enumeration
// values travel. The other fields must still be present in the packet for the read to succeed.
void record_flag(bool flag, ENTITY_TYPE kind, PlayerContractTerm term) { seen_flag = Seen_Flag{flag, kind, term.kind}; }

// Rows of the test handlers under three ids; every other id has none.
constexpr std::array TEST_ROWS = {
    rpc_row<record_mixed>(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT),
    rpc_row<record_nothing>(RPC_CLIENT_ID::GET_ECONOMY_SNAPSHOT),
    rpc_row<record_flag>(RPC_CLIENT_ID::GET_PLAYER_TIMETABLE),
};
constexpr Rpc_Table TEST_TABLE = make_rpc_table(TEST_ROWS);

// The arguments of `record_mixed`: tile (16), item code (1), amount (4), terms (8 + 288 n), last (8).
Bytes mixed_arguments(u8 item, s64 term_count, std::size_t terms_sent) {
    Wire_Writer w;
    // Negative tile and amount values show that signed numbers arrive with their sign, at eight
    // and at four bytes.
    w.s64(-3).s64(40).u8(item).s32(-7).s64(term_count);
    for (std::size_t i = 0; i < terms_sent; ++i) {
        // The kind counts up from 1, so a term read twice or out of order shows. The fourth value
        // is the text length, 2 for the two letters set below.
        w.s64(static_cast<s64>(i) + 1).s64(10).s64(20).s64(2);
        // The text takes its full 256 bytes whatever its length, which gives 4 * 8 + 256 = 288
        // bytes for a term.
        Bytes text(256, 0);
        text[0] = 'o';
        text[1] = 'k';
        w.raw(text);
    }
    // All eight bytes differ, so a read that starts even one byte off after the terms gives
    // another number.
    w.u64(0x1122334455667788u);
    return w.bytes();
}

// A loopback server with one client whose peer may be logged in.
class RpcDispatch : public testing::Test {
protected:
    void SetUp() override {
        client_ = std::make_unique<Test_Client>();
        peer_ = server_->connect(*client_);
        ASSERT_NE(nullptr, peer_);
        // Client and server share the machine, so the client's local port is the one the server
        // sees and prints.
        from_ = "127.0.0.1:" + std::to_string(client_->local_port());
        seen.reset();
    }
    void TearDown() override {
        client_.reset();
        server_.reset();
        // The record may hold a peer of the server that has just gone, and a later test must not
        // find it.
        seen.reset();
    }

    // ASSERT_TRUE needs a function returning void. A failure leaves this helper but not the test
    // that called it.
    void deliver(const std::vector<Bytes>& packets) { ASSERT_TRUE(server_->deliver(*client_, packets)); }
    std::vector<Bytes> command_stage_answers() { return server_->command_stage_answers(*client_, peer_); }

    // One request through the test rows, with the reader as the command stage makes it.
    void dispatch_test_rows(const Bytes& packet) {
        Packet reader;
        packet_reader_init(reader, packet.data(), static_cast<s64>(packet.size()));
        u8 type = 0;
        // The type byte has to be consumed first: dispatch_rpc_rows expects the reader to stand at
        // the request id. The call goes around the server's receive path, so a test can use its
        // own table, but replies still go out to peer_.
        ASSERT_TRUE(packet_read_checked(reader, type));
        dispatch_rpc_rows(reader, peer_, TEST_TABLE);
    }

    std::unique_ptr<Loopback_Server> server_ = std::make_unique<Loopback_Server>();
    std::unique_ptr<Test_Client> client_;
    ENetPeer* peer_ = nullptr;
    std::string from_;  // the client's address as the server's lines name it
};

TEST_F(RpcDispatch, ARowReadsItsHandlersParametersInOrderAndCallsItOnlyWhenAllArrived) {
    server_->log_in(7, peer_);
    const TypeInfo* empty = type_of<Empty>();
    struct Case {
        const char* what;
        Bytes arguments;
        bool called;
        const TypeInfo* item;
        std::size_t terms;
    };
    Bytes complete = mixed_arguments(5, 2, 2);
    // With two terms the arguments take 16 + 1 + 4 + 8 + 576 + 8 = 613 bytes. At 612 all but the
    // last value can be read, and the handler must still not run with a partial set.
    Bytes short_by_one(complete.begin(), complete.end() - 1);
    Bytes longer = complete;
    // Bytes after the last parameter are ignored, not refused, so this case expects the same call
    // as the complete one.
    longer.insert(longer.end(), {9, 9, 9, 9});
    // Item codes without a kind, here 0, 12 and 255, do not refuse the request: the handler gets
    // the Empty type. A count of -1 does refuse it, although the bytes that follow would make a
    // complete request if it were taken as zero terms.
    const Case cases[] = {
        {"complete", complete, true, item_type_from_code(5), 2},
        {"one byte short", short_by_one, false, nullptr, 0},
        {"longer", longer, true, item_type_from_code(5), 2},
        {"no terms", mixed_arguments(11, 0, 0), true, item_type_from_code(11), 0},
        {"item code 0", mixed_arguments(0, 0, 0), true, empty, 0},
        {"item code 12", mixed_arguments(12, 0, 0), true, empty, 0},
        {"item code 255", mixed_arguments(255, 0, 0), true, empty, 0},
        {"two terms announced, one sent", mixed_arguments(1, 2, 1), false, nullptr, 0},
        {"term count -1", mixed_arguments(1, -1, 0), false, nullptr, 0},
        {"term count 4097", mixed_arguments(1, 4097, 0), false, nullptr, 0},
        {"only the id", {}, false, nullptr, 0},
    };
    for (const Case& c : cases) {
        seen.reset();
        Log_Capture capture;
        dispatch_test_rows(client_packet::rpc(19, c.arguments));
        // Holds after a call and after a refusal alike: the client set in the context for the
        // dispatch must not outlast it, or later work would run in that client's name.
        EXPECT_EQ(nullptr, context().network_client) << c.what;
        if (!c.called) {
            // No part of the arguments may reach the handler, even when the tile, the item and the
            // amount were read without trouble.
            EXPECT_FALSE(seen) << c.what;
            EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Malformed RPC request. (player 7 from " + from_ + ")\n")) << c.what;
            continue;
        }
        ASSERT_TRUE(seen) << c.what;
        EXPECT_THAT(capture.lines(), IsEmpty()) << c.what;
        EXPECT_EQ(1, seen->handler);
        EXPECT_EQ(7u, seen->caller);
        EXPECT_EQ(peer_, seen->peer);
        EXPECT_EQ(-3, seen->tile.x);
        EXPECT_EQ(40, seen->tile.y);
        EXPECT_EQ(c.item, seen->item) << c.what;
        EXPECT_EQ(-7, seen->amount);
        // Fatal on a mismatch, because the loop below indexes the terms by the expected count.
        ASSERT_EQ(c.terms, seen->terms.size()) << c.what;
        for (std::size_t i = 0; i < c.terms; ++i) {
            EXPECT_EQ(static_cast<s64>(i) + 1, static_cast<s64>(seen->terms[i].kind));
            EXPECT_EQ(10, seen->terms[i].value_a);
            EXPECT_EQ(20, seen->terms[i].value_b);
            EXPECT_EQ(2, seen->terms[i].text_length);
            EXPECT_EQ('k', seen->terms[i].text[1]);
        }
        EXPECT_EQ(0x1122334455667788u, seen->last) << c.what;
    }
    // Each malformed case was answered once, with the type being read.
    EXPECT_THAT(command_stage_answers(), testing::Each(Bytes{1, 1, 9}));
}

// An enumeration value reaches the handler as it was read, listed or not, at the top of the arguments as
// inside a record: the game answers it. A bool byte other than 0 and 1 is no bool at all: malformed.
TEST_F(RpcDispatch, EnumerationValuesPassAsReadAndABoolByteOtherThanZeroOrOneIsMalformed) {
    server_->log_in(7, peer_);
    auto arguments = [](u8 flag, u8 kind, s64 term_kind) {
        return Wire_Writer().u8(flag).u8(kind).s64(term_kind).s64(0).s64(0).s64(0).raw(Bytes(256, 0)).bytes();
    };
    const struct {
        const char* what;
        Bytes arguments;
        // No value means that the handler must not run at all.
        std::optional<Seen_Flag> seen;
    } cases[] = {
        {"listed values", arguments(1, 3, 6), Seen_Flag{true, ENTITY_TYPE::PIG, CONTRACT_TERM_KIND::NOTE}},
        {"a creature kind past the list", arguments(0, 200, 6), Seen_Flag{false, ENTITY_TYPE(200), CONTRACT_TERM_KIND::NOTE}},
        {"a term kind past the list", arguments(1, 3, 99), Seen_Flag{true, ENTITY_TYPE::PIG, CONTRACT_TERM_KIND(99)}},
        {"a negative term kind", arguments(0, 0, -1), Seen_Flag{false, ENTITY_TYPE::NONE, CONTRACT_TERM_KIND(-1)}},
        {"bool byte 2", arguments(2, 3, 6), std::nullopt},
        {"bool byte 255", arguments(255, 3, 6), std::nullopt},
    };
    std::size_t malformed = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen_flag.reset();
        Log_Capture capture;
        // 17 is the id of the record_flag row in the test table.
        dispatch_test_rows(client_packet::rpc(17, c.arguments));
        ASSERT_EQ(c.seen.has_value(), seen_flag.has_value());
        if (!c.seen) {
            malformed += 1;
            EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Malformed RPC request. (player 7 from " + from_ + ")\n"));
            continue;
        }
        EXPECT_THAT(capture.lines(), IsEmpty());
        EXPECT_EQ(c.seen->flag, seen_flag->flag);
        EXPECT_EQ(c.seen->kind, seen_flag->kind);
        EXPECT_EQ(c.seen->term_kind, seen_flag->term_kind);
    }
    // Two of the cases have a bad bool byte, so exactly two ERROR packets must have been sent. The
    // four enumeration cases add none, even the ones past the list.
    EXPECT_EQ(std::vector<Bytes>(malformed, Bytes{1, 1, 9}), command_stage_answers());
}

TEST_F(RpcDispatch, TheCallerIsInstalledOnlyForTheHandlerAndTheOneBeforeComesBack) {
    server_->log_in(7, peer_);
    // Stands for a caller that was already installed when the dispatch began. The id 99 belongs to
    // no login here, so it cannot be confused with player 7.
    Client_Context outer{nullptr, 99, nullptr};
    Rpc_Caller_Scope outside(outer);
    // One packet for each way out of the dispatcher: a call, a call with ignored trailing bytes, a
    // malformed request that stops in its arguments, and an id without a row. The outer caller has
    // to come back after all of them.
    for (const Bytes& packet : {client_packet::rpc(15), client_packet::rpc(15, {1, 2, 3}), client_packet::rpc(19, {1}),
                                client_packet::rpc(1)}) {
        seen.reset();
        dispatch_test_rows(packet);
        EXPECT_EQ(99u, rpc_caller().id);
    }
    dispatch_test_rows(client_packet::rpc(15));
    ASSERT_TRUE(seen);
    EXPECT_EQ(2, seen->handler);
    // The handler saw the peer's own player although caller 99 was installed around the dispatch.
    EXPECT_EQ(7u, seen->caller);
}

TEST_F(RpcDispatch, AnIdTooShortToReadIsAnsweredEvenForAPeerThatNeverLoggedIn) {
    Log_Capture capture;
    // The first packet is the type byte alone, the second adds only half of the two-byte id. No
    // row can be looked up, so the login check is never reached and the sender gets an error
    // instead of silence.
    deliver({{9}, {9, 1}});
    EXPECT_THAT(command_stage_answers(), ElementsAre(Bytes{1, 1, 9}, Bytes{1, 1, 9}));
    // Before a login the lines name the connection's address alone.
    const std::string sender = "(from " + from_ + ")\n";
    // Two lines for each packet. The tests that call dispatch_rpc_rows directly see only the
    // first, so the second is written by the command stage around it.
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Malformed RPC request. " + sender,
                                             "[Warning] [Network] Dropped malformed packet of type RPC. " + sender,
                                             "[Warning] [Network] Malformed RPC request. " + sender,
                                             "[Warning] [Network] Dropped malformed packet of type RPC. " + sender));
}

TEST_F(RpcDispatch, ACompleteRequestOfACallerNotLoggedInOnThisPeerIsDroppedWithOneLine) {
    // The request removes the subscription to chunk (1, 2), which each case sets up beforehand. If
    // the handler ran in spite of the login check, the subscription would be gone.
    const Bytes request = client_packet::rpc(38, Wire_Writer().s64(1).s64(2));
    struct Case {
        const char* what;
        void (*arrange)(Loopback_Server&, ENetPeer*);
    };
    const Case cases[] = {
        {"never logged in", [](Loopback_Server&, ENetPeer*) {}},
        {"its player bound to another peer",
         [](Loopback_Server& server, ENetPeer* peer) {
             // Static because the session keeps this address after the lambda has returned. The
             // peer's login record still names player 4, but the player's session now points
             // elsewhere, and the two must agree for a request to pass.
             static ENetPeer elsewhere = {};
             server.log_in(4, peer);
             bind_server_player_session(4, &elsewhere);
         }},
        {"its player logged out",
         [](Loopback_Server& server, ENetPeer* peer) { server.log_in(4, peer)->logged_in = false; }},
    };
    for (const Case& c : cases) {
        c.arrange(*server_, peer_);
        add_chunk_subscription(4, chunk_key(1, 2));
        Log_Capture capture;
        deliver({request});
        EXPECT_THAT(command_stage_answers(), IsEmpty()) << c.what;
        EXPECT_THAT(capture.lines(), ElementsAre("[Info] [Warning] Dropping unauthenticated RPC.\n")) << c.what;
        EXPECT_TRUE(is_chunk_subscribed(4, chunk_key(1, 2))) << c.what;
        // Both the session and the peer's login record have to go, since all cases use the same
        // peer and the next one must start as if it had never logged in.
        reset_server_player_sessions();
        free_peer_login_record(peer_);
    }
}

TEST_F(RpcDispatch, IdsWithoutARowDoNothingAtAll) {
    server_->log_in(7, peer_);
    add_chunk_subscription(7, chunk_key(1, 2));
    // 39 and 40 come directly after 38, which has a row; 0 and 65535 are the ends of the u16
    // range.
    const std::vector<u16> ids = {0, 39, 40, 1000, 65535};
    for (u16 id : ids) {
        // Without a row there are no parameters to read, so the size of the arguments cannot
        // matter: even an empty request is not called malformed.
        for (const Bytes& arguments : {Bytes{}, Bytes(4, 0), Bytes(600, 1)}) {
            Log_Capture capture;
            deliver({client_packet::rpc(id, arguments)});
            EXPECT_THAT(command_stage_answers(), IsEmpty()) << id;
            EXPECT_THAT(capture.lines(), IsEmpty()) << id;
        }
    }
    EXPECT_TRUE(is_chunk_subscribed(7, chunk_key(1, 2)));
    EXPECT_EQ(1u, server_runtime_state.chunk_subscriptions.size());
}

TEST_F(RpcDispatch, ChunkSubscriptionsAreAddedOnceAndRemovedAndFarKeysAreRefused) {
    server_->log_in(7, peer_);
    auto key = [](s64 x, s64 y) { return Wire_Writer().s64(x).s64(y).bytes(); };
    const s64 limit = s64(1) << 14;
    Log_Capture capture;
    // Request 36 adds a subscription, 38 removes one. The third key is the farthest one accepted,
    // 16383 and -16383; removing (9, 9), which was never added, does nothing and logs nothing.
    // INT64_MIN is included because its absolute value does not fit in an s64, so a bound check
    // that negates the key would go wrong on it.
    deliver({client_packet::rpc(36, key(3, -4)), client_packet::rpc(36, key(3, -4)), client_packet::rpc(36, key(limit - 1, -(limit - 1))),
             client_packet::rpc(38, key(9, 9)), client_packet::rpc(36, key(limit, 0)), client_packet::rpc(36, key(0, -limit)),
             client_packet::rpc(36, key(INT64_MIN, 0))});
    EXPECT_THAT(command_stage_answers(), IsEmpty());
    EXPECT_TRUE(is_chunk_subscribed(7, chunk_key(3, -4)));
    EXPECT_TRUE(is_chunk_subscribed(7, chunk_key(limit - 1, -(limit - 1))));
    // Chunk (3, -4) counts once although it was sent twice, the corner key is the second, and the
    // three refused keys leave nothing behind.
    EXPECT_EQ(2u, server_runtime_state.chunk_subscriptions.size());
    EXPECT_THAT(capture.lines(),
                ElementsAre("[Warning] [Network] Ignoring subscription of player 7 to chunk (16384, 0): the key lies outside the world.\n",
                            "[Warning] [Network] Ignoring subscription of player 7 to chunk (0, -16384): the key lies outside the world.\n",
                            "[Warning] [Network] Ignoring subscription of player 7 to chunk (-9223372036854775808, 0): the key lies outside the world.\n"));

    capture.clear();
    deliver({client_packet::rpc(38, key(3, -4)), client_packet::rpc(38, key(3, -4))});
    EXPECT_THAT(command_stage_answers(), IsEmpty());
    EXPECT_FALSE(is_chunk_subscribed(7, chunk_key(3, -4)));
    // The second removal of the same key finds nothing and passes silently; the corner key must
    // still be there.
    EXPECT_EQ(1u, server_runtime_state.chunk_subscriptions.size());
    EXPECT_THAT(capture.lines(), IsEmpty());
}

}  // namespace
