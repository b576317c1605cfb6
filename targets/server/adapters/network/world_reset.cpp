#include "targets/server/adapters/network/world_reset.h"

#include "game/block/resource_blocks.h"
#include "game/chunk/chunk_claims.h"
#include "game/chunk/chunk_group_threads.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/economy/economy_ledger.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/authoritative_world_storage.h"
#include "targets/server/adapters/network/chunk_creation_budget.h"
#include "targets/server/adapters/network/player_login.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/chunk_waiters.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/world/economy_port.h"
#include "targets/server/adapters/world/generated_block_checkpoint_index.h"
#include "targets/server/adapters/world/player_timetable_port.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "targets/server/runtime_state.h"

#include <vector>

void reset_world_state() {
    require_off_group_threads("the world reset");
    reset_authoritative_host();
    reset_server_world_change_consumers();

    for (auto& [id, player] : authoritative_players) {
        if (ENetPeer* peer = server_player_session_peer(id)) {
            // What the old connection still waits to be told is about the old world: it goes with it.
            client_outbox_connection_changed(peer);
            enet_peer_disconnect(peer, WORLD_RESET_DISCONNECT_DATA);
        }
        player.logged_in = false;
    }
    // The peers' disconnect events come in later frames and find no session; until then their login
    // records name players that no longer log in, so their requests are dropped as unauthenticated.
    reset_server_player_sessions();
    reset_server_chunk_waiters();
    logged_in_player_count = 0;
    if (client_host) enet_host_flush(client_host);

    // Nothing below may run while a group thread or a worker still touches the world.
    shutdown_chunk_groups();
    stop_server_chunk_generation();

    reset_server_persistence_state();
    reset_player_timetable_persistence_retries();
    economy_reset_persistence_retries();
    reset_authoritative_world_storage();

    Server_Runtime_State& state = server_runtime_state;
    state.chunk_subscriptions.clear();
    reset_pending_chunk_snapshots();
    std::vector<player_id>().swap(state.starting_bundle_marker_retries);
    std::vector<chunk_key>().swap(state.starter_chunks_changed);
    // The economy's trades, quotes, holdings and events are of the old world; its configuration is the
    // file's and stays.
    economy_reset_runtime(true);
    reset_home_chunk_claims();
    reset_chunk_creation_budget();
    reset_resource_block_warnings();
    reset_generated_block_checkpoint_index();
    reset_item_reservation_release();

    rebuild_tilemap(&world_tilemap);
    state.next_entity_id.set(1);
    state.next_block_id.set(1);
    state.next_item_id.set(1);
    state.next_task_id.set(1);
    init_tilemap(&world_tilemap);
}
