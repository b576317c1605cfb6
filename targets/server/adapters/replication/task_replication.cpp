/*
 * Builds a task's removal from its kind and two ids alone, without looking the task up, and
 * broadcasts it.
 */
#include "targets/server/adapters/replication/task_replication.h"

void send_replication_destroy_task(entity_id assigned_fobble, const TypeInfo* kind, task_id id) {
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::TASK);
    packet_write(packet, task_type_code(kind));
    packet_write(packet, assigned_fobble);
    packet_write(packet, id);
    packet_broadcast(&packet);
}
