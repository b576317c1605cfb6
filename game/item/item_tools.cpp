/*
 * Answers what an item kind can do as a tool by scanning the capability rows of its default
 * object; the work rate rests on the same first-match scan as the capability lookups.
 */
#include "game/item/item_tools.h"

#include "game/object/default_objects.h"

#include <algorithm>

namespace {

// Both scans take their bound from here, so a larger stored count never carries them past
// TOOL_CAPABILITY_ROWS.
int counted_capabilities(const ToolDefinition& tool) { return std::min<int>(tool.capability_count, TOOL_CAPABILITY_ROWS); }

}  // namespace

const ToolCapability* tool_capability(const Item* item, TOOL_ACTION action, s32 minimum_power) {
    if (!item || action == TOOL_ACTION::NONE) return nullptr;
    for (int i = 0; i < counted_capabilities(item->tool); ++i) {
        const ToolCapability& capability = item->tool.capabilities[i];
        // Row order decides, not strength: with powers 1 and 3 for the action, a minimum of 1
        // yields the first, 2 the second.
        if (capability.action == action && capability.power >= minimum_power) return &capability;
    }
    return nullptr;
}

const ToolCapability* item_tool_capability(const TypeInfo* kind, TOOL_ACTION action, s32 minimum_power) {
    return tool_capability(item_cdo(kind), action, minimum_power);
}

bool item_is_tool(const TypeInfo* kind) {
    const Item* item = item_cdo(kind);
    if (!item) return false;
    for (int i = 0; i < counted_capabilities(item->tool); ++i)
        if (item->tool.capabilities[i].action != TOOL_ACTION::NONE) return true;
    return false;
}

f32 tool_work_rate_multiplier(const TypeInfo* kind, TOOL_ACTION action, s32 minimum_power) {
    const ToolCapability* capability = item_tool_capability(kind, action, minimum_power);
    // A stored 0.5 comes back as 1.0, the same as no match, so 1.0 does not tell whether the tool
    // fits.
    return capability ? std::max(1.0f, capability->work_rate_multiplier) : 1.0f;
}
