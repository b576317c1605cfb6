#include "targets/server/adapters/runtime_and_replication.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "game/chunk/chunk_group_threads.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_tile_chance.h"
#include "game/world_runtime/world_runtime_binding.h"
#include "game/object/default_objects.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "engine/wire/packet_type.h"
#include "engine/wire/wire_rule.h"
#include "engine/platform/clock.h"
#include "targets/server/adapters/chunk_generation_pool.h"
#include "targets/server/adapters/chunk_lifecycle_port.h"
#include "targets/server/adapters/chunk_snapshots.h"
#include "targets/server/adapters/chunk_subscriptions.h"
#include "targets/server/adapters/chunk_waiters.h"
#include "targets/server/adapters/command_results.h"
#include "targets/server/adapters/network/account_creation_limit.h"
#include "targets/server/adapters/network/chunk_creation_budget.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/packet_senders.h"
#include "targets/server/adapters/packet_trace.h"
#include "targets/server/adapters/player_bootstrap.h"
#include "targets/server/adapters/player_login.h"
#include "targets/server/adapters/player_sessions.h"
#include "targets/server/adapters/rpc_dispatch.h"
#include "targets/server/adapters/server_events.h"
#include "game/chunk/chunk_claims.h"
#include "game/player_contract/player_contract_table.h"
#include "game/task/task_manager.h"
#include "game/economy/economy_ledger.h"
#include "targets/server/adapters/entity_persistence.h"
#include "targets/server/adapters/pending_destroys.h"
#include "targets/server/adapters/player_timetable_port.h"
#include "targets/server/adapters/world_change_consumers.h"
#include "targets/server/database/db_accounts.h"
#include "targets/server/database/db_blocking_wait.h"
#include "targets/server/database/db_frame_flush.h"
#include "targets/server/database/db_pipeline.h"
#include "targets/server/database/db_startup.h"
#include "targets/server/database/db_startup_caches.h"
#include "targets/server/database/db_world_clock.h"
#include "targets/server/database/exchange_adapter_state.h"
#include "targets/server/database/persistence_state.h"
#include "targets/server/database/postgres_backend.h"
#include "targets/server/runtime_state.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

ENetHost* client_host = nullptr;
u64 logged_in_player_count = 0;

namespace {

// Whether this run read the world clock from the database. A start-up that failed before that holds only
// the clock's initial value, which must not overwrite the stored one at shutdown.
bool world_clock_loaded = false;

bool start_client_host(u16 port) {
    if (enet_initialize() != 0) {
        log("An error occurred while initializing ENet.");
        return false;
    }
    ENetAddress address = {};
    address.host = ENET_HOST_ANY;
    address.port = port;
    client_host = enet_host_create(&address, SERVER_MAX_CLIENTS, SERVER_CLIENT_CHANNELS, 0, 0);
    if (!client_host) {
        log(LOG_ERROR, LOG_TOPIC_NETWORK, "Could not create the server host.");
        return false;
    }
    // ENet drops a longer incoming packet before the server sees it, and refuses to send one.
    client_host->maximumPacketSize = static_cast<std::size_t>(SERVER_MAX_PACKET_BYTES);
    return true;
}

// Eight upper-case hex digits.
std::string hex_text(u32 value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return text;
}

// One logged-out player of a stored account. Its task manager is its own from here on.
void load_account_player(const Account& account) {
    Player player;
    init_player_defaults(&player);
    player.id = account.id;
    player.username = account.username;
    player.colour = decode_packed_colour(account.colour);
    player.timetable = account.timetable;
    player.timetable_revision = 1;
    player.saved_camera_pos = {account.camera_x, account.camera_y};
    player.saved_camera_pos_set = account.camera_position_set;
    player.task_manager = new TaskManager();
    init_task_manager(player.task_manager);
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Loaded player account id=% username='%' packed_colour=0x% decoded_colour=%",
        player.id, player.username, hex_text(account.colour), player.colour);
    Player& stored = authoritative_players[player.id];
    if (stored.task_manager) {
        // A repeated id in the table cannot come from the primary key; the later row wins, as a map would
        // have it, and the earlier player's manager is not leaked.
        deinit_task_manager(stored.task_manager);
        delete stored.task_manager;
    }
    stored = std::move(player);
    if (account.timetable_needs_repair) queue_player_timetable_persistence_retry(account.id);
}

}  // namespace

vec3 decode_packed_colour(u32 packed) {
    return {static_cast<f32>(((packed >> 24) & 0xFF) / 255.0), static_cast<f32>(((packed >> 16) & 0xFF) / 255.0),
            static_cast<f32>(((packed >> 8) & 0xFF) / 255.0)};
}

// What the server keeps from one run to the next apart from the chunks: the world clock, the kind
// registries and the exchange caches, one player per account and the home-chunk claims. Blocking reads;
// the pipeline is not running yet. Contracts, stockpiles and tasks join here as their tables gain readers.
bool load_persistent_server_state() {
    DbWorldClockRead clock = db_read_world_clock(main_db_backend);
    if (!clock.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load world clock: %", clock.error);
        return false;
    }
    server_runtime_state.clock.elapsed_game_seconds = std::max(clock.elapsed_game_seconds, 0.0);
    server_runtime_state.clock.rate = 1.0;
    world_clock_loaded = true;

    DbResult caches = db_load_startup_caches(main_db_backend);
    if (!caches.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load database caches: %", caches.error);
        return false;
    }

    DbAccountsRead accounts = db_read_accounts(main_db_backend);
    if (!accounts.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load account records from the database: %", accounts.error);
        return false;
    }
    log("Loaded % account records from the database.", accounts.accounts.size());
    for (const Account& account : accounts.accounts) load_account_player(account);

    DbChunkClaimsRead claims = db_read_chunk_claims(main_db_backend);
    if (!claims.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to load chunk claims from the database: %", claims.error);
        return false;
    }
    reset_home_chunk_claims();
    log("Loaded % chunk claims from the database.", claims.claims.size());
    for (const ChunkClaim& claim : claims.claims) remember_chunk_claim(claim);
    return true;
}

namespace {

bool stop_requested() { return !server_running.load(); }

// The start-up's blocking database waits give up when a stop is requested, for the span of `init` only:
// later waits (the shutdown's drain) have bounds of their own and must finish their work.
struct Startup_Stop_Check {
    Startup_Stop_Check() { db_blocking_wait_abandoned.store(stop_requested); }
    ~Startup_Stop_Check() { db_blocking_wait_abandoned.store(nullptr); }
};

}  // namespace

void init(const Server_Config& config) {
    Startup_Stop_Check stop_check;
    reset_server_player_sessions();
    reset_server_persistence_state();
    server_runtime_state.chunk_subscriptions.clear();
    reset_player_timetable_persistence_retries();
    reset_server_world_change_consumers();
    reset_economy_ledger();
    install_server_world_change_consumers();
    reset_server_chunk_waiters();
    reset_pending_chunk_snapshots();
    reset_client_limits();
    reset_account_creation_limit();
    reset_chunk_creation_budget();
    logged_in_player_count = 0;
    // The game code lives below the server and reads the step, the seed and the id counters from here.
    Server_Runtime_State& state = server_runtime_state;
    bind_world_runtime({.fixed_step = &state.fixed_step,
                        .time_scale = &state.time_scale,
                        .world_seed = &state.world_seed,
                        .next_block_id = &state.next_block_id,
                        .next_entity_id = &state.next_entity_id,
                        .next_item_id = &state.next_item_id,
                        .next_craft_order_id = &state.next_craft_order_id});
    install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
    // The actors of the commands the host executes are answered through the players' sessions.
    authoritative_command_result_consumer = consume_authoritative_game_command_result;

    // Before any chunk-group thread exists: the default objects are read without a lock afterwards.
    register_default_objects();
    // The chance seeds are read without a lock by the generation workers, which start later.
    init_world_tile_chance();
    // A tile map that an earlier run in this process stopped is built anew before it is set up again.
    rebuild_tilemap(&world_tilemap);
    init_tilemap(&world_tilemap);

    // A stop requested during the start-up ends it before its next step; what was started is taken down by
    // the shutdown that follows, as after a failed step.
    if (stop_requested()) return;
    if (!start_client_host(config.port)) {
        server_fail_startup();
        return;
    }

    if (sodium_init() < 0) log(LOG_ERROR, "Sodium failed to load.");

    // A failed migration does not come back: it ends the process with exit code 1.
    if (stop_requested()) return;
    if (!server_database_connect_and_migrate(config.database_url)) {
        server_fail_startup();
        return;
    }
    if (stop_requested()) return;
    if (!load_persistent_server_state()) {
        server_fail_startup();
        return;
    }
    if (stop_requested()) return;
    if (!server_database_initialize_ids(server_runtime_state)) {
        server_fail_startup();
        return;
    }
    // The persistence-queue mutex lives in the main back end and exists from process start; nothing
    // marks a row dirty before the pipeline runs, so nothing takes it before this point.
    if (stop_requested()) return;
    if (!server_database_start_pipeline()) {
        server_fail_startup();
        return;
    }
    // The workers read committed rows through connections of their own; the first job is queued by a
    // frame, after the pipeline runs. A connection refused has logged why.
    if (stop_requested()) return;
    if (!start_server_chunk_generation(config.database_url)) {
        server_fail_startup();
        return;
    }
    server_database_log_ready();
}

void shutdown_server() {
    server_running.store(false);
    // The groups stop before anything they step on is written out or torn down.
    shutdown_chunk_groups();
    if (server_database_connected()) {
        log("Shutdown: flushing dirty persistent state.");
        send_replication_update();
        // The clock's failure is logged by the write itself; the shutdown goes on.
        if (world_clock_loaded) persist_world_clock();
        persist_dirty_blocks(true);
        persist_dirty_entities(true);
        // Rounds of flush and drain until everything is stored: a rolled-back last batch hands its writes
        // back to the dirty queues, which the next round's flush writes again. Timetables and
        // starting-bundle markers still owed (repairs of the start-up load, writes that came back failed)
        // go with the first round: a marker lost here would give the account a second start next run.
        auto flush = [] {
            flush_player_timetable_persistence_retries();
            flush_pending_starting_bundle_markers();
            server_db_flush_frame();
        };
        if (!server_database_shutdown_drain(flush)) server_shutdown_dropped_writes.store(true);
    }
    // The packets queued by the last replication leave before the host goes.
    if (client_host) enet_host_flush(client_host);
    // The workers go before the state they read is reset; the chunks of jobs they drop stay GENERATING_TILES
    // and go with the world below.
    stop_server_chunk_generation();
    reset_authoritative_host();
    // After the last publish: whatever the journal and the pending destroys still hold is dropped.
    reset_server_world_change_consumers();
    reset_economy_ledger();
    reset_server_persistence_state();
    reset_player_timetable_persistence_retries();
    logged_in_player_count = 0;
    // The world storage: the players and their claims first, then the chunks, then the groups' contents.
    deinit_authoritative_players();
    reset_home_chunk_claims();
    reset_player_contracts();
    server_runtime_state.pending_starter_states.clear();
    server_runtime_state.starting_bundle_marker_retries.clear();
    reset_tilemap_chunk_storage();
    reset_tilemap_chunk_group_storage();
    reset_server_player_sessions();
    server_runtime_state.chunk_subscriptions.clear();
    reset_client_limits();
    reset_account_creation_limit();
    reset_chunk_creation_budget();
    // Connected clients are not told; they notice the silence through ENet's time-out. The login records
    // of peers still connected die with the host.
    if (client_host) {
        for (std::size_t i = 0; i < client_host->peerCount; ++i) free_peer_login_record(&client_host->peers[i]);
        enet_host_destroy(client_host);
        client_host = nullptr;
    }
    enet_deinitialize();
    server_database_disconnect();
    world_clock_loaded = false;
}

void end_of_frame() { end_thread_work_unit(); }

bool server_database_connected() { return main_db_backend.conn != nullptr; }
bool server_database_pipeline_active() { return main_db_backend.pipeline_active; }
void server_db_async_pump() { db_async_pump(main_db_backend); }

void server_db_flush_frame() { db_flush_frame(); }

bool persist_world_clock() {
    Server_Runtime_State& state = server_runtime_state;
    if (!server_database_connected()) return false;
    DbResult written = db_upsert_world_clock(main_db_backend, state.clock.elapsed_game_seconds);
    if (!written.ok) {
        // The time of the last write stays, so the next frame tries again.
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "World-clock persistence failed: %", written.error);
        return false;
    }
    state.last_world_clock_persist = state.elapsed_seconds;
    return true;
}

void broadcast_world_clock_snapshot() {
    Server_Runtime_State& state = server_runtime_state;
    broadcast_rpc_world_clock_snapshot(state.clock.elapsed_game_seconds, state.clock.rate);
    state.last_world_clock_broadcast = state.elapsed_seconds;
}

void send_world_clock_snapshot(ENetPeer* peer) {
    if (!peer) return;
    const WorldClock& clock = server_runtime_state.clock;
    send_rpc_world_clock_snapshot(peer, clock.elapsed_game_seconds, clock.rate);
}

void update_world_clock(f64 step) {
    Server_Runtime_State& state = server_runtime_state;
    world_clock_advance(state.clock, step);
    // Both intervals count real, unclamped time from the last broadcast or accepted write.
    if (state.elapsed_seconds - state.last_world_clock_broadcast >= WORLD_CLOCK_BROADCAST_INTERVAL) broadcast_world_clock_snapshot();
    if (server_database_connected() && state.elapsed_seconds - state.last_world_clock_persist >= WORLD_CLOCK_PERSIST_INTERVAL) {
        persist_world_clock();
    }
}

bool save_player_camera_position(player_id id, vec2 position) {
    // The position counts for this run at once, whatever the database makes of it.
    if (Player* player = get_player(id)) {
        player->saved_camera_pos = position;
        player->saved_camera_pos_set = true;
    }
    DbResult written = db_update_player_camera_position(main_db_backend, id, position);
    if (!written.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to persist camera position for player %: %", id, written.error);
        return false;
    }
    return true;
}

// There is no economy yet, so no economy day to finalise.
void economy_advance_day(f64) {}

s64 server_active_group_count() { return static_cast<s64>(world_tilemap.active_groups.size()); }
s64 server_loaded_chunk_count() { return static_cast<s64>(world_tilemap.chunk_table.size()); }
s64 server_authoritative_player_count() { return static_cast<s64>(authoritative_players.size()); }

s32 service_client_host(ENetEvent& event, u32 timeout_ms) {
    if (!client_host) return 0;
    return enet_host_service(client_host, &event, timeout_ms);
}

s32 check_client_host_events(ENetEvent& event) {
    if (!client_host) return 0;
    return enet_host_check_events(client_host, &event);
}

void process_network(ENetEvent& event) {
    ENetPeer* peer = event.peer;
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT: {
        log_connection("CONNECT", peer);
        client_connected(peer, clock_seconds());
        char* host = context().temporary_storage.allocate_array<char>(64);
        std::memset(host, 0, 64);
        enet_address_get_host_ip(&peer->address, host, 64);
        log(LOG_NONE, LOG_TOPIC_NETWORK, "A new client connected from %:%", std::string_view(host, strnlen(host, 64)), peer->address.port);
        break;
    }
    case ENET_EVENT_TYPE_RECEIVE: {
        ENetPacket* packet = event.packet;
        // A connection being closed for what it sent has nothing more handled.
        if (client_closing(peer)) {
            enet_packet_destroy(packet);
            break;
        }
        log_packet("IN", peer, event.channelID, packet->data, static_cast<s64>(packet->dataLength));
        Packet reader;
        packet_reader_init(reader, packet->data, static_cast<s64>(packet->dataLength));
        u8 type = 0;
        if (packet_read_checked(reader, type)) {
            queue_server_packet(peer, packet->data, static_cast<s64>(packet->dataLength));
        } else {
            if (note_client_refusal(peer, CLIENT_REFUSAL::MALFORMED_PACKET, clock_seconds()))
                log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropping malformed network packet.");
            send_protocol_error(peer, ERROR_CODE::MALFORMED_REQUEST, PACKET_TYPE::NONE);
        }
        // The queued copy does not refer to the ENet packet.
        enet_packet_destroy(packet);
        break;
    }
    case ENET_EVENT_TYPE_DISCONNECT:
        log_connection("DISCONNECT", peer);
        drop_queued_server_packets(peer);
        handle_logout_request(peer);
        client_disconnected(peer);
        break;
    case ENET_EVENT_TYPE_NONE:
        break;
    }
}

void queue_server_packet(ENetPeer* peer, const void* data, s64 count) {
    if (count <= 0) return;
    // The copy lives in the frame's temporary storage until the end of the frame; the command stage
    // consumes the queue before that.
    Queued_Server_Packet queued;
    queued.peer = peer;
    queued.count = count;
    queued.data = context().temporary_storage.allocate_array<u8>(static_cast<std::size_t>(count));
    std::memcpy(queued.data, data, static_cast<std::size_t>(count));
    server_runtime_state.incoming_packets.push_back(queued);
}

// A peer that is gone has nobody to answer: a login dispatched after its logout would bind the player
// to a dead connection and lock the name out until a restart. Entries queued after the disconnect (ENet
// handing the slot to a new connection) come later and stay.
void drop_queued_server_packets(ENetPeer* peer) {
    std::erase_if(server_runtime_state.incoming_packets, [peer](const Queued_Server_Packet& queued) { return queued.peer == peer; });
}

void free_peer_login_record(ENetPeer* peer) {
    if (!peer || !peer->data) return;
    delete static_cast<Peer_Login_Record*>(peer->data);
    peer->data = nullptr;
}

// Node discovery is not built, so it is never enabled.
void server_nodes_update() {}

// There are no players' timetables yet.
void reconcile_all_player_timetables(f64) {}

void process_server_commands() {
    std::vector<Queued_Server_Packet>& queue = server_runtime_state.incoming_packets;
    for (const Queued_Server_Packet& queued : queue) {
        if (client_closing(queued.peer)) continue;
        Packet reader;
        packet_reader_init(reader, queued.data, queued.count);
        u8 type = 0;
        if (!packet_read_checked(reader, type)) {
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropping malformed packet before packet type.");
            continue;
        }
        // A type gets its case here once its handler exists; every other type, INPUT included, is dropped
        // without a line and without a reply.
        switch (static_cast<PACKET_TYPE>(type)) {
        case PACKET_TYPE::LOGIN_REQUEST:
            handle_login_request(reader, queued.peer);
            break;
        case PACKET_TYPE::RPC:
            dispatch_rpc_client(reader, queued.peer);
            break;
        default:
            break;
        }
        // The handler counted the refusal; its lines are written for the first of an interval only.
        if (reader.failed && client_refusal_line_written(queued.peer, CLIENT_REFUSAL::MALFORMED_PACKET))
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropped malformed packet of type %.", static_cast<PACKET_TYPE>(type));
    }
    // The copies stay in the frame's temporary storage until the end of the frame; the list goes now.
    std::vector<Queued_Server_Packet>().swap(queue);
    for (ENetPeer* peer : take_clients_to_close(clock_seconds())) close_client_connection(peer);
}

void close_client_connection(ENetPeer* peer) {
    log_connection("DISCONNECT", peer);
    drop_queued_server_packets(peer);
    handle_logout_request(peer);
    client_disconnected(peer);
    // At once rather than politely: a client that does not answer must not keep the slot until its time-out.
    enet_peer_disconnect_now(peer, 0);
}

void send_login_reply(ENetPeer* peer, LOGIN_RESULT result, player_id id, vec2 camera) {
    Packet packet;
    packet_write(packet, PACKET_TYPE::LOGIN_REPLY);
    packet_write(packet, result);
    if (result == LOGIN_RESULT::OK) {
        packet_write(packet, id);
        packet_write(packet, camera.x);
        packet_write(packet, camera.y);
    }
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Sending login reply: result=% player_id=% camera=%", result, id, camera);
    server_send_packet(peer, &packet, 0);
}

// There are no workshops yet.
void schedule_authoritative_workshop_crafts() {}

// `pre_update` lives in generated_chunk_integration, the snapshots and their acknowledgements in
// chunk_snapshots, the starter states in player_bootstrap.

void send_replication_update() { flush_server_committed_replication_changes(); }

void send_debug_group_stats() {
    Packet packet;
    packet_write(packet, PACKET_TYPE::DEBUG_GROUP_STATS);
    packet_write(packet, static_cast<s64>(world_tilemap.active_groups.size()));
    for (const ChunkGroup* group : world_tilemap.active_groups) {
        packet_write(packet, static_cast<u64>(group->id));
        packet_write(packet, static_cast<s64>(group->chunks.size()));
        packet_write(packet, static_cast<s64>(group->entities.count));
        packet_write(packet, static_cast<s64>(group->item_pool.stacks.size()));
    }
    packet_broadcast(&packet);
}

void flush_economy_persistence_retries() {}

void flush_client_host() {
    if (client_host) enet_host_flush(client_host);
}
