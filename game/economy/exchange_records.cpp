/*
 * Turns changes to the orders, fills and tasks of an exchange into committed change entries. The
 * order and fill recorders pick the object kind and hand over to record_exchange_committed_change,
 * which finds the journal through the exchange's tile. Task trees go another way: their recorder
 * passes on only the task's id and needs the exchange merely to be present.
 */
#include "game/economy/exchange_records.h"

#include "game/chunk/tilemap.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/object/records/task.h"

bool record_exchange_committed_change(const Exchange* exchange, CommittedWorldObjectKind kind, u64 id,
                                      CommittedWorldOperation operation) {
    if (!exchange || exchange->block.id == 0 || id == 0 || operation == CommittedWorldOperation::NONE) return false;
    // The journal is looked up at each call from the tile's present chunk. A missing chunk is no
    // refusal: it becomes a null group, and the journal lookup decides from there.
    Chunk* chunk = get_chunk(exchange->block.pos);
    CommittedChangeJournal* journal = committed_change_journal_of(chunk ? chunk->group : nullptr);
    return record_committed_world_change(journal, {kind, operation, id, 1, exchange->block.id});
}

bool record_exchange_order_changed(const Exchange* exchange, ORDER_TYPE code, u64 id, CommittedWorldOperation operation) {
    switch (code) {
        case ORDER_TYPE::BIDORDER:
            return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_BID_ORDER, id, operation);
        case ORDER_TYPE::ASKORDER:
            return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_ASK_ORDER, id, operation);
        default: return false;
    }
}

bool record_exchange_transaction_created(const Exchange* exchange, const Transaction* transaction) {
    if (!transaction) return false;
    return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_TRANSACTION, transaction->id,
                                            CommittedWorldOperation::CREATE);
}

bool record_exchange_task_tree_created(const Exchange* exchange, const Task* task) {
    if (!exchange || !task) return false;
    return record_task_tree_committed_change(task->id, CommittedWorldOperation::CREATE, 1);
}
