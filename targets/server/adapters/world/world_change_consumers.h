#pragma once

// The hinge between the simulation and everyone outside it. Each frame the consumer walks the frame's
// merged committed changes once, in order, and routes each by the first row that matches:
//
//   1  PLAYER_TIMETABLE                           nothing
//   2  ECONOMIC_PRODUCTION                        the event is accepted into the economy
//   3  EXCHANGE_ASSETS / _BID_ORDER / _ASK_ORDER / _TRANSACTION   the market projection
//   4  DESTROY of BLOCK, ITEM, ENTITY, TASK       the object's buffered entries go, a pending destroy comes
//   5-12 every other change                       its object is marked for persistence (found with its
//                                                 DESTROYED flag too; a contract is written at once) and
//                                                 the change enters the server replication journal
//
// The server replication journal gathers changes over frames, one entry per object, until the publish
// (ten times a second) turns it into replication messages, creature updates last, and empties it.
// Main thread only, while the chunk groups are parked.

#include "game/chunk/committed_change_journal.h"
#include "game/object/records/task.h"
#include "targets/server/adapters/replication/entity_update_batching.h"

extern CommittedChangeJournal server_replication_journal;

// Installs the consumer into the host's hook; start-up.
void install_server_world_change_consumers();

void consume_committed_world_changes(CommittedChangeJournal& merged);

// The publish: every entry of the server replication journal in order, then the creature batches; empties
// the journal. Returns the number of entries that sent something.
s64 flush_server_committed_replication_changes();

// The UPDATE of the live block with the id; false when it is not indexed, its chunk is not loaded or it is
// destroyed.
bool send_committed_block_update(block_id id);
// The live creature with the id, found through its group, goes into the publish's batches; false when its
// group is unknown or inactive or it is not there alive.
bool queue_committed_entity_update(entity_id id, Entity_Update_Publish& publish, u32 place = 0);
// A stack that changed holder: a DESTROY ITEM to every logged-in player (its old audience is not known
// any more), then its UPSERT to its new one; the UPSERT's result, false for a missing stack.
bool send_committed_item_move(item_id id);
// The UPDATE of the task by its kind; false for null or a task of no task kind.
bool send_committed_task_update(Task* task);
// Post-order: a task's subtree before the task itself. Children that are gone are skipped.
void send_committed_task_tree_update(Task* root);
void send_committed_task_tree_destroy(Task* root);
// Pre-order: the task is marked before its children.
void mark_committed_task_tree_for_persistence(Task* root);

// Empties the server replication journal and the pending destroys without sending or writing anything
// (shutdown after its last publish, world reset).
void reset_server_world_change_consumers();
