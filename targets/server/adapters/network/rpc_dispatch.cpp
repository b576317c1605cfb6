/*
 * Takes an RPC packet from its id to its handler. The id picks a call from a table indexed by it,
 * and that call reads the arguments and runs the handler while Rpc_Caller_Scope keeps the sender
 * in the thread's context for rpc_caller. The order is fixed: id, then caller, then table, then
 * arguments, so a sender that is not logged in has none of its arguments read. The server's own
 * table is built from the rows near the end.
 */
#include "targets/server/adapters/network/rpc_dispatch.h"

#include "definitions/logger.h"
#include "targets/server/adapters/network/rpc_contract_handlers.h"
#include "targets/server/adapters/network/rpc_debug_clear_world.h"
#include "targets/server/adapters/network/rpc_debug_handlers.h"
#include "targets/server/adapters/network/rpc_gameplay_handlers.h"
#include "targets/server/adapters/network/rpc_market_handlers.h"
#include "targets/server/adapters/network/rpc_timetable_handlers.h"
#include "engine/platform/clock.h"
#include "targets/server/adapters/network/client_limits.h"

// The context holds an untyped pointer, so the cast is right only while network_client is set to a
// Client_Context, as Rpc_Caller_Scope does. The reference is good until that scope ends and must
// not be kept past the handler.
const Client_Context& rpc_caller() {
    const void* caller = context().network_client;
    if (!caller) fatal_assertion("An RPC handler ran without a caller.");
    return *static_cast<const Client_Context*>(caller);
}

// The context points at the scope's own copy, not at the argument, which is why the scope can't be
// copied. The earlier pointer is saved before it is overwritten, so nested scopes unwind in order.
Rpc_Caller_Scope::Rpc_Caller_Scope(const Client_Context& caller) : caller_(caller), previous_(context().network_client) {
    context().network_client = &caller_;
}

Rpc_Caller_Scope::~Rpc_Caller_Scope() { context().network_client = previous_; }

void dispatch_rpc_rows(Packet& reader, ENetPeer* peer, const Rpc_Table& table) {
    u16 id = 0;
    // The result can be ignored because the reader remembers its failure, which the check below
    // picks up.
    packet_read(reader, id);
    // Before the caller is known: a request too short to name its procedure is answered whoever sent it.
    if (server_packet_failed(reader, peer, PACKET_TYPE::RPC)) return;

    Client_Context caller = make_client_context(peer);
    if (!client_context_valid(caller)) {
        // The warning word is part of the text: the line carries no flags. A flood of them is summed up.
        if (note_client_refusal(peer, CLIENT_REFUSAL::UNAUTHENTICATED_REQUEST, clock_seconds())) log("[Warning] Dropping unauthenticated RPC.");
        return;
    }
    // This must be a named variable: a temporary would end with its own statement, and the handler
    // would then find no caller.
    Rpc_Caller_Scope installed(caller);
    // The range test has to come first, since the id comes from the client and indexes the table.
    // Id 0 passes it but finds a null entry, as make_rpc_table accepts no row for 0.
    if (id > RPC_CLIENT_ID_LAST || table[id] == nullptr) return;
    table[id](reader, peer);
}

namespace {

// The order of the rows has no effect, because each is placed by its id. Debug rows take the id as
// a template argument, since their wrapper needs its name when it runs.
constexpr std::array SERVER_RPC_ROWS = {
    rpc_row<rpc_accept_player_contract>(RPC_CLIENT_ID::ACCEPT_PLAYER_CONTRACT),
    rpc_row<rpc_ask_order>(RPC_CLIENT_ID::ASK_ORDER),
    rpc_row<rpc_bid_order>(RPC_CLIENT_ID::BID_ORDER),
    rpc_row<rpc_break_player_contract>(RPC_CLIENT_ID::BREAK_PLAYER_CONTRACT),
    rpc_row<rpc_cancel_order>(RPC_CLIENT_ID::CANCEL_ORDER),
    rpc_row<rpc_desubscribe_from_exchange>(RPC_CLIENT_ID::DESUBSCRIBE_FROM_EXCHANGE),
    rpc_row<rpc_exchange_deposit>(RPC_CLIENT_ID::EXCHANGE_DEPOSIT),
    rpc_row<rpc_exchange_withdraw>(RPC_CLIENT_ID::EXCHANGE_WITHDRAW),
    rpc_row<rpc_propose_player_contract>(RPC_CLIENT_ID::PROPOSE_PLAYER_CONTRACT),
    rpc_row<rpc_reject_player_contract>(RPC_CLIENT_ID::REJECT_PLAYER_CONTRACT),
    rpc_row<rpc_craft_order>(RPC_CLIENT_ID::CRAFT_ORDER),
    rpc_debug_row<rpc_debug_clear_world, RPC_CLIENT_ID::DEBUG_CLEAR_WORLD>(),
    rpc_debug_row<rpc_debug_set_world_clock, RPC_CLIENT_ID::DEBUG_SET_WORLD_CLOCK>(),
    rpc_row<rpc_gather>(RPC_CLIENT_ID::GATHER),
    rpc_row<rpc_get_ask_orders>(RPC_CLIENT_ID::GET_ASK_ORDERS),
    rpc_row<rpc_get_bid_orders>(RPC_CLIENT_ID::GET_BID_ORDERS),
    rpc_row<rpc_get_economy_snapshot>(RPC_CLIENT_ID::GET_ECONOMY_SNAPSHOT),
    rpc_row<rpc_get_exchange_items>(RPC_CLIENT_ID::GET_EXCHANGE_ITEMS),
    rpc_row<rpc_get_transactions>(RPC_CLIENT_ID::GET_TRANSACTIONS),
    rpc_row<rpc_get_player_timetable>(RPC_CLIENT_ID::GET_PLAYER_TIMETABLE),
    rpc_row<rpc_reap_wheats>(RPC_CLIENT_ID::REAP_WHEATS),
    rpc_row<rpc_remove_craft_order>(RPC_CLIENT_ID::REMOVE_CRAFT_ORDER),
    rpc_row<rpc_save_camera_position>(RPC_CLIENT_ID::SAVE_CAMERA_POSITION),
    rpc_row<rpc_select_hunt_target>(RPC_CLIENT_ID::SELECT_HUNT_TARGET),
    rpc_row<rpc_select_ore>(RPC_CLIENT_ID::SELECT_ORE),
    rpc_row<rpc_select_tree>(RPC_CLIENT_ID::SELECT_TREE),
    rpc_row<rpc_set_player_timetable>(RPC_CLIENT_ID::SET_PLAYER_TIMETABLE),
    rpc_row<rpc_spawn_bed>(RPC_CLIENT_ID::SPAWN_BED),
    rpc_row<rpc_spawn_entity>(RPC_CLIENT_ID::SPAWN_ENTITY),
    rpc_row<rpc_spawn_exchange>(RPC_CLIENT_ID::SPAWN_EXCHANGE),
    rpc_row<rpc_spawn_fobble>(RPC_CLIENT_ID::SPAWN_FOBBLE),
    rpc_row<rpc_spawn_stockpile>(RPC_CLIENT_ID::SPAWN_STOCKPILE),
    rpc_row<rpc_spawn_wall>(RPC_CLIENT_ID::SPAWN_WALL),
    rpc_row<rpc_spawn_wheats>(RPC_CLIENT_ID::SPAWN_WHEATS),
    rpc_row<rpc_spawn_workshop>(RPC_CLIENT_ID::SPAWN_WORKSHOP),
    rpc_row<rpc_subscribe_chunk>(RPC_CLIENT_ID::SUBSCRIBE_CHUNK),
    rpc_row<rpc_subscribe_to_exchange>(RPC_CLIENT_ID::SUBSCRIBE_TO_EXCHANGE),
    rpc_row<rpc_unsubscribe_chunk>(RPC_CLIENT_ID::UNSUBSCRIBE_CHUNK),
};

// Being constexpr, the table is built by the compiler, so a throw in make_rpc_table, such as for
// two rows with one id, stops the build.
constexpr Rpc_Table SERVER_RPC_TABLE = make_rpc_table(SERVER_RPC_ROWS);

}  // namespace

void dispatch_rpc_client(Packet& reader, ENetPeer* peer) { dispatch_rpc_rows(reader, peer, SERVER_RPC_TABLE); }
