#include "fuzz/entries/client_packet_entry.h"

#include "definitions/context.h"
#include "game/behaviour/game_rules.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/chunk/tilemap.h"
#include "game/player_contract/player_contract_table.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/simulation/authoritative_world_storage.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_manager.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/network/account_creation_limit.h"
#include "targets/server/adapters/network/chunk_creation_budget.h"
#include "targets/server/adapters/network/contract_proposal_limit.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/network/command_results.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "targets/server/adapters/network/network_events.h"
#include "targets/server/adapters/network/player_login.h"
#include "targets/server/adapters/network/rpc_client_ids.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/runtime_state.h"

#include <enet/enet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The two peers on the server's side, and the host of the clients at the other end.
struct Fuzz_Connection {
    ENetHost* clients = nullptr;
    ENetPeer* connected = nullptr;  // the server's peer of a client that never logs in
    ENetPeer* logged_in = nullptr;  // the server's peer of a client whose player 1 is logged in
};

[[noreturn]] void give_up(const char* why) {
    std::fprintf(stderr, "fuzz_client_packet: %s\n", why);
    std::abort();
}

// Lines of the server are of no interest here and would only slow every input down.
void drop_line(Context&, std::string_view, void*, const Log_Info&) {}

// Lets both hosts exchange whatever is due, handing the server's events to its handler.
void service_both(Fuzz_Connection& connection) {
    ENetEvent event;
    while (enet_host_service(connection.clients, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
    }
    while (enet_host_service(client_host, &event, 0) > 0) process_network(event);
}

void log_in_player_one() {
    Player& player = authoritative_players[1];
    if (player.id != 1) {
        init_player_defaults(&player);
        player.id = 1;
        player.username = "fuzz";
    }
    player.logged_in = true;
}

// Connects two clients to the server's host; the second one's player 1 is logged in.
Fuzz_Connection connect_clients() {
    Fuzz_Connection made;
    sockaddr_in bound = {};
    socklen_t length = sizeof bound;
    if (getsockname(client_host->socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0) give_up("no port");
    made.clients = enet_host_create(nullptr, 2, 2, 0, 0);
    if (!made.clients) give_up("no client side host");
    ENetAddress server = {};
    enet_address_set_host(&server, "127.0.0.1");
    server.port = ntohs(bound.sin_port);
    ENetPeer* first = enet_host_connect(made.clients, &server, 2, 0);
    ENetPeer* second = enet_host_connect(made.clients, &server, 2, 0);
    for (int round = 0; round < 20000; ++round) {
        service_both(made);
        std::vector<ENetPeer*> peers;
        for (std::size_t i = 0; i < client_host->peerCount; ++i) {
            if (client_host->peers[i].state == ENET_PEER_STATE_CONNECTED) peers.push_back(&client_host->peers[i]);
        }
        if (peers.size() == 2 && first->state == ENET_PEER_STATE_CONNECTED && second->state == ENET_PEER_STATE_CONNECTED) {
            made.connected = peers[0];
            made.logged_in = peers[1];
            break;
        }
    }
    if (!made.logged_in) give_up("the loopback clients did not connect");
    log_in_player_one();
    free_peer_login_record(made.logged_in);
    made.logged_in->data = new Peer_Login_Record{1};
    bind_server_player_session(1, made.logged_in);
    logged_in_player_count = 1;
    return made;
}

bool connection_alive(const Fuzz_Connection& connection) {
    return connection.connected && connection.logged_in && connection.connected->state == ENET_PEER_STATE_CONNECTED &&
           connection.logged_in->state == ENET_PEER_STATE_CONNECTED && connection.logged_in->data;
}

// The server may close a connection for what the inputs sent (too many refusals, no login in time): the
// clients then connect again, as real ones would.
Fuzz_Connection& fuzz_connection() {
    static Fuzz_Connection connection = [] {
        if (enet_initialize() != 0) give_up("enet_initialize failed");
        // As the server's start-up binds them: the commands read the world clock and the id counters, the
        // tile map's teardown runs the game's and the server's hooks, and the actors hear their results.
        bind_server_world_runtime();
        install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
        authoritative_command_result_consumer = consume_authoritative_game_command_result;
        install_game_rules();
        // The compiled recipes, which the start-up falls back to: workshops have something to craft.
        if (recipe_catalogue.empty()) {
            for (const RecipeDefinition& definition : make_default_recipe_file().recipes) add_recipe_definition(definition);
        }
        ENetAddress any = {};
        any.host = ENET_HOST_ANY;
        any.port = 0;
        client_host = enet_host_create(&any, 4, 2, 0, 0);
        if (!client_host) give_up("no client host");
        client_host->maximumPacketSize = static_cast<std::size_t>(SERVER_MAX_PACKET_BYTES);
        return connect_clients();
    }();
    if (!connection_alive(connection)) {
        for (ENetPeer* peer : {connection.connected, connection.logged_in}) {
            if (peer && peer->state != ENET_PEER_STATE_DISCONNECTED) close_client_connection(peer);
        }
        enet_host_destroy(connection.clients);
        connection = connect_clients();
    }
    return connection;
}

std::vector<ENetPacket*> queued_packets(ENetPeer* peer) {
    std::vector<ENetPacket*> packets;
    for (ENetListIterator at = enet_list_begin(&peer->outgoingCommands); at != enet_list_end(&peer->outgoingCommands);
         at = enet_list_next(at)) {
        auto* command = reinterpret_cast<ENetOutgoingCommand*>(at);
        if (command->packet) packets.push_back(command->packet);
    }
    return packets;
}

bool one_packet(ENetPeer* peer, const std::uint8_t* data, std::size_t size) {
    std::size_t before = queued_packets(peer).size();
    ENetEvent event = {};
    event.type = ENET_EVENT_TYPE_RECEIVE;
    event.peer = peer;
    event.channelID = 0;
    // An ENet packet of exactly the input's size, as the receive stage gets it.
    event.packet = enet_packet_create(size ? data : nullptr, size, ENET_PACKET_FLAG_RELIABLE);
    process_network(event);
    process_server_commands();
    // The commands the handlers queued are executed as the frame does right after the command stage.
    drain_authoritative_game_commands();
    bool ok = server_runtime_state.incoming_packets.empty() && authoritative_host.pending_commands.empty();
    if (!ok) std::fprintf(stderr, "fuzz_client_packet: the packet or command queue is not empty after the command stage\n");
    end_of_frame();

    std::vector<ENetPacket*> after = queued_packets(peer);
    std::size_t errors = 0;
    for (std::size_t i = before; i < after.size(); ++i) {
        const ENetPacket* answer = after[i];
        if (answer->dataLength == 0 || answer->data[0] != 1) continue;
        errors += 1;
        if (answer->dataLength != 3) {
            std::fprintf(stderr, "fuzz_client_packet: an ERROR packet of %zu bytes\n", answer->dataLength);
            ok = false;
        }
    }
    if (errors > 1) {
        std::fprintf(stderr, "fuzz_client_packet: %zu ERROR packets for one packet\n", errors);
        ok = false;
    }
    return ok;
}

// Inputs of the packet mode handled before the server's state is put back: a run of them builds up
// subscriptions, chunk records, refusal counts and per-player chunk counts, so that faults which need many
// requests are reachable; after each run everything goes, so that a long fuzzing session does not pile
// state up.
constexpr int INPUTS_PER_STATEFUL_RUN = 64;

// What the handled requests left behind goes.
void forget_request_effects() {
    server_runtime_state.chunk_subscriptions.clear();
    // Subscriptions make chunk records (nothing generates them here).
    std::vector<chunk_key> chunks;
    for_each_loaded_chunk([&chunks](Chunk& chunk) { chunks.push_back(chunk.key); });
    for (chunk_key key : chunks) remove_chunk(key);
    reset_pending_chunk_snapshots();
    reset_client_limits();
    reset_account_creation_limit();
    reset_chunk_creation_budget();
    reset_contract_proposal_limit();
}

// The world reset tears down the connections and the state this entry keeps between inputs and needs a
// database; it is driven by the database and end-to-end tests, and here meets the refusal instead.
bool is_world_reset_request(const std::uint8_t* data, std::size_t size) {
    return size >= 3 && data[0] == static_cast<std::uint8_t>(PACKET_TYPE::RPC) &&
           (data[1] | (data[2] << 8)) == static_cast<int>(RPC_CLIENT_ID::DEBUG_CLEAR_WORLD);
}

// Which of the two modes handled the last input: each puts the world back when it takes over from the
// other, so that neither meets what the other left.
enum class FUZZ_MODE : u8 { NONE, PACKET, WORLD };
FUZZ_MODE last_mode = FUZZ_MODE::NONE;
int inputs_in_run = 0;

// The READY grass chunks round the origin that the world mode's commands build on, and its second player,
// the other party of the contracts.
constexpr s64 WORLD_CHUNK_REACH = 1;
constexpr player_id OTHER_PLAYER = 2;

Player& world_player(player_id id, const char* name) {
    Player& player = authoritative_players[id];
    if (player.id != id) {
        init_player_defaults(&player);
        player.id = id;
        player.username = name;
    }
    if (!player.task_manager) {
        player.task_manager = new TaskManager();
        init_task_manager(player.task_manager);
    }
    return player;
}

void make_world_ready() {
    // The players own their task managers, which the process's end would otherwise leave behind as leaks.
    static const bool released_at_exit = std::atexit([] { deinit_authoritative_players(); }) == 0;
    (void)released_at_exit;
    for (s64 x = -WORLD_CHUNK_REACH; x <= WORLD_CHUNK_REACH; ++x) {
        for (s64 y = -WORLD_CHUNK_REACH; y <= WORLD_CHUNK_REACH; ++y) {
            Chunk* chunk = init_chunk(chunk_key(x, y));
            if (!chunk) give_up("no chunk for the world mode");
            if (!is_chunk_ready(chunk)) {
                chunk->tiles.fill(TILE_TYPE::GRASS);
                chunk->generation_state = ChunkGenerationState::READY;
            }
            if (!chunk->group) add_chunk_to_a_group_or_make_a_new_one(chunk);
        }
    }
    world_player(1, "fuzz");
    world_player(OTHER_PLAYER, "fuzz-other");
}

// What the world mode's bound counts: its stockpiles, contracts, chunks, creatures and tasks. The bound
// (FUZZ_CLIENT_WORLD_OBJECT_BOUND) is far above what a few thousand inputs make when the per-player limits
// hold, and keeps a fuzzing session within its memory when they do not.
s64 world_objects() {
    s64 objects = static_cast<s64>(authoritative_stockpiles.size() + player_contracts.size() + world_tilemap.chunk_table.size());
    for (const ChunkGroup& group : world_tilemap.chunk_groups) objects += group.entities.count;
    for (const auto& [id, player] : authoritative_players) {
        if (player.task_manager && player.task_manager->tasks) objects += player.task_manager->tasks->count;
    }
    return objects;
}

// Everything the accepted commands made goes, the players with it; the connections and their sessions stay.
void forget_world() {
    reset_authoritative_world_storage();
    reset_server_persistence_state();
    forget_request_effects();
    log_in_player_one();
}

void begin_input(FUZZ_MODE mode) {
    if (last_mode != mode && last_mode != FUZZ_MODE::NONE) {
        forget_world();
        inputs_in_run = 0;
    }
    last_mode = mode;
}

}  // namespace

bool fuzz_client_packet(const std::uint8_t* data, std::size_t size) {
    Context& ctx = context();
    Logger_Proc logger = ctx.logger;
    ctx.logger = drop_line;
    begin_input(FUZZ_MODE::PACKET);
    Fuzz_Connection& connection = fuzz_connection();
    // Every other debug request's reader is reached.
    server_runtime_state.debug_requests = !is_world_reset_request(data, size);
    bool ok = one_packet(connection.connected, data, size) && one_packet(connection.logged_in, data, size);
    enet_host_flush(client_host);
    service_both(connection);
    if (++inputs_in_run >= INPUTS_PER_STATEFUL_RUN) {
        inputs_in_run = 0;
        forget_request_effects();
    }
    ctx.logger = logger;
    return ok;
}

bool fuzz_client_world(const std::uint8_t* data, std::size_t size) {
    Context& ctx = context();
    Logger_Proc logger = ctx.logger;
    ctx.logger = drop_line;
    begin_input(FUZZ_MODE::WORLD);
    Fuzz_Connection& connection = fuzz_connection();
    make_world_ready();
    bool ok = true;
    std::size_t at = 0;
    while (ok && size - at >= 2) {
        const std::size_t length = std::min<std::size_t>(data[at] | (data[at + 1] << 8), size - at - 2);
        const std::uint8_t* packet = data + at + 2;
        at += 2 + length;
        server_runtime_state.debug_requests = !is_world_reset_request(packet, length);
        // The server may have closed the connection for what came before: the client connects again.
        if (!connection_alive(connection)) fuzz_connection();
        ok = one_packet(connection.logged_in, packet, length);
        enet_host_flush(client_host);
        service_both(connection);
    }
    if (++inputs_in_run >= FUZZ_CLIENT_WORLD_INPUTS || world_objects() > FUZZ_CLIENT_WORLD_OBJECT_BOUND) {
        inputs_in_run = 0;
        forget_world();
    }
    ctx.logger = logger;
    return ok;
}
