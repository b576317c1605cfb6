#pragma once

// The recorders through which game code publishes a change right after making it. Each refuses a null
// object and the operation NONE, applies its kind's revision rule to the object, chooses the journal (the
// chunk group that holds the object, else the host journal, so no change is lost for want of a journal)
// and records the change. They return false only for a refusal; code that has already applied a change
// treats false as a broken invariant.
//
// Here stand the host journal, the choice of a journal, the revision rule and the recorders that find their
// journal through the tile map alone (blocks, tasks and task trees, stockpiles, craft orders, timetables).
// The recorders that need a subsystem's own code stand with it: stacks in
// game/item/item_committed_change_recorders.h, creatures in game/entity/entity_committed_change_recorders.h,
// contracts in game/player_contract/player_contract_committed_change_recorders.h.

#include "game/chunk/committed_change_journal.h"
#include "game/object/ids.h"

struct Block;
struct ChunkGroup;
struct CraftOrder;
struct Player;
struct Stockpile;
struct Task;

// The host journal: every change of an object outside any chunk group is recorded into it (task trees,
// player contracts and timetables always). It stands beside the group journals so that every subsystem's
// recorders reach it; the host's frame commit gathers the group journals into it and hands it on. Written
// from any thread under its own lock, read by the main thread.
extern CommittedChangeJournal host_committed_change_journal;

// The journal of a group, or the host journal for none.
CommittedChangeJournal* committed_change_journal_of(ChunkGroup* group);
// The journal of the active group `group_id` for an object that is in a group, else the host journal.
CommittedChangeJournal* committed_change_journal_of_group(bool in_group, chunk_group_id group_id);

// Revisions never return to 0: 0 is what a record that was never published may hold.
inline void revision_at_least_one(u64* revision) {
    if (*revision == 0) *revision = 1;
}

inline void advance_revision(u64* revision) {
    *revision += 1;
    if (*revision == 0) *revision = 1;
}

// The rule shared by blocks, creatures, tasks and craft orders.
inline void apply_counted_revision(u64* revision, CommittedWorldOperation operation) {
    revision_at_least_one(revision);
    if (operation == CommittedWorldOperation::UPDATE) advance_revision(revision);
}

// Revision 0 becomes 1; UPDATE then adds 1. Journal: the group of the block's chunk.
// `continuous_only`: the change altered only the block's growth (see `CommittedWorldChange`).
bool record_block_committed_change(Block* block, CommittedWorldOperation operation, bool continuous_only = false);
// Revision 0 becomes 1; UPDATE then adds 1. Journal: the group of the assigned worker, or of
// `fallback_entity_id` when none is assigned.
bool record_task_committed_change(Task* task, CommittedWorldOperation operation, entity_id fallback_entity_id);
// A task tree is published once, at creation; the caller gives the revision. Always the host journal.
bool record_task_tree_committed_change(task_id root_task_id, CommittedWorldOperation operation, u64 revision);
// Revision 0 becomes 1, nothing more. Journal: the group of the chunk holding the stockpile's start tile.
bool record_stockpile_committed_change(Stockpile* stockpile, CommittedWorldOperation operation);
// Scoped by the workshop's id; refuses a null workshop. Revision 0 becomes 1; UPDATE then adds 1. Journal:
// the group of the workshop's chunk.
bool record_craft_order_committed_change(const Block* workshop, CraftOrder* order, CommittedWorldOperation operation);
// Always UPDATE; refuses player id 0. `timetable_revision` 0 becomes 1 (the timetable command raises it).
// Always the host journal.
bool record_player_timetable_committed_change(Player* player);
