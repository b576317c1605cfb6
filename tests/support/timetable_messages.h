#pragma once

// What a client sends and learns of its timetable: the 25 bytes of a timetable (schema version, then one
// activity byte per hour), the GET_PLAYER_TIMETABLE and SET_PLAYER_TIMETABLE requests, the
// PLAYER_TIMETABLE_SNAPSHOT and PLAYER_TIMETABLE_UPDATE_RESULT events, and the sleep tasks the timetable gives
// fobbles (UPSERT and UPDATE TASK of a SleepTask, DESTROY TASK of any task). Made from the wire layouts alone,
// like the rest of the test client.

#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <array>
#include <cstdint>
#include <optional>

namespace timetable_wire {
constexpr std::uint16_t GET_PLAYER_TIMETABLE = 17;
constexpr std::uint16_t SET_PLAYER_TIMETABLE = 27;
constexpr std::uint16_t SNAPSHOT_EVENT = 12;
constexpr std::uint16_t UPDATE_RESULT_EVENT = 13;

// Activities.
constexpr std::uint8_t SLEEP = 1;
constexpr std::uint8_t FREE_TIME = 2;
constexpr std::uint8_t EAT = 3;
constexpr std::uint8_t WORK = 4;

// Update results.
constexpr std::uint8_t OK = 1;
constexpr std::uint8_t INVALID_TIMETABLE = 2;
constexpr std::uint8_t MISSING_PLAYER = 3;
constexpr std::uint8_t PERSISTENCE_FAILED = 4;
}  // namespace timetable_wire

struct Wire_Timetable {
    std::uint8_t schema_version = 1;
    std::array<std::uint8_t, 24> slots{};
    bool operator==(const Wire_Timetable&) const = default;
};

struct Wire_Timetable_Snapshot {
    Wire_Timetable timetable;
    std::int64_t game_day = 0;
    std::int32_t hour = 0;
    std::uint8_t activity = 0;
    std::uint64_t revision = 0;
    bool operator==(const Wire_Timetable_Snapshot&) const = default;
};

struct Wire_Timetable_Update {
    std::uint8_t result = 0;
    std::uint64_t revision = 0;
    bool operator==(const Wire_Timetable_Update&) const = default;
};

// Every slot the activity, schema version 1.
Wire_Timetable wire_timetable_of(std::uint8_t activity);
// The day a new player gets: 0–5 SLEEP, 6–11 WORK, 12 EAT, 13–17 WORK, 18 EAT, 19–21 FREE_TIME, 22–23 SLEEP.
Wire_Timetable wire_default_timetable();

namespace client_packet {
Bytes get_player_timetable();
Bytes set_player_timetable(const Wire_Timetable& timetable);
}  // namespace client_packet

struct Wire_Sleep_Task {
    std::uint64_t id = 0;
    std::uint64_t owner = 0;
    std::uint64_t assigned_fobble = 0;
    std::uint8_t state = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint64_t bed = 0;
    std::uint64_t target_fobble = 0;
};

// The event read whole; nothing for any other packet or a malformed one (cut short or bytes over).
std::optional<Wire_Timetable_Snapshot> read_timetable_snapshot(const Received_Packet& packet);
std::optional<Wire_Timetable_Update> read_timetable_update(const Received_Packet& packet);
// An UPSERT or UPDATE TASK message of a SleepTask without children, read whole; nothing otherwise.
std::optional<Wire_Sleep_Task> read_sleep_task_message(const Received_Packet& packet);
