#pragma once

// Production events: what a block or creature produced or consumed in one act (a harvest, a craft), kept
// by the chunk group in which it happened until the main thread takes it into the economy.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"
#include "game/object/type_info.h"

#include <deque>

using economic_event_id = u64;

enum class ECONOMIC_PRODUCTION_KIND : u8 { HARVEST = 0, GATHER = 1, MINING = 2, HUNTING = 3, CRAFTING = 4 };
enum class ECONOMIC_FLOW_DIRECTION : u8 { INPUT = 0, OUTPUT = 1 };

inline constexpr s32 ECONOMIC_PRODUCTION_LINE_LIMIT = 32;

struct EconomicProductionLine {
    const TypeInfo* item_type = nullptr;
    s64 quantity = 0;
    ECONOMIC_FLOW_DIRECTION direction = ECONOMIC_FLOW_DIRECTION::INPUT;
};

struct EconomicProductionEvent {
    economic_event_id id = 0;
    player_id producer_id = 0;
    f64 game_created = -1.0;  // negative: the recorder stamps the world time
    world_tile location{};
    ECONOMIC_PRODUCTION_KIND kind = ECONOMIC_PRODUCTION_KIND::HARVEST;
    u64 source_id = 0;  // the producing block's or creature's id
    s32 line_count = 0;
    EconomicProductionLine lines[ECONOMIC_PRODUCTION_LINE_LIMIT]{};
};

// A group's events wait in the order they were recorded; the main thread takes them out one by one in the
// order their changes were merged, mostly from the front, which a deque does without moving the others.
using EconomicEventList = std::deque<EconomicProductionEvent>;

// The group's share of the event ids. Eight groups recording at once would all write the one shared counter
// for every event, and each write takes the counter's cache line from the others; so a group reserves ids
// from the counter a block at a time and hands them out one by one on its own thread. Ids stay unique, and
// rise within a group. `epoch` is the economy's id epoch at the reservation: a block of an older epoch (a
// reset, or a remembered id the counter had not reached) is dropped unused.
struct EconomicEventIdBlock {
    u64 next = 0;
    u64 end = 0;
    u64 epoch = 0;
};

struct EconomicEventStorage {
    EconomicEventList events;
    EconomicEventIdBlock ids;
};
