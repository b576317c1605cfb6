#include "targets/server/adapters/initial_state.h"

#include "definitions/logger.h"
#include "engine/wire/replication_head.h"
#include "engine/wire/wire_rule.h"
#include "game/object/kind_codes.h"
#include "game/player/authoritative_players.h"
#include "game/player_contract/player_contract_table.h"
#include "targets/server/adapters/packet_senders.h"
#include "targets/server/adapters/server_events.h"

#include <vector>

void send_init_players(ENetPeer* peer) {
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Sending init players: count=%", authoritative_players.size());
    for (const auto& [id, player] : authoritative_players) {
        log(LOG_NONE, LOG_TOPIC_NETWORK, "Sending init player id=% username='%' colour=% logged_in=%", player.id,
            player.username, player.colour, player.logged_in);
        Packet packet;
        packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::PLAYER);
        packet_write(packet, player);
        server_send_packet(peer, &packet, 0);
    }
}

void send_init_player_contracts(ENetPeer* peer, player_id id) {
    if (!peer || id == 0) return;
    // The event carries the contracts back to back; the table keeps them apart.
    std::vector<PlayerContract> contracts;
    for (const PlayerContract* contract : player_contracts_of(id)) contracts.push_back(*contract);
    send_rpc_player_contract_snapshot(peer, contracts);
}

// Stockpiles cannot be made yet and none is loaded, so there is none to send; their UPSERT message comes
// with the stockpiles' replication.
void send_init_stockpiles(ENetPeer*) {}

// No task can be made or loaded yet, so there is none to send; their UPSERT message comes with the tasks'
// replication.
void send_init_tasks(const Player&) {}
