/*
 * Keeps players' holdings at an exchange as item stacks, split into a free and a reserved part by
 * the RESERVED flag, and moves amounts between the two parts, into them or out of them. Reserve,
 * release and consume share one shape: range checks, the pool's item lock, a check of the summed
 * amount, the stack changes, then the asset record. Beneath them custody_stacks turns index
 * entries into live stacks, first_stack picks the one to work on, and change publishes each edit.
 * The helpers in the unnamed namespace take no lock and rely on their caller holding it.
 */
#include "game/economy/exchange_custody.h"

#include "definitions/logger.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/exchange.h"
#include "game/economy/exchange_records.h"
#include "game/item/item_names.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_claims.h"
#include "game/item/item_committed_change_recorders.h"

#include <algorithm>

namespace {

using enum CommittedWorldOperation;

// The item lock of the exchange's pool: custody slots and stacks follow it.
u32 custody_pool_bit(const Exchange* exchange) {
    chunk_group_id pool = 0;
    // When the owner resolves to no pool the mask stays empty, so a hold built from it names no
    // pool.
    if (!item_pool_id_for_owner(make_exchange_item_owner(exchange->block.id), exchange->block.pos, &pool)) return 0;
    return item_pool_bit(pool);
}

// A DESTROYED stack can still sit in its slot, so both tests exclude it: a stack is free, reserved
// or destroyed, and counts towards at most one of the two sums.
bool is_free(const ItemStack& stack) {
    return !item_state_has(stack.state, ITEM_STATE::DESTROYED) && !item_state_has(stack.state, ITEM_STATE::RESERVED);
}
bool is_reserved(const ItemStack& stack) {
    return !item_state_has(stack.state, ITEM_STATE::DESTROYED) && item_state_has(stack.state, ITEM_STATE::RESERVED);
}

// The player's stacks of the kind in the wanted state, in slot order, found through the custody index.
std::vector<ItemStack*> custody_stacks(Exchange* exchange, player_id player, const TypeInfo* item_type, bool reserved) {
    std::vector<std::pair<s64, ItemStack*>> found;
    auto index = exchange->custody_stacks.find(player);
    if (index == exchange->custody_stacks.end()) return {};
    const std::vector<GroundStackRef>* refs = ground_stacks_of_kind(&index->second, item_type);
    if (!refs) return {};
    for (const GroundStackRef& ref : *refs) {
        // An index entry is not taken at its word: the slot must exist, and the stack in it must
        // still have the entry's id, this owner and this kind. Entries that no longer match are
        // passed over.
        if (ref.slot_index < 0 || static_cast<std::size_t>(ref.slot_index) >= exchange->item_slots.slots.size()) continue;
        ItemStack* stack = slot_get_stack(&exchange->item_slots.slots[static_cast<std::size_t>(ref.slot_index)]);
        if (!stack || stack->id != ref.id || stack->owner_id != player || stack->item_type != item_type) continue;
        if (reserved ? is_reserved(*stack) : is_free(*stack)) found.emplace_back(ref.slot_index, stack);
    }
    // Sorting by slot makes the choice of the first stack independent of the order in which the
    // index lists its entries.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ItemStack*> stacks;
    stacks.reserve(found.size());
    for (const auto& [slot, stack] : found) stacks.push_back(stack);
    return stacks;
}

// Builds the list anew on each call, which the loops below count on: a stack they have just
// destroyed or turned over no longer matches the wanted state, so the next call gives the one
// after it.
ItemStack* first_stack(Exchange* exchange, player_id player, const TypeInfo* item_type, bool reserved) {
    std::vector<ItemStack*> stacks = custody_stacks(exchange, player, item_type, reserved);
    return stacks.empty() ? nullptr : stacks.front();
}

s64 amount_of(Exchange* exchange, player_id player, const TypeInfo* item_type, bool reserved) {
    s64 sum = 0;
    for (const ItemStack* stack : custody_stacks(exchange, player, item_type, reserved)) sum += stack->count;
    return sum;
}

// Null counts as unable to grow, so the result of first_stack can be passed in unchecked. The sum
// itself is thrown away; it only shows whether the new count would leave the s64 range.
bool can_grow(const ItemStack* stack, s64 amount) {
    s64 sum = 0;
    return stack && !__builtin_add_overflow(stack->count, amount, &sum);
}

// Called after the count or state has been edited. The revision goes up first, so the change is
// recorded with the stack already at its new revision.
void change(ItemStack* stack, CommittedWorldOperation operation) {
    bump_item_stack_revision(stack);
    publish_exchange_item_change(stack, operation);
}

// A new custody stack of the player, placed and published; its id, or 0 when the placement was refused.
item_id add_custody_stack(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 count, bool reserved,
                          std::string_view what) {
    ItemStack value = create_item_stack(item_type, count, 0, player);
    if (reserved) value.state = ITEM_STATE::RESERVED;
    // One past the last slot: with 12 slots in the exchange the new stack asks for index 12, and
    // so sorts behind the player's older stacks.
    const s64 slot_index = static_cast<s64>(exchange->item_slots.slots.size());
    const ItemSpawnResult placed =
        attach_item_stack_mutation(&value, make_exchange_item_owner(exchange->block.id), exchange->block.pos, slot_index, true);
    if (!placed.ok) return 0;
    // The stack is already attached at this point, so a failed record cannot be reported as a mere
    // refusal.
    if (!record_item_spawn_committed_change(placed)) fatal_assertion("exchange % stack publication failed stack=%", what, placed.id);
    return placed.id;
}

// Moves `amount` of the player's kind from the stacks in state `from` to those in the other state, by the
// rule in the header. The caller has checked that `from` holds enough.
bool move_between_states(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount, bool from_reserved,
                         std::string_view what) {
    // Example: reserving 70 from free stacks of 50 and 40, with nothing reserved yet. The 50 is
    // taken whole, turns RESERVED and becomes the target; the remaining 20 leave the second stack,
    // which ends at 20 while the target grows to 70. Releasing 30 from a single reserved 100 with
    // no free stack splits instead: a new free stack of 30 is placed and the source drops to 70.
    ItemStack* target = first_stack(exchange, player, item_type, !from_reserved);
    s64 remaining = amount;
    while (remaining >= 1) {
        ItemStack* source = first_stack(exchange, player, item_type, from_reserved);
        if (!source) return false;  // only before any change: the amount was checked
        const s64 take = std::min(remaining, source->count);
        if (target && can_grow(target, take)) {
            // A source taken whole keeps its count and is only flagged, which is enough for the
            // next first_stack call to skip it.
            if (take == source->count) {
                item_state_set(&source->state, ITEM_STATE::DESTROYED);
                change(source, DESTROY);
            } else {
                source->count -= take;
                change(source, UPDATE);
            }
            target->count += take;
            change(target, UPDATE);
        } else if (take == source->count) {
            // The whole stack changes state and becomes where the rest goes.
            if (from_reserved) item_state_clear(&source->state, ITEM_STATE::RESERVED);
            else item_state_set(&source->state, ITEM_STATE::RESERVED);
            change(source, UPDATE);
            // Later rounds merge into this stack as long as its count can take the addition.
            target = source;
        } else {
            // The new stack is placed before the source shrinks, so a refusal leaves everything as it was;
            // with no target yet this is the first step, so nothing has changed before it either.
            const item_id source_id = source->id;
            const item_id added = add_custody_stack(exchange, player, item_type, take, !from_reserved, what);
            if (added == 0) return false;
            // Looked up again: the placement may have moved the pool's arrays.
            source = get_item(source_id);
            source->count -= take;
            change(source, UPDATE);
            target = get_item(added);
        }
        // The branches each move exactly `take`, which was fixed before any count changed, so the
        // rounds add up to `amount`.
        remaining -= take;
    }
    return true;
}

}  // namespace

// Applies the same entry checks as custody_stacks, but over all kinds in the index and with no
// filter on state. It takes no item lock itself, and the pointers are only good until a placement
// moves the pool's arrays, so use them before adding stacks.
std::vector<ItemStack*> player_custody_stacks(Exchange* exchange, player_id player) {
    if (!exchange) return {};
    auto index = exchange->custody_stacks.find(player);
    if (index == exchange->custody_stacks.end()) return {};
    std::vector<std::pair<s64, ItemStack*>> found;
    for (const auto& [kind, refs] : index->second.by_kind) {
        for (const GroundStackRef& ref : refs) {
            if (ref.slot_index < 0 || static_cast<std::size_t>(ref.slot_index) >= exchange->item_slots.slots.size()) continue;
            ItemStack* stack = slot_get_stack(&exchange->item_slots.slots[static_cast<std::size_t>(ref.slot_index)]);
            if (!stack || stack->id != ref.id || stack->owner_id != player) continue;
            found.emplace_back(ref.slot_index, stack);
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ItemStack*> stacks;
    stacks.reserve(found.size());
    for (const auto& [slot, stack] : found) stacks.push_back(stack);
    return stacks;
}

void publish_exchange_item_change(ItemStack* stack, CommittedWorldOperation operation) {
    if (!stack) fatal_assertion("exchange item publication requires a live stack");
    if (!record_item_committed_change(stack, operation))
        fatal_assertion("exchange item publication failed stack=% operation=%", stack->id, operation);
}

bool record_exchange_assets_changed(Exchange* exchange, player_id player) {
    if (!exchange || player == 0) return false;
    return record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_ASSETS, player, UPDATE);
}

// The hold ends with the return, so the sum may be out of date by the time the caller acts on it.
// Reserve, release and consume therefore sum again under their own hold.
s64 exchange_asset_amount(Exchange* exchange, player_id player, const TypeInfo* item_type, bool reserved) {
    if (!exchange) return 0;
    Item_Pools_Hold hold(custody_pool_bit(exchange));
    return amount_of(exchange, player, item_type, reserved);
}

bool reserve_exchange_asset(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount) {
    if (!exchange || amount < 1) return false;
    // One hold covers both the check and the move. Inside it the unlocked amount_of is used, since
    // exchange_asset_amount would take the lock a second time.
    Item_Pools_Hold hold(custody_pool_bit(exchange));
    if (amount_of(exchange, player, item_type, false) < amount) return false;
    if (!move_between_states(exchange, player, item_type, amount, false, "reserved")) return false;
    record_exchange_assets_changed(exchange, player);
    return true;
}

bool release_exchange_asset(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount) {
    // Unlike in reserve, 0 passes: the sum is not below it and the move loop runs no round, so
    // only the asset record is made.
    if (!exchange || amount < 0) return false;
    Item_Pools_Hold hold(custody_pool_bit(exchange));
    if (amount_of(exchange, player, item_type, true) < amount) return false;
    if (!move_between_states(exchange, player, item_type, amount, true, "released")) return false;
    record_exchange_assets_changed(exchange, player);
    return true;
}

bool consume_reserved_exchange_asset(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount) {
    if (!exchange || amount < 0) return false;
    Item_Pools_Hold hold(custody_pool_bit(exchange));
    if (amount_of(exchange, player, item_type, true) < amount) return false;
    s64 remaining = amount;
    while (remaining > 0) {
        // Example: consuming 70 from reserved stacks of 50 and 40 destroys the first, leaving 20
        // to take, and then cuts the second to 20.
        ItemStack* stack = first_stack(exchange, player, item_type, true);
        if (!stack) return false;
        // Strictly less: a stack that matches the remainder exactly goes to the other branch and
        // is DESTROYED, rather than staying live with a count of 0.
        if (remaining < stack->count) {
            stack->count -= remaining;
            change(stack, UPDATE);
            remaining = 0;
        } else {
            item_state_set(&stack->state, ITEM_STATE::DESTROYED);
            change(stack, DESTROY);
            remaining -= stack->count;
        }
    }
    record_exchange_assets_changed(exchange, player);
    return true;
}

bool credit_exchange_asset_noting(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount,
                                  ExchangeCredit* done) {
    if (!exchange || amount < 0) return false;
    if (amount == 0) return true;
    Item_Pools_Hold hold(custody_pool_bit(exchange));
    ItemStack* target = first_stack(exchange, player, item_type, false);
    ExchangeCredit credit;
    // Joining needs no placement and so cannot be refused. A new stack is made when the player has
    // no free one, or when the first one's count would overflow.
    if (target && can_grow(target, amount)) {
        target->count += amount;
        change(target, UPDATE);
        credit.stack_id = target->id;
    } else {
        credit.stack_id = add_custody_stack(exchange, player, item_type, amount, false, "credited");
        if (credit.stack_id == 0) return false;
        credit.created = true;
    }
    record_exchange_assets_changed(exchange, player);
    // Written only after a successful credit above 0. For 0 the caller's value stays untouched,
    // and one still at its default has stack id 0, which take_back_exchange_credit ignores.
    if (done) *done = credit;
    return true;
}

bool credit_exchange_asset(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount) {
    return credit_exchange_asset_noting(exchange, player, item_type, amount, nullptr);
}

void take_back_exchange_credit(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount,
                               const ExchangeCredit& done) {
    if (!exchange || done.stack_id == 0) return;
    Item_Pools_Hold hold(custody_pool_bit(exchange));
    ItemStack* stack = get_item(done.stack_id);
    // All conditions are tested before the stack is touched: it must still exist, with the same
    // kind and owner and at least `amount` in it.
    if (!stack || stack->item_type != item_type || stack->owner_id != player || stack->count < amount)
        fatal_assertion("exchange credit take-back lost stack=% player=% amount=%", done.stack_id, player, amount);
    // A joined stack gives back only the credit: 50 that grew to 70 by a credit of 20 returns to
    // 50. A stack made by the credit goes altogether.
    if (done.created) {
        item_state_set(&stack->state, ITEM_STATE::DESTROYED);
        change(stack, DESTROY);
    } else {
        stack->count -= amount;
        change(stack, UPDATE);
    }
    record_exchange_assets_changed(exchange, player);
}

bool exchange_credit_joins_a_stack(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount) {
    if (!exchange) return false;
    if (amount == 0) return true;
    Item_Pools_Hold hold(custody_pool_bit(exchange));
    // The same test as the credit itself uses, so the answer holds only while the player's free
    // stacks stay as they are; the lock is dropped on return.
    return can_grow(first_stack(exchange, player, item_type, false), amount);
}

void release_withdrawal_task_custody(const ExchangeWithdrawTask& withdrawal) {
    // Releasing a consumed reservation again would free custody that another order of the owner reserved.
    if (withdrawal.amount <= 0) return;
    // Covers the lookup as well as the release. The release takes the pool's item lock inside it,
    // so the order is shared hold first, item lock second.
    World_Shared_Hold hold;
    Exchange* exchange = get_kind_globally<Exchange>(withdrawal.exchangeid);
    if (!exchange) return;
    release_exchange_asset(exchange, withdrawal.task.owner_id, item_type_from_name(withdrawal.item_type_name),
                           withdrawal.amount);
}

void install_withdrawal_custody_claim() { task_claim_hooks.release_withdrawal_custody = release_withdrawal_task_custody; }
