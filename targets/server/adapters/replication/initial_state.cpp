#include "targets/server/adapters/replication/initial_state.h"

#include "definitions/logger.h"
#include "engine/wire/replication_head.h"
#include "engine/wire/wire_rule.h"
#include "game/object/kind_codes.h"
#include "game/player/authoritative_players.h"
#include "game/player_contract/player_contract_table.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/adapters/replication/server_events.h"
#include "targets/server/adapters/replication/stockpile_order_replication.h"
#include "targets/server/adapters/replication/task_replication.h"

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

void send_init_stockpiles(ENetPeer* peer) {
    for (const auto& [id, stockpile] : authoritative_stockpiles) send_replication_init_stockpile(stockpile, peer);
}

// Every task is visited, children too, and each visit sends its whole subtree: a task at depth d goes out
// d + 1 times. The client keeps the last copy it reads, and each copy follows its own children.
void send_init_tasks(const Player& player) {
    if (!player.task_manager || !player.task_manager->tasks || player.task_manager->tasks->count < 1) return;
    TaskStorage* storage = player.task_manager->tasks;
    for_each_type(Task_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(storage), [](const Kind& task) { send_replication_init_task_with_children(task); });
    });
}
