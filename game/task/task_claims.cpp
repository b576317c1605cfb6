/*
 * Gives back what a task has claimed (stacks, tools, beds, tiles, custody) when it is cancelled,
 * requeued or finished. Each of these has an entry point that picks the work by task kind:
 * cancelling releases the kind's claims, requeueing a haul keeps its stack reserved, and finishing
 * covers the tool, build site hauls and beds. They share one release for stacks, which drops a
 * carried stack into the world and only clears the flag of one that is not carried. Withdrawal
 * custody and stockpile tiles are released through hooks, which must be installed before such a
 * task is cancelled.
 */
#include "game/task/task_claims.h"

#include "definitions/logger.h"
#include "game/block/bed_sleep_claim.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/item/item_store.h"
#include "game/item/item_transfer.h"
#include "game/object/records/task_kinds.h"
#include "game/player/authoritative_players.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/task/task_header.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"

namespace {

// A haul's stack goes back, and the haul starts over without one.
template <class Haul>
void release_haul_item(Haul& haul) {
    // Has to run before `itemid` is zeroed, since the id is the haul's only link to its stack.
    task_release_carried_or_reserved_item(haul.itemid, haul.task.location);
    if constexpr (requires { haul.has_found_item; }) haul.has_found_item = false;
    haul.itemid = 0;
    haul.haul_state = HAUL_STATE::START;
}

void release_sleep_claim(SleepTask& sleep) {
    release_bed_sleep_claim(sleep.bedid, sleep.target_fobble_id);
    sleep.bedid = 0;
}

void release_withdrawal(const ExchangeWithdrawTask& withdrawal) {
    // Stopping here is preferred to dropping the task and leaving its custody reserved with
    // nothing left to release it.
    if (!task_claim_hooks.release_withdrawal_custody)
        fatal_assertion("withdrawal task % cancelled with no release of its custody installed", withdrawal.task.id);
    task_claim_hooks.release_withdrawal_custody(withdrawal);
}

void release_stockpile_haul_reservation(StockpileHaulTask* haul) {
    if (!task_claim_hooks.release_stockpile_haul_reservation)
        fatal_assertion("stockpile haul % cancelled with no release of its tile installed", haul->task.id);
    task_claim_hooks.release_stockpile_haul_reservation(haul);
}

}  // namespace

TaskClaimHooks task_claim_hooks;

void publish_item_state_update(ItemStack* stack) {
    if (!stack) return;
    // Group threads must already be inside the hold; other threads may call without it.
    if (on_group_thread()) require_shared_hold("item state publication");
    bump_item_stack_revision(stack);
    if (!record_item_committed_change(stack, CommittedWorldOperation::UPDATE))
        fatal_assertion("item state publication failed stack=%", stack->id);
}

void task_release_tool_claim(Task* task) {
    if (!task) return;
    if (task->claimed_tool_id != 0) {
        World_Shared_Hold hold;
        ItemStack* tool = get_item(task->claimed_tool_id);
        if (tool && item_state_has(tool->state, ITEM_STATE::RESERVED)) {
            item_state_clear(&tool->state, ITEM_STATE::RESERVED);
            publish_item_state_update(tool);
        }
    }
    // Cleared even when the tool is gone or no longer RESERVED, so a second call finds nothing to
    // do.
    task->claimed_tool_id = 0;
}

void task_release_carried_or_reserved_item(item_id id, world_tile tile) {
    // Callers such as `task_requeue_payload` are already inside a hold when they get here, so
    // holds must be able to nest.
    World_Shared_Hold hold;
    ItemStack* stack = get_item(id);
    if (!stack) return;
    ItemOwner owner;
    if (get_item_owner(id, &owner) && owner.kind == OWNER_KIND::ENTITY) {
        if (on_group_thread()) {
            chunk_group_id carrier_group = 0;
            // Dropping the stack takes it from its carrier, so a group thread may do it only for a
            // carrier of its own group. A carrier found in no group passes this test.
            if (find_entity_chunk_group_id(owner.key, &carrier_group) && carrier_group != current_group_thread())
                fatal_assertion("carried stack release stack=% carrier=% of group % on the thread of group %", id,
                                owner.key, carrier_group, current_group_thread());
        }
        // `tile` matters only on this path; a stack that is reserved but not carried stays where
        // it is.
        drop_entity_item_to_world(id, tile);
        return;
    }
    // Without the flag there is nothing to give back, and leaving early avoids a needless revision
    // and publication.
    if (!item_state_has(stack->state, ITEM_STATE::RESERVED)) return;
    item_state_clear(&stack->state, ITEM_STATE::RESERVED);
    publish_item_state_update(stack);
}

bool task_active_task_names_stack(player_id owner, item_id id) {
    if (on_group_thread()) require_shared_hold("a stack's naming task");
    if (id == 0) return false;
    Player* player = get_player(owner);
    if (!player || !player->task_manager || !player->task_manager->tasks) return false;
    TaskStorage* tasks = player->task_manager->tasks;
    // Only `itemid` is compared, so a stack held just as a task's `claimed_tool_id` does not count
    // as named.
    auto names = [&](const auto& task) { return task.itemid == id && task_is_active(&task.task); };
    return bucket_array_find(&kind_array<StockpileHaulTask>(tasks), names).record ||
           bucket_array_find(&kind_array<BuildsiteHaulTask>(tasks), names).record ||
           bucket_array_find(&kind_array<CraftHaulTask>(tasks), names).record ||
           bucket_array_find(&kind_array<ExchangeDepositTask>(tasks), names).record ||
           bucket_array_find(&kind_array<EatTask>(tasks), names).record;
}

void task_reserve_named_stack(item_id id) {
    World_Shared_Hold hold;
    ItemStack* stack = get_item(id);
    // A stack already RESERVED is left alone, so repeated calls publish one change.
    if (!stack || item_state_has(stack->state, ITEM_STATE::RESERVED)) return;
    item_state_set(&stack->state, ITEM_STATE::RESERVED);
    publish_item_state_update(stack);
}

void task_mark_delivered_item(Task* task) {
    if (!task) return;
    bool hauls = false;
    visit_task_kind(task, [&]<class Kind>(Kind& kind) {
        // The stack is forgotten, not released: neither its flag nor its owner is touched, so a
        // later cancellation cannot drop or unreserve what was delivered. A build site haul is not
        // accepted and ends in the fatal check below; its stack is released in
        // `task_finalize_success_payload`.
        if constexpr (std::is_same_v<Kind, StockpileHaulTask> || std::is_same_v<Kind, CraftHaulTask> ||
                      std::is_same_v<Kind, ExchangeDepositTask>) {
            if constexpr (requires { kind.has_found_item; }) kind.has_found_item = false;
            kind.itemid = 0;
            kind.haul_state = HAUL_STATE::START;
            hauls = true;
        }
    });
    if (!hauls)
        fatal_assertion("task % type % cannot commit a delivered item", task->id, type_display_name(task->task_type));
}

void task_cancel_payload(Task* task) {
    if (!task) return;
    task_release_tool_claim(task);
    visit_task_kind(task, [&]<class Kind>(Kind& kind) {
        if constexpr (std::is_same_v<Kind, StockpileHaulTask> || std::is_same_v<Kind, BuildsiteHaulTask> ||
                      std::is_same_v<Kind, CraftHaulTask> || std::is_same_v<Kind, ExchangeDepositTask>) {
            // An undelivered stockpile haul would otherwise leave its tile reserved for ever; this must run
            // while the task still names its stack, which the release below forgets.
            if constexpr (std::is_same_v<Kind, StockpileHaulTask>) release_stockpile_haul_reservation(&kind);
            release_haul_item(kind);
        } else if constexpr (std::is_same_v<Kind, ExchangeWithdrawTask>) {
            release_withdrawal(kind);
        } else if constexpr (std::is_same_v<Kind, EatTask>) {
            task_release_carried_or_reserved_item(kind.itemid, kind.task.location);
            kind.itemid = 0;
        } else if constexpr (std::is_same_v<Kind, SleepTask>) {
            release_sleep_claim(kind);
        }
    });
}

void task_requeue_payload(Task* task) {
    if (!task) return;
    bool haul = false;
    visit_task_kind(task, [&]<class Kind>(Kind& kind) {
        if constexpr (std::is_same_v<Kind, StockpileHaulTask> || std::is_same_v<Kind, BuildsiteHaulTask> ||
                      std::is_same_v<Kind, CraftHaulTask> || std::is_same_v<Kind, ExchangeDepositTask>) {
            haul = true;
            // Hauls release their tool here because they skip `task_cancel_payload` at the end,
            // which does it for the other kinds.
            task_release_tool_claim(task);
            kind.haul_state = HAUL_STATE::START;
            World_Shared_Hold hold;
            ItemStack* stack = get_item(kind.itemid);
            if (!stack) {
                // Nothing left to carry: a seek finds a new stack for the kinds that search one.
                if constexpr (requires { kind.has_found_item; }) kind.has_found_item = false;
                kind.itemid = 0;
                // Leaves the visitor only. `haul` is already true, so the full cancellation at the
                // end is still skipped.
                return;
            }
            ItemOwner owner;
            if (get_item_owner(kind.itemid, &owner) && owner.kind == OWNER_KIND::ENTITY) {
                task_release_carried_or_reserved_item(kind.itemid, kind.task.location);
                // The pointer from before the drop is not used again; the id is resolved anew and
                // may yield nothing.
                stack = get_item(kind.itemid);
                if (!stack) return;
            }
            // The waiting haul keeps its claim, so a stack that was carried and put down is marked
            // again if it lacks the flag. One that was reserved and never picked up still has it,
            // and nothing is published.
            if (!item_state_has(stack->state, ITEM_STATE::RESERVED)) {
                item_state_set(&stack->state, ITEM_STATE::RESERVED);
                publish_item_state_update(stack);
            }
        }
    });
    // The other kinds have no stack to keep for a retry, so they give up their claims: a meal's
    // `itemid` and a sleep's `bedid` go back to 0.
    if (!haul) task_cancel_payload(task);
}

void task_finalize_success_payload(Task* task) {
    if (!task) return;
    task_release_tool_claim(task);
    visit_task_kind(task, [&]<class Kind>(Kind& kind) {
        // Of the four kinds of haul only this one releases its stack on success; the other three
        // forget theirs in `task_mark_delivered_item`.
        if constexpr (std::is_same_v<Kind, BuildsiteHaulTask>) {
            release_haul_item(kind);
        } else if constexpr (std::is_same_v<Kind, SleepTask>) {
            // The claim on the bed lasts no longer than the sleep, so success gives it up just as
            // a cancellation does.
            release_sleep_claim(kind);
        }
    });
}
