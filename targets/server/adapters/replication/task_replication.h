#pragma once

// The task messages: UPSERT of a task with its whole subtree, UPDATE of one task, DESTROY of one task.
// Tasks belong to no chunk, so every message goes to every logged-in player (a login's copy of them to the
// newcomer alone). A message is the head
// (replication type, OBJECT_TYPE TASK), the task's TASK_TYPE code, then the task's record by the wire rule
// (UPSERT, UPDATE) or the assigned worker's id and the task's id (DESTROY). Main thread only.

#include "engine/wire/replication_head.h"
#include "engine/wire/wire_rule.h"
#include "game/object/kind_codes.h"
#include "game/task/task_lookup.h"
#include "targets/server/adapters/replication/packet_senders.h"

template <Task_Kind Kind>
Packet build_task_message(REPLICATION_TYPE replication, const Kind& task) {
    Packet packet;
    packet_begin_replication(packet, replication, OBJECT_TYPE::TASK);
    packet_write(packet, task_type_code(type_of<Kind>()));
    packet_write(packet, task);
    return packet;
}

// Children first, in their order and each with its own subtree, then the task itself: a client always
// knows a task's children before the task that lists them. A child id that finds no task is skipped.
// Without a peer every logged-in client is told, as of any change; with one, that peer alone (a login's
// initial state).
template <Task_Kind Kind>
void send_replication_init_task_with_children(const Kind& task, ENetPeer* only_to = nullptr) {
    for (task_id child_id : family_base<Task>(task).children) {
        visit_task_kind(get_task(child_id),
                        [only_to](const auto& child) { send_replication_init_task_with_children(child, only_to); });
    }
    Packet packet = build_task_message(REPLICATION_TYPE::UPSERT, task);
    if (only_to) {
        server_send_packet(only_to, &packet, 0);
    } else {
        packet_broadcast(&packet);
    }
}

// This task alone; its children are not visited.
template <Task_Kind Kind>
void send_replication_update_task(const Kind& task) {
    Packet packet = build_task_message(REPLICATION_TYPE::UPDATE, task);
    packet_broadcast(&packet);
}

// Twenty bytes whatever the kind; the task need not exist any more. A `kind` that is no task kind is
// written as code 0.
void send_replication_destroy_task(entity_id assigned_fobble, const TypeInfo* kind, task_id id);
