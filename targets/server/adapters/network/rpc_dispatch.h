#pragma once

// Client RPC requests: the packet is the RPC type byte, a two-byte `RPC_CLIENT_ID` and the arguments of
// that procedure, each in its wire form (the one encoding rule), with no tags, lengths or trailer; bytes
// after the last argument are never read.
//
// The dispatcher is one rule over rows {id, handler}. A row's argument list is its handler's parameter
// list: the rule reads one zero-initialised value per parameter, in order, through `Rpc_Argument`, and the
// handler is called only when every read succeeded. So adding a request is one row, and a handler's
// signature is its wire layout.
//
// The caller of a request is the `Client_Context` of the sending peer; while a handler runs it is
// installed in the thread's context (`network_client`) and handlers read it with `rpc_caller()`. Main
// thread only.

#include "engine/wire/packet.h"
#include "engine/wire/wire_rule.h"
#include "game/object/kind_codes.h"
#include "game/object/listed_values.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/network/debug_requests.h"
#include "targets/server/adapters/network/rpc_client_ids.h"

#include <enet/enet.h>

#include <array>
#include <tuple>
#include <type_traits>

// An item kind on the wire as its ITEM_TYPE code byte, handed to its handler as the kind's descriptor:
// `Empty` for 0 and for every code past the last item kind, which the host refuses as it refuses any kind
// it cannot use.
struct Rpc_Item_Kind {
    const TypeInfo* type = nullptr;
};

// How one handler parameter is read: by the encoding rule, except where a specialisation says otherwise.
// Enumeration and kind values reach the handler as they were read, listed or not: the game answers a value
// outside its list where it meets it (the command refuses it with its own result, or keeps it as data). A
// bool byte other than 0 and 1, at any depth of the argument, is no value at all: it fails the read exactly
// as a short argument does, so the request is malformed and its handler never sees it.
template <class T>
struct Rpc_Argument {
    static bool read(Packet& reader, T& value) { return packet_read(reader, value) && (bools_listed(value) || packet_fail(reader)); }
};

template <>
struct Rpc_Argument<Rpc_Item_Kind> {
    static bool read(Packet& reader, Rpc_Item_Kind& kind) {
        u8 code = 0;
        const bool ok = packet_read(reader, code);
        kind.type = item_type_from_code(code);
        return ok;
    }
};

// Reads the request's arguments and, when all arrived, calls the handler.
using Rpc_Call = void (*)(Packet& reader, ENetPeer* peer);

template <class F>
struct Rpc_Handler_Parameters;
template <class... P>
struct Rpc_Handler_Parameters<void (*)(P...)> {
    using Values = std::tuple<std::remove_cvref_t<P>...>;
};

template <auto Handler>
void rpc_read_and_call(Packet& reader, ENetPeer* peer) {
    typename Rpc_Handler_Parameters<decltype(Handler)>::Values values{};
    // Every argument is read even after a short one: the reader's failure is sticky, so the later reads
    // fail too, and one test afterwards covers them all.
    std::apply([&](auto&... value) { (Rpc_Argument<std::remove_cvref_t<decltype(value)>>::read(reader, value), ...); }, values);
    if (server_packet_failed(reader, peer, PACKET_TYPE::RPC)) return;
    std::apply(Handler, values);
}

struct Rpc_Row {
    RPC_CLIENT_ID id = RPC_CLIENT_ID::NONE;
    Rpc_Call call = nullptr;
};

template <auto Handler>
constexpr Rpc_Row rpc_row(RPC_CLIENT_ID id) {
    return {id, &rpc_read_and_call<Handler>};
}

// A debug request: while debug requests are off it is dropped before a byte of its arguments is read, so
// that a short one is not answered either and nothing at all tells the sender more than the silence.
template <auto Handler, RPC_CLIENT_ID Id>
void rpc_debug_read_and_call(Packet& reader, ENetPeer* peer) {
    if (!debug_requests_allowed(peer, enum_value_name(Id))) return;
    rpc_read_and_call<Handler>(reader, peer);
}

template <auto Handler, RPC_CLIENT_ID Id>
constexpr Rpc_Row rpc_debug_row() {
    return {Id, &rpc_debug_read_and_call<Handler, Id>};
}

// The calls by id; null for an id without a row.
using Rpc_Table = std::array<Rpc_Call, RPC_CLIENT_ID_LAST + 1>;

template <std::size_t N>
constexpr Rpc_Table make_rpc_table(const std::array<Rpc_Row, N>& rows) {
    Rpc_Table table{};
    for (const Rpc_Row& row : rows) {
        u16 id = static_cast<u16>(row.id);
        if (id == 0 || id > RPC_CLIENT_ID_LAST) throw "an RPC row names no procedure";
        if (table[id] != nullptr) throw "two RPC rows for one procedure";
        table[id] = row.call;
    }
    return table;
}

// The caller of the request being handled. Outside a handler there is none: asking is a broken invariant.
const Client_Context& rpc_caller();

// Installs a caller for as long as it lives and then puts back the one before it.
class Rpc_Caller_Scope {
public:
    explicit Rpc_Caller_Scope(const Client_Context& caller);
    ~Rpc_Caller_Scope();
    Rpc_Caller_Scope(const Rpc_Caller_Scope&) = delete;
    Rpc_Caller_Scope& operator=(const Rpc_Caller_Scope&) = delete;

private:
    Client_Context caller_;
    void* previous_;
};

// One RPC packet over a table of rows. `reader` is the received packet with its cursor after the type
// byte. An unreadable id is answered with ERROR (any peer); a caller that is not logged in on this peer
// is dropped with one line and nothing read; an id without a row does nothing; a short argument, or one
// holding a bool byte other than 0 and 1, is answered with ERROR and the handler is not called.
void dispatch_rpc_rows(Packet& reader, ENetPeer* peer, const Rpc_Table& table);

// The server's requests.
void dispatch_rpc_client(Packet& reader, ENetPeer* peer);
