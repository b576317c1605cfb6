#include "targets/server/adapters/initial_state.h"

#include "definitions/logger.h"
#include "engine/wire/replication_head.h"
#include "engine/wire/wire_rule.h"
#include "game/object/kind_codes.h"
#include "game/player/authoritative_players.h"
#include "targets/server/adapters/packet_senders.h"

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

// Stockpiles cannot be made yet and none is loaded, so there is none to send; their UPSERT message comes
// with the stockpiles' replication.
void send_init_stockpiles(ENetPeer*) {}

// No task can be made or loaded yet, so there is none to send; their UPSERT message comes with the tasks'
// replication.
void send_init_tasks(const Player&) {}
