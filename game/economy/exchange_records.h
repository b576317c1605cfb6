#pragma once

// How an exchange records its committed changes: into the journal of the chunk group whose chunk holds the
// exchange's tile, else into the host journal, always with revision 1 and the exchange's block id as scope,
// so that two changes of one kind and id at one exchange in a frame merge into one entry. The recorders
// refuse (false, nothing recorded) missing inputs; callers decide whether a refusal is fatal.
//
// Threads: the journal follows the exchange, not the thread; a group thread recording another group's
// exchange writes its own part of that journal (game/simulation/committed_change_journal.h).

#include "game/object/records/exchange.h"
#include "game/object/kind_codes.h"
#include "game/object/records/committed_world_change.h"

struct Task;

// False for a null exchange, a block id of 0, an id of 0 or operation NONE.
bool record_exchange_committed_change(const Exchange* exchange, CommittedWorldObjectKind kind, u64 id,
                                      CommittedWorldOperation operation);
// BIDORDER records EXCHANGE_BID_ORDER, ASKORDER EXCHANGE_ASK_ORDER; false for any other code.
bool record_exchange_order_changed(const Exchange* exchange, ORDER_TYPE code, u64 id, CommittedWorldOperation operation);
// EXCHANGE_TRANSACTION CREATE of the fill.
bool record_exchange_transaction_created(const Exchange* exchange, const Transaction* transaction);
// The deposit and withdraw trees: a TASK_TREE CREATE of revision 1.
bool record_exchange_task_tree_created(const Exchange* exchange, const Task* task);
