#pragma once

// The recorders through which game code publishes a change right after making it. Each refuses a null
// object and the operation NONE, applies its kind's revision rule to the object, chooses the journal (the
// chunk group that holds the object, else the host journal, so no change is lost for want of a journal)
// and records the change. They return false only for a refusal; code that has already applied a change
// treats false as a broken invariant.

#include "game/item/item_spawn.h"
#include "game/chunk/committed_change_journal.h"

struct Block;
struct ChunkGroup;
struct CraftOrder;
struct Entity;
struct Player;
struct PlayerContract;
struct Stockpile;
struct Task;

// The journal of a group, or the host journal for none.
CommittedChangeJournal* committed_change_journal_of(ChunkGroup* group);

// Revision 0 becomes 1; UPDATE then adds 1. Journal: the group of the block's chunk.
bool record_block_committed_change(Block* block, CommittedWorldOperation operation);
// Revision 0 becomes 1, nothing more (the item code raises it). Journal: the group of the stack's pool. The
// stack pointer comes from the caller's shared-state hold (required on a group thread).
bool record_item_committed_change(ItemStack* stack, CommittedWorldOperation operation);
// Publishes a placement as CREATE or UPDATE of the stack that holds the items; refuses a failed result, a
// missing stack and a stack whose revision moved on since the placement. Runs in the hold of the placement
// itself (required on a group thread), so that nothing changes the stack in between.
bool record_item_spawn_committed_change(const ItemSpawnResult& result);
// Except for DESTROY, first moves the carried slots to the creature's tile and publishes the stacks it
// carries. Revision 0 becomes 1; UPDATE then adds 1. Journal: the creature's group.
bool record_entity_committed_change(Entity* entity, CommittedWorldOperation operation);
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
// The revision is taken from one process-wide contract-change counter (main thread only). Always the host
// journal.
bool record_player_contract_committed_change(const PlayerContract* contract, CommittedWorldOperation operation);
// The revision the next contract change is recorded with goes back to 1 (the world storage's reset).
void reset_player_contract_change_revision();
// Always UPDATE; refuses player id 0. `timetable_revision` 0 becomes 1 (the timetable command raises it).
// Always the host journal.
bool record_player_timetable_committed_change(Player* player);

// Moves every carried slot that is not on the creature's tile to that tile, raises the revision of each
// stack so moved and publishes it as UPDATE; returns the number of stacks published.
s64 synchronize_authoritative_entity_item_positions(Entity* entity);

// Undoes a placement that was applied but not yet published: removes a created stack, or takes `count`
// back out of the stack that absorbed it and lowers that stack's revision again. In the placement's hold.
bool rollback_unpublished_item_spawn(const ItemSpawnResult& result, s64 count);
