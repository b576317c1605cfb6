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

#include <algorithm>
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

std::size_t login_contract_snapshot_capacity() {
    const s64 room = SERVER_MAX_PACKET_BYTES - Player_Contract_Snapshot_Event::pack({}).count;
    const s64 fit = std::max<s64>(room, 0) / static_cast<s64>(sizeof(PlayerContract));
    return static_cast<std::size_t>(std::min(fit, WIRE_MAX_COUNT));
}

std::vector<PlayerContract> login_contract_snapshot(player_id id, std::size_t capacity, s64* left_out) {
    // Its contracts in play and the ended ones it keeps: an ended contract past its own bound that only the
    // other party keeps is no longer its history.
    const std::vector<const PlayerContract*> all = player_contracts_listed_for(id);
    std::vector<const PlayerContract*> kept;
    if (all.size() <= capacity) {
        kept = all;
    } else {
        auto live = [](const PlayerContract* contract) {
            return contract->status == CONTRACT_STATUS::PENDING || contract->status == CONTRACT_STATUS::ACTIVE;
        };
        for (const PlayerContract* contract : all) {
            if (kept.size() < capacity && live(contract)) kept.push_back(contract);
        }
        // The newest closed ones fill what is left, newest by when they ended.
        std::vector<const PlayerContract*> closed;
        for (const PlayerContract* contract : all)
            if (!live(contract)) closed.push_back(contract);
        auto end_of = [](const PlayerContract* contract) {
            return std::pair{player_contract_end_order_of(contract->id), contract->id};
        };
        std::sort(closed.begin(), closed.end(), [&](const PlayerContract* a, const PlayerContract* b) { return end_of(a) > end_of(b); });
        for (const PlayerContract* contract : closed) {
            if (kept.size() >= capacity) break;
            kept.push_back(contract);
        }
        std::sort(kept.begin(), kept.end(), [](const PlayerContract* a, const PlayerContract* b) { return a->id < b->id; });
    }
    if (left_out) *left_out = static_cast<s64>(all.size() - kept.size());
    std::vector<PlayerContract> contracts;
    contracts.reserve(kept.size());
    for (const PlayerContract* contract : kept) contracts.push_back(*contract);
    return contracts;
}

void send_init_player_contracts(ENetPeer* peer, player_id id) {
    if (!peer || id == 0) return;
    s64 left_out = 0;
    // The event carries the contracts back to back; the table keeps them apart.
    const std::vector<PlayerContract> contracts = login_contract_snapshot(id, login_contract_snapshot_capacity(), &left_out);
    if (left_out > 0) {
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Login contract snapshot of player % left out % contracts to fit one packet.",
            id, left_out);
    }
    Player_Contract_Snapshot_Event::send(peer, contracts);
}

void send_init_stockpiles(ENetPeer* peer) {
    for (const auto& [id, stockpile] : authoritative_stockpiles) send_replication_init_stockpile(stockpile, peer);
}

// Every task is visited, children too, and each visit sends its whole subtree: a task at depth d goes out
// d + 1 times. The client keeps the last copy it reads, and each copy follows its own children.
void send_init_tasks(const Player& player, ENetPeer* peer) {
    if (!peer || !player.task_manager || !player.task_manager->tasks || player.task_manager->tasks->count < 1) return;
    TaskStorage* storage = player.task_manager->tasks;
    for_each_type(Task_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(storage),
                              [peer](const Kind& task) { send_replication_init_task_with_children(task, peer); });
    });
}
