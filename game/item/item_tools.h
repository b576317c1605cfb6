#pragma once

// What an item kind can do as a tool, read from its default object (so a kind's data file can change it).
// The default objects are fixed after start-up, so these need no hold.

#include "game/object/records/item.h"

// The first of the kind's counted capabilities (at most four) for the action with at least the power; null
// for a null item, the action NONE, or none that matches.
const ToolCapability* tool_capability(const Item* item, TOOL_ACTION action, s32 minimum_power);

// The same on the kind's default object; null for a kind without one.
const ToolCapability* item_tool_capability(const TypeInfo* kind, TOOL_ACTION action, s32 minimum_power);

// Whether any counted capability of the kind's default object has an action.
bool item_is_tool(const TypeInfo* kind);

// The capability's multiplier, never below 1.0; 1.0 without a capability.
f32 tool_work_rate_multiplier(const TypeInfo* kind, TOOL_ACTION action, s32 minimum_power);
