#include "targets/server/adapters/world/world_change_consumers.h"

#include "definitions/logger.h"
#include "game/block/workshop_orders.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/tilemap.h"
#include "game/economy/economy_ledger.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/simulation/authoritative_host.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_lookup.h"
#include "targets/server/adapters/replication/block_replication.h"
#include "targets/server/adapters/replication/entity_replication.h"
#include "targets/server/adapters/projections/exchange_projection.h"
#include "game/player/authoritative_players.h"
#include "game/player_contract/player_contract_table.h"
#include "game/player_contract/player_contract_committed_change_recorders.h"
#include "targets/server/adapters/projections/player_contract_projection.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/world/pending_destroys.h"
#include "targets/server/adapters/replication/stockpile_order_replication.h"
#include "targets/server/adapters/replication/task_replication.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/adapters/world/player_bootstrap.h"

#include <algorithm>
#include <vector>

CommittedChangeJournal server_replication_journal;

namespace {

using enum CommittedWorldObjectKind;
constexpr CommittedWorldOperation CREATE = CommittedWorldOperation::CREATE;
constexpr CommittedWorldOperation UPDATE = CommittedWorldOperation::UPDATE;
constexpr CommittedWorldOperation MOVE = CommittedWorldOperation::MOVE;
constexpr CommittedWorldOperation DESTROY = CommittedWorldOperation::DESTROY;

void accept_economic_event(const CommittedWorldChange& change) {
    ChunkGroup* group = find_active_chunk_group(change.scope_id);
    EconomicProductionEvent* event = find_group_economic_event(group, change.id);
    // Accepted or refused, the event leaves its group's list now: nothing else takes it out while the
    // server runs, and a refused one must count toward no day.
    if (!event || !economy_accept_production_event(*event, true))
        log(LOG_ERROR, "server economic event commit failed id=%", change.id);
    economy_remove_group_event(group, change.id);
}

bool is_pending_destroy_kind(CommittedWorldObjectKind kind) {
    return kind == BLOCK || kind == ITEM || kind == ENTITY || kind == TASK;
}

// The creatures a commit marks dirty, kept for one hold of the queue lock at its end; its storage stays
// from frame to frame. Main thread only.
std::vector<Entity_Persist_Mark> creature_marks;

// The changes a consume records into the server replication journal, in order, with their hints, recorded
// under one hold of the journal's lock when the consume ends (or before anything else touches the journal).
// Their storage stays from frame to frame. Main thread only.
std::vector<CommittedWorldChange> replication_records;
std::vector<u32*> replication_record_hints;

// Per creature place (group and storage handle): the position + 1 of the creature's entry in the server
// replication journal, kept from frame to frame. A walking creature is recorded there every frame, and found
// through its place it needs no look-up of its identity in the journal's index; the journal uses a hint only
// where it leads to an entry of the creature's own identity, so one left by a publish or by a handle that
// another creature took since costs no more than the look-up it stands in for. Main thread only.
std::vector<u32> replication_entry_by_place[CHUNK_GROUP_COUNT + 1];

void record_replication_batch() {
    record_committed_world_changes(&server_replication_journal, replication_records.data(), replication_record_hints.data(),
                                   replication_records.size());
    replication_records.clear();
    replication_record_hints.clear();
}

// The creature's hint, or null for any other change.
u32* replication_hint(const CommittedWorldChange& change) {
    if (change.kind != ENTITY || change.place == 0) return nullptr;
    const chunk_group_id group = entity_place_group(change.place);
    if (group == 0 || static_cast<s64>(group) > CHUNK_GROUP_COUNT) return nullptr;
    std::vector<u32>& hints = replication_entry_by_place[group];
    const u32 handle = entity_place_handle(change.place);
    if (handle >= hints.size()) {
        // The hints of the records still waiting point into the storage that growing moves.
        record_replication_batch();
        hints.resize(std::max<std::size_t>(std::size_t(handle) + 1, hints.size() * 2), 0);
    }
    return &hints[handle];
}

// Rows 5 to 12: the mark; false for a kind no row takes. A creature's mark joins `creature_marks`.
bool mark_for_persistence(const CommittedWorldChange& change) {
    switch (change.kind) {
        case BLOCK:
            if (get_block_raw(change.id)) block_mark_persist_dirty_change(change.id, change.continuous_only);
            return true;
        case ITEM: {
            ItemStack* stack = get_item_raw(change.id);
            if (stack) {
                economy_project_holding(stack);
                item_mark_persist_dirty(stack);
            }
            return true;
        }
        case ENTITY:
            if (get_entity_raw_at(change.id, change.place))
                creature_marks.push_back({change.id, change.place, change.continuous_only});
            return true;
        case TASK: task_mark_db_dirty(get_task(change.id)); return true;
        case TASK_TREE: mark_committed_task_tree_for_persistence(get_task(change.id)); return true;
        case STOCKPILE: stockpile_mark_db_dirty(get_stockpile(change.id)); return true;
        case CRAFT_ORDER: {
            Workshop* workshop = get_kind_globally_raw<Workshop>(change.scope_id);
            if (workshop) block_mark_persist_dirty(&workshop->block);
            return true;
        }
        // Written now rather than marked: contracts have no dirty queue, and a refusal is logged by the
        // write; the change is still recorded, so both parties hear of it. A destroyed contract is one
        // the table forgot, never before its last change was published: its rows go.
        case PLAYER_CONTRACT:
            if (change.operation == DESTROY) player_contract_delete(change.id);
            else player_contract_persist(get_player_contract(change.id));
            return true;
        default: return false;
    }
}

template <class Visit>
void for_each_child(Task* task, Visit&& visit) {
    for (task_id child : task->children) {
        if (Task* found = get_task(child)) visit(found);
    }
}

bool send_task_tree_create(Task* root) {
    return visit_task_kind(root, [](const auto& task) { send_replication_init_task_with_children(task); });
}

s64 publish_block(const CommittedWorldChange& change) {
    if (change.operation == CREATE) return send_replication_init_block_by_id(change.id) ? 1 : 0;
    if (change.operation == UPDATE) return send_committed_block_update(change.id) ? 1 : 0;
    return 0;
}

s64 publish_item(const CommittedWorldChange& change) {
    ItemStack* stack = get_item_raw(change.id);
    if (!stack) return 0;
    switch (change.operation) {
        case CREATE: return send_replication_init_item_by_id(stack->id) ? 1 : 0;
        case UPDATE: send_replication_update_item(stack); return 1;
        case MOVE: return send_committed_item_move(stack->id) ? 1 : 0;
        default: return 0;
    }
}

// A new creature goes to the subscribers of its chunk and once more to its owner, who may watch another
// chunk and must still learn of its own creature.
s64 publish_entity(const CommittedWorldChange& change, Entity_Update_Publish& publish) {
    if (change.operation == UPDATE) return queue_committed_entity_update(change.id, publish, change.place) ? 1 : 0;
    if (change.operation != CREATE) return 0;
    bool sent = send_replication_init_entity_by_id(change.id);
    Entity* entity = get_entity_raw(change.id);
    ENetPeer* owner = entity ? server_player_session_peer(get_player(entity->owner_id)) : nullptr;
    if (owner && send_replication_init_entity_by_id(change.id, owner)) sent = true;
    return sent ? 1 : 0;
}

s64 publish_task(const CommittedWorldChange& change) {
    Task* task = get_task(change.id);
    if (!task || change.operation != UPDATE) return 0;
    return send_committed_task_update(task) ? 1 : 0;
}

s64 publish_task_tree(const CommittedWorldChange& change) {
    Task* root = get_task(change.id);
    if (!root) return 0;
    switch (change.operation) {
        case CREATE: return send_task_tree_create(root) ? 1 : 0;
        case UPDATE: send_committed_task_tree_update(root); return 1;
        case DESTROY: send_committed_task_tree_destroy(root); return 1;
        default: return 0;
    }
}

s64 publish_stockpile(const CommittedWorldChange& change) {
    Stockpile* stockpile = get_stockpile(change.id);
    if (!stockpile) return 0;
    if (change.operation == CREATE) return send_replication_init_stockpile(*stockpile) ? 1 : 0;
    if (change.operation == UPDATE) {
        send_replication_update_stockpile(*stockpile);
        return 1;
    }
    return 0;
}

s64 publish_craft_order(const CommittedWorldChange& change) {
    Workshop* workshop = get_kind_globally_raw<Workshop>(change.scope_id);
    if (!workshop) return 0;
    const Block& base = workshop->block;
    if (change.operation == DESTROY) {
        send_replication_destroy_craftorder(base.id, base.pos, change.id);
        return 1;
    }
    if (change.operation != CREATE && change.operation != UPDATE) return 0;
    CraftOrder* order = find_workshop_craft_order(workshop, change.id);
    if (!order) return 0;
    if (change.operation == CREATE) send_replication_init_craftorder(base.id, base.pos, *order);
    else send_replication_update_craftorder(base.id, base.pos, *order);
    return 1;
}

// Every operation alike: the contract as it now stands, to both parties.
s64 publish_player_contract(const CommittedWorldChange& change) {
    const PlayerContract* contract = get_player_contract(change.id);
    if (!contract) return 0;
    send_player_contract_to_parties(*contract);
    return 1;
}

s64 publish(const CommittedWorldChange& change, Entity_Update_Publish& creatures) {
    switch (change.kind) {
        case BLOCK: return publish_block(change);
        case ITEM: return publish_item(change);
        case ENTITY: return publish_entity(change, creatures);
        case TASK: return publish_task(change);
        case TASK_TREE: return publish_task_tree(change);
        case STOCKPILE: return publish_stockpile(change);
        case CRAFT_ORDER: return publish_craft_order(change);
        case PLAYER_CONTRACT: return publish_player_contract(change);
        default: return 0;
    }
}

}  // namespace

void install_server_world_change_consumers() {
    committed_world_change_consumer = consume_committed_world_changes;
    // A contract forgotten while its last change waits here for the publish would reach nobody.
    player_contract_publish_journal = &server_replication_journal;
}

void consume_committed_world_changes(CommittedChangeJournal& merged) {
    // By index with the count read once: nothing here records into the merged journal, and the walk must
    // not see entries it did not start with if that ever changed.
    std::size_t count = merged.changes.size();
    creature_marks.clear();
    // A frame's creature changes lead to records spread over eight storages, each a miss: their slots are
    // asked for eight changes ahead and their records four ahead (the slot by then at hand), so the waits
    // overlap.
    constexpr std::size_t SLOT_AHEAD = 8, RECORD_AHEAD = 4;
    const auto creature_place = [&](std::size_t at) { return merged.changes[at].kind == ENTITY ? merged.changes[at].place : 0; };
    for (std::size_t i = 0; i < count; ++i) {
        if (i + SLOT_AHEAD < count) prefetch_entity_slot_at_place(creature_place(i + SLOT_AHEAD));
        if (i + RECORD_AHEAD < count) prefetch_entity_at_place(creature_place(i + RECORD_AHEAD));
        const CommittedWorldChange change = merged.changes[i];
        if (change.kind == PLAYER_TIMETABLE) continue;
        if (change.kind == ECONOMIC_PRODUCTION) {
            accept_economic_event(change);
            continue;
        }
        if (change.kind == EXCHANGE_ASSETS || change.kind == EXCHANGE_BID_ORDER || change.kind == EXCHANGE_ASK_ORDER ||
            change.kind == EXCHANGE_TRANSACTION) {
            project_server_exchange_change(change);
            continue;
        }
        if (change.operation == DESTROY && is_pending_destroy_kind(change.kind)) {
            if (change.kind == ITEM) {
                ItemStack* stack = get_item_raw(change.id);
                if (stack) economy_project_holding(stack);
                else economy_remove_holding(change.id);
            }
            if (change.kind == BLOCK) {
                // A tile freed may be the one a waiting start needs.
                auto at = world_tilemap.block_chunk_index.find(change.id);
                if (at != world_tilemap.block_chunk_index.end()) note_starter_chunk_changed(at->second);
            }
            record_replication_batch();
            discard_buffered_replication_for_destroy(change.kind, change.id);
            queue_server_pending_destroy(change.kind, change.id);
            continue;
        }
        if (!mark_for_persistence(change)) continue;
        u32* hint = replication_hint(change);
        replication_records.push_back(change);
        replication_record_hints.push_back(hint);
    }
    record_replication_batch();
    // Only creatures join their queue here, and in the order of their changes, so the queue's order is what
    // one mark per change gave.
    entity_mark_persist_dirty_marks(creature_marks);
}

s64 flush_server_committed_replication_changes() {
    s64 sent = 0;
    Entity_Update_Publish creatures;
    // By index: a send never records into the journal, but the walk stays valid if one did.
    for (std::size_t i = 0; i < server_replication_journal.changes.size(); ++i) {
        sent += publish(server_replication_journal.changes[i], creatures);
    }
    // Creature updates leave last, after every other message of the publish.
    finish_entity_update_publish(creatures);
    // Emptied with its storage kept, as the frame's commit keeps the group journals': given back every frame,
    // a journal of every walking creature came back as fresh pages and regrew every frame.
    clear_committed_change_journal(&server_replication_journal);
    return sent;
}

bool queue_committed_entity_update(entity_id id, Entity_Update_Publish& publish, u32 place) {
    const auto queue = [&](const auto& creature) {
        queue_entity_update(publish, creature);
        return true;
    };
    // The creature the change was recorded for, reached directly; a destroyed first record of the id may
    // hide a live one further on, which the walk by id below finds.
    if (const Entity* known = find_entity_at_place(id, place); known && !entity_is_destroyed(*known))
        return visit_entity_as_kind(*known, queue);
    chunk_group_id group_id = 0;
    if (!find_entity_chunk_group_id(id, &group_id)) return false;
    ChunkGroup* group = find_active_chunk_group(group_id);
    if (!group) return false;
    return visit_first_live_entity(&group->entities, id, queue);
}

bool send_committed_item_move(item_id id) {
    ItemStack* stack = get_item_raw(id);
    if (!stack) return false;
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM);
    packet_write(packet, stack->id);
    packet_broadcast(&packet);
    return send_replication_init_item(stack);
}

bool send_committed_block_update(block_id id) { return send_replication_update_block_by_id(id); }

bool send_committed_task_update(Task* task) {
    return visit_task_kind(task, [](const auto& kind) { send_replication_update_task(kind); });
}

void send_committed_task_tree_update(Task* root) {
    if (!root) return;
    for_each_child(root, [](Task* child) { send_committed_task_tree_update(child); });
    send_committed_task_update(root);
}

void send_committed_task_tree_destroy(Task* root) {
    if (!root) return;
    for_each_child(root, [](Task* child) { send_committed_task_tree_destroy(child); });
    send_replication_destroy_task(root->assigned_fobble_id, root->task_type, root->id);
}

void mark_committed_task_tree_for_persistence(Task* root) {
    if (!root) return;
    task_mark_db_dirty(root);
    for_each_child(root, [](Task* child) { mark_committed_task_tree_for_persistence(child); });
}

void reset_server_world_change_consumers() {
    reset_committed_change_journal(&server_replication_journal);
    std::vector<Entity_Persist_Mark>().swap(creature_marks);
    std::vector<CommittedWorldChange>().swap(replication_records);
    std::vector<u32*>().swap(replication_record_hints);
    for (std::vector<u32>& hints : replication_entry_by_place) std::vector<u32>().swap(hints);
    pending_server_destroys.clear();
    pending_server_destroys.shrink_to_fit();
}
