#pragma once

// What a fobble holds: the stack it holds as its tool, and whether it carries anything besides it.
//
// Threads: the fobble's own group thread or the main thread. The stacks may lie in any group's pool, so on
// a group thread the caller holds the shared-state hold (checked) and uses the answered stack only inside it.

#include "game/object/records/item.h"
#include "game/object/records/item_stack.h"

struct Fobble;

// The fobble's held tool when it exists, is not destroyed, lies in this fobble's own slots, is a tool and,
// for an action other than NONE, has a capability for the action at the minimum power; else null.
ItemStack* equipped_tool(const Fobble* fobble, TOOL_ACTION action, s32 minimum_power);

// The work rate the held tool gives for the action at the minimum power (at least 1.0); 1.0 without such a
// tool. Takes the shared-state hold itself, so it is called outside it on a group thread or inside it.
f32 equipped_tool_work_rate_multiplier(const Fobble* fobble, TOOL_ACTION action, s32 minimum_power);

// Whether the fobble carries a live stack other than its held tool (a reserved one counts); false for null.
bool fobble_has_cargo(const Fobble* fobble);

// The first such stack in slot order, or null: what a fobble puts down first when it lets go of a load.
ItemStack* fobble_first_cargo(const Fobble* fobble);
