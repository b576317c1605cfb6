#pragma once

// The reply to the debug game-state query: one fixed-size record sent as a single raw block after the
// DEBUG_GAME_STATE_SNAPSHOT type byte. Its layout is the wire layout (little-endian, no padding), so the
// offsets are pinned below: a member added or resized here would silently shift every field a client reads.
// Array entries at and beyond their count are zero.

#include "definitions/types.h"
#include "engine/wire/packet.h"

#include <bit>
#include <cstddef>

inline constexpr s64 DEBUG_SNAPSHOT_WHEATS = 64;
inline constexpr s64 DEBUG_SNAPSHOT_ITEMS = 64;
inline constexpr s64 DEBUG_SNAPSHOT_FOBBLES = 16;
inline constexpr s64 DEBUG_SNAPSHOT_EXCHANGES = 4;
// The item kind's struct name, at most this many bytes of it, always followed by at least one zero.
inline constexpr s64 DEBUG_ITEM_NAME_BYTES = 32;

struct DebugWheatEntry {
    s64 tile_x = 0;
    s64 tile_y = 0;
    s64 wheatstate = 0;
};

struct DebugItemEntry {
    u64 owner_id = 0;
    s64 count = 0;
    char item_name[DEBUG_ITEM_NAME_BYTES] = {};
};

struct DebugFobbleEntry {
    u64 id = 0;
    s64 state = 0;
};

struct DebugBlockEntry {
    u64 id = 0;
    s64 tile_x = 0;
    s64 tile_y = 0;
};

struct DebugGameStateSnapshot {
    s64 wheat_count = 0;
    DebugWheatEntry wheats[DEBUG_SNAPSHOT_WHEATS] = {};
    s64 item_count = 0;
    DebugItemEntry items[DEBUG_SNAPSHOT_ITEMS] = {};
    s64 fobble_count = 0;
    DebugFobbleEntry fobbles[DEBUG_SNAPSHOT_FOBBLES] = {};
    s64 exchange_count = 0;
    DebugBlockEntry exchanges[DEBUG_SNAPSHOT_EXCHANGES] = {};
};

static_assert(sizeof(DebugWheatEntry) == 24);
static_assert(sizeof(DebugItemEntry) == 48);
static_assert(sizeof(DebugFobbleEntry) == 16);
static_assert(sizeof(DebugBlockEntry) == 24);
static_assert(offsetof(DebugItemEntry, item_name) == 16);
static_assert(offsetof(DebugGameStateSnapshot, wheat_count) == 0);
static_assert(offsetof(DebugGameStateSnapshot, wheats) == 8);
static_assert(offsetof(DebugGameStateSnapshot, item_count) == 1544);
static_assert(offsetof(DebugGameStateSnapshot, items) == 1552);
static_assert(offsetof(DebugGameStateSnapshot, fobble_count) == 4624);
static_assert(offsetof(DebugGameStateSnapshot, fobbles) == 4632);
static_assert(offsetof(DebugGameStateSnapshot, exchange_count) == 4888);
static_assert(offsetof(DebugGameStateSnapshot, exchanges) == 4896);
static_assert(sizeof(DebugGameStateSnapshot) == 4992);
// The raw block is the record's memory: only a little-endian host writes the wire's byte order that way.
static_assert(std::endian::native == std::endian::little);

// The record as one raw block of 4992 bytes.
inline void packet_write(Packet& packet, const DebugGameStateSnapshot& snapshot) {
    pw_bytes(packet, &snapshot, static_cast<s64>(sizeof(snapshot)));
}
