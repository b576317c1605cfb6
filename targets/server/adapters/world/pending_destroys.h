#pragma once

// The way every destroyed block, item stack, creature and task leaves the world: first the clients are told
// (the DESTROY message), then its row is deleted or tombstoned, then it leaves memory. Each phase is done
// once; a phase that fails keeps the entry, and the next frame starts again at the first phase not done.
// The list is worked every frame right after the frame's changes were consumed, so a destroy normally
// finishes in the frame it was committed, before that frame's publish. Main thread only.

#include "game/object/records/committed_world_change.h"

#include <vector>

struct ServerPendingDestroy {
    CommittedWorldObjectKind kind = CommittedWorldObjectKind::NONE;  // BLOCK, ITEM, ENTITY or TASK
    u64 id = 0;
    bool replicated = false;  // the DESTROY message is sent
    bool persisted = false;   // the database deletion is issued, or was not needed
};

// In the order queued; at most one entry per (kind, id).
extern std::vector<ServerPendingDestroy> pending_server_destroys;

// Appends {kind, id} unless an entry for it exists (whose flags then stay). Any kind but the four stops the
// process: the consumer passes no other.
void queue_server_pending_destroy(CommittedWorldObjectKind kind, u64 id);

// Takes the object's entries out of the server replication journal, keeping the order of the rest (for a
// task also the TASK_TREE entry of the same id), so that its CREATE, UPDATE or MOVE never reaches clients.
void discard_buffered_replication_for_destroy(CommittedWorldObjectKind kind, u64 id);

// One pass over the list, each entry tried once; returns the number finished (and removed).
s64 retry_pending_server_destroys();

// One attempt at one entry; true when it is finished. Null counts as finished, and so does a kind that
// has no finaliser.
bool finalize_server_pending_destroy(ServerPendingDestroy* entry);
bool finalize_server_pending_block_destroy(ServerPendingDestroy& entry);
bool finalize_server_pending_entity_destroy(ServerPendingDestroy& entry);
bool finalize_server_pending_item_destroy(ServerPendingDestroy& entry);
bool finalize_server_pending_task_destroy(ServerPendingDestroy& entry);
