/*
 * Builds the two timetable requests a client sends and turns received packets back into plain
 * structs for a test to compare. Each reader lets read_rpc_event or read_replication unwrap the
 * packet, refuses another event or object, then takes the fields one by one in wire order. Failure
 * is checked once after a run of reads, so a struct is handed out only when no read failed and no
 * byte is left.
 */
#include "tests/support/timetable_messages.h"

namespace {

constexpr std::uint8_t REPLICATION_UPSERT = 1;
constexpr std::uint8_t REPLICATION_UPDATE = 2;
constexpr std::uint8_t OBJECT_TASK = 9;
constexpr std::uint8_t SLEEP_TASK = 16;

// Takes 25 bytes, where slots[h] is the activity of hour h. It does not check for failure itself,
// so the caller must ask in.failed() before using the result.
Wire_Timetable read_timetable(Wire_Reader& in) {
    Wire_Timetable timetable;
    timetable.schema_version = in.u8();
    for (std::uint8_t& slot : timetable.slots) slot = in.u8();
    return timetable;
}

}  // namespace

Wire_Timetable wire_timetable_of(std::uint8_t activity) {
    Wire_Timetable timetable;
    timetable.slots.fill(activity);
    return timetable;
}

Wire_Timetable wire_default_timetable() {
    using namespace timetable_wire;
    // WORK fills the day first and the loops overwrite 8 SLEEP, 2 EAT and 3 FREE_TIME hours, which
    // leaves 11 of WORK.
    Wire_Timetable day = wire_timetable_of(WORK);
    for (int h : {0, 1, 2, 3, 4, 5, 22, 23}) day.slots[h] = SLEEP;
    for (int h : {12, 18}) day.slots[h] = EAT;
    for (int h : {19, 20, 21}) day.slots[h] = FREE_TIME;
    return day;
}

namespace client_packet {

Bytes get_player_timetable() { return rpc(timetable_wire::GET_PLAYER_TIMETABLE, {}); }

// Writes the same order that read_timetable reads. Neither the version nor the activities are
// checked, so a test can also send a timetable the server should refuse.
Bytes set_player_timetable(const Wire_Timetable& timetable) {
    Wire_Writer w;
    w.u8(timetable.schema_version);
    for (std::uint8_t slot : timetable.slots) w.u8(slot);
    return rpc(timetable_wire::SET_PLAYER_TIMETABLE, w.bytes());
}

}  // namespace client_packet

std::optional<Wire_Timetable_Snapshot> read_timetable_snapshot(const Received_Packet& packet) {
    std::optional<Rpc_Event> event = read_rpc_event(packet);
    if (!event || event->id != timetable_wire::SNAPSHOT_EVENT) return std::nullopt;
    Wire_Reader in(event->arguments);
    Wire_Timetable_Snapshot snapshot;
    snapshot.timetable = read_timetable(in);
    snapshot.game_day = in.s64();
    snapshot.hour = in.s32();
    snapshot.activity = in.u8();
    snapshot.revision = in.u64();
    // A whole snapshot is 46 bytes: 25 of timetable, then 8, 4, 1 and 8.
    if (in.failed() || !in.at_end()) return std::nullopt;
    return snapshot;
}

std::optional<Wire_Timetable_Update> read_timetable_update(const Received_Packet& packet) {
    std::optional<Rpc_Event> event = read_rpc_event(packet);
    if (!event || event->id != timetable_wire::UPDATE_RESULT_EVENT) return std::nullopt;
    Wire_Reader in(event->arguments);
    Wire_Timetable_Update update;
    update.result = in.u8();
    update.revision = in.u64();
    if (in.failed() || !in.at_end()) return std::nullopt;
    return update;
}

std::optional<Wire_Sleep_Task> read_sleep_task_message(const Received_Packet& packet) {
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message || message->object_type != OBJECT_TASK) return std::nullopt;
    if (message->replication_type != REPLICATION_UPSERT && message->replication_type != REPLICATION_UPDATE)
        return std::nullopt;
    Wire_Reader in(message->body);
    const std::uint8_t kind = in.u8();
    const std::uint8_t object = in.u8();
    const std::uint8_t record_kind = in.u8();
    // The kind stands twice, before the object code and again after it, and both must say sleep
    // task before the fields below can be read with this layout.
    if (in.failed() || kind != SLEEP_TASK || object != OBJECT_TASK || record_kind != SLEEP_TASK) return std::nullopt;
    Wire_Sleep_Task task;
    task.id = in.u64();
    task.owner = in.u64();
    in.u64();  // parent
    task.assigned_fobble = in.u64();
    task.state = in.u8();
    if (in.s64() != 0) return std::nullopt;  // a sleep task has no children
    task.x = in.s64();
    task.y = in.s64();
    task.bed = in.u64();
    task.target_fobble = in.u64();
    if (in.failed() || !in.at_end()) return std::nullopt;
    return task;
}

