/*
 * Tells the stack a fobble works with from the stacks it merely carries. The held tool is looked
 * up by its id and counts only once owner, kind and capability are checked; cargo is searched for
 * slot by slot, skipping that id. Both lookups require the shared-state hold, which the work rate
 * function takes itself.
 */
#include "game/entity/fobble_tools.h"

#include "game/chunk/thread_roles.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/fobble.h"
#include "game/item/item_store.h"
#include "game/item/item_tools.h"

ItemStack* equipped_tool(const Fobble* fobble, TOOL_ACTION action, s32 minimum_power) {
    if (!fobble || fobble->equipped_tool_id == 0) return nullptr;
    require_shared_hold("held tool lookup");
    ItemStack* stack = get_item(fobble->equipped_tool_id);
    if (!stack) return nullptr;
    ItemOwner owner;
    // The id alone is not enough: a stack that now lies elsewhere can still be found by it.
    if (!get_item_owner(stack->id, &owner) || owner.kind != OWNER_KIND::ENTITY || owner.key != fobble->entity.id)
        return nullptr;
    if (!item_is_tool(stack->item_type)) return nullptr;
    if (action != TOOL_ACTION::NONE && !item_tool_capability(stack->item_type, action, minimum_power)) return nullptr;
    return stack;
}

f32 equipped_tool_work_rate_multiplier(const Fobble* fobble, TOOL_ACTION action, s32 minimum_power) {
    if (!fobble || fobble->equipped_tool_id == 0) return 1.0f;
    World_Shared_Hold hold;
    const ItemStack* tool = equipped_tool(fobble, action, minimum_power);
    // The stack is read while the hold lasts; only the number leaves it.
    return tool ? tool_work_rate_multiplier(tool->item_type, action, minimum_power) : 1.0f;
}

ItemStack* fobble_first_cargo(const Fobble* fobble) {
    if (!fobble) return nullptr;
    require_shared_hold("carried stack lookup");
    for (const ItemSlot& slot : fobble->entity.item_slots.slots) {
        ItemStack* stack = slot_get_stack(&slot);
        if (!stack || item_state_has(stack->state, ITEM_STATE::DESTROYED)) continue;
        if (stack->id == fobble->equipped_tool_id) continue;
        return stack;
    }
    return nullptr;
}

bool fobble_has_cargo(const Fobble* fobble) { return fobble_first_cargo(fobble) != nullptr; }
