#include "game/chunk/committed_change_recorders.h"

#include "game/object/records/block.h"
#include "game/object/records/craft_order.h"
#include "game/chunk/acting_blocks.h"
#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/player.h"
#include "game/object/records/stockpile.h"
#include "game/object/records/task.h"

CommittedChangeJournal host_committed_change_journal;

namespace {

using enum CommittedWorldOperation;

CommittedChangeJournal* host_journal() { return &host_committed_change_journal; }

CommittedChangeJournal* journal_of_entity(entity_id id) {
    chunk_group_id group_id = 0;
    const bool in_group = id != 0 && find_entity_chunk_group_id(id, &group_id);
    return committed_change_journal_of_group(in_group, group_id);
}

bool record(CommittedChangeJournal* journal, CommittedWorldObjectKind kind, CommittedWorldOperation operation, u64 id,
            u64 revision, u64 scope_id = 0) {
    return record_committed_world_change(journal, {kind, operation, id, revision, scope_id});
}

}  // namespace

CommittedChangeJournal* committed_change_journal_of(ChunkGroup* group) {
    return group ? &group->committed_changes : host_journal();
}

// The journal of the creature's group; the host journal for a creature outside every group.
CommittedChangeJournal* committed_change_journal_of_group(bool in_group, chunk_group_id group_id) {
    if (!in_group) return host_journal();
    return committed_change_journal_of(find_active_chunk_group(group_id));
}

bool record_block_committed_change(Block* block, CommittedWorldOperation operation, bool continuous_only) {
    if (!block || operation == NONE) return false;
    apply_counted_revision(&block->revision, operation);
    Chunk* chunk = get_chunk(block->pos);
    CommittedChangeJournal* journal = committed_change_journal_of(chunk ? chunk->group : nullptr);
    CommittedWorldChange change{CommittedWorldObjectKind::BLOCK, operation, block->id, block->revision, 0};
    change.continuous_only = continuous_only;
    const bool recorded = record_committed_world_change(journal, change);
    // Every change of a block is recorded right after it is made, so this is where a block starts or
    // stops acting and where the block indexes learn that it changed. Only the chunk's own group thread,
    // or the main thread while the groups are parked, may touch the chunk's indexes; a change made from
    // elsewhere reaches them when the main thread applies or records it.
    const chunk_group_id thread = current_group_thread();
    if (chunk && (thread == 0 || thread == chunk->chunk_group)) {
        refresh_acting_block(chunk, block);
        note_chunk_blocks_changed(chunk);
    }
    return recorded;
}

bool record_task_committed_change(Task* task, CommittedWorldOperation operation, entity_id fallback_entity_id) {
    if (!task || operation == NONE) return false;
    apply_counted_revision(&task->revision, operation);
    const entity_id worker = task->assigned_fobble_id != 0 ? task->assigned_fobble_id : fallback_entity_id;
    return record(journal_of_entity(worker), CommittedWorldObjectKind::TASK, operation, task->id, task->revision);
}

bool record_task_tree_committed_change(task_id root_task_id, CommittedWorldOperation operation, u64 revision) {
    return record(host_journal(), CommittedWorldObjectKind::TASK_TREE, operation, root_task_id, revision);
}

bool record_stockpile_committed_change(Stockpile* stockpile, CommittedWorldOperation operation) {
    if (!stockpile || operation == NONE) return false;
    // Stockpiles are written by every group that moves a stack into or out of one.
    World_Shared_Hold hold;
    revision_at_least_one(&stockpile->revision);
    CommittedChangeJournal* journal = committed_change_journal_of(get_chunk_group(stockpile->start));
    return record(journal, CommittedWorldObjectKind::STOCKPILE, operation, stockpile->id, stockpile->revision);
}

bool record_craft_order_committed_change(const Block* workshop, CraftOrder* order, CommittedWorldOperation operation) {
    if (!workshop || !order || operation == NONE) return false;
    apply_counted_revision(&order->revision, operation);
    CommittedChangeJournal* journal = committed_change_journal_of(get_chunk_group(workshop->pos));
    return record(journal, CommittedWorldObjectKind::CRAFT_ORDER, operation, order->id, order->revision,
                  workshop->id);
}

bool record_player_timetable_committed_change(Player* player) {
    if (!player || player->id == 0) return false;
    revision_at_least_one(&player->timetable_revision);
    return record(host_journal(), CommittedWorldObjectKind::PLAYER_TIMETABLE, UPDATE, player->id,
                  player->timetable_revision);
}
