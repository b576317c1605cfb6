#pragma once

// The item tests' world with players at its exchange (in group B): A (the item world's owner), B and C, and
// helpers that give them custody, read it back and show the exchange's journal entries as short lines.

#include "game/economy/exchange_custody.h"
#include "game/economy/exchange_ids.h"
#include "game/economy/exchange_market.h"
#include "game/economy/exchange_orders.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"
#include "tests/game/item_test_world.h"

#include <string>

struct Exchange_Test_World : Item_Test_World {
    static constexpr player_id A = OWNER;
    static constexpr player_id B = 4;
    static constexpr player_id C = 5;

    void SetUp() override {
        Item_Test_World::SetUp();
        for (player_id id : {A, B, C}) {
            Player player{};
            player.id = id;
            player.username = sprint("player%", id);
            authoritative_players[id] = player;
        }
        reset_exchange_ids();
    }

    void TearDown() override {
        authoritative_players.clear();
        reset_exchange_ids();
        Item_Test_World::TearDown();
    }

    static Exchange* market() { return get_kind_globally_raw<Exchange>(EXCHANGE); }
    static CommittedChangeJournal* journal() { return &find_active_chunk_group(2)->committed_changes; }
    static void clear_journal() { reset_committed_change_journal(journal()); }

    // A new custody stack of the player.
    static item_id give(player_id player, const TypeInfo* kind, s64 count, bool reserved = false) {
        const item_id id = put(exchange(), EXCHANGE_TILE, count, kind, player);
        if (reserved) item_state_set(&get_item(id)->state, ITEM_STATE::RESERVED);
        return id;
    }
    static s64 free_of(player_id player, const TypeInfo* kind) { return exchange_asset_amount(market(), player, kind, false); }
    static s64 reserved_of(player_id player, const TypeInfo* kind) {
        return exchange_asset_amount(market(), player, kind, true);
    }

    // The player's live custody stacks of the kind as "count" or "count R" (reserved), in slot order.
    static std::vector<std::string> stacks_of(player_id player, const TypeInfo* kind) {
        std::vector<std::string> lines;
        for (const ItemSlot& slot : market()->item_slots.slots) {
            const ItemStack* stack = slot_get_stack(&slot);
            if (!stack || stack->owner_id != player || stack->item_type != kind) continue;
            if (item_state_has(stack->state, ITEM_STATE::DESTROYED)) continue;
            lines.push_back(sprint("%%", stack->count, item_state_has(stack->state, ITEM_STATE::RESERVED) ? " R" : ""));
        }
        return lines;
    }

    // The exchange's journal, an entry a line: "ITEM <op> <player> <kind>", "ASSETS <player>", "TX <id>",
    // "BID <op> <id>", "ASK <op> <id>".
    static std::vector<std::string> journal_lines() {
        settle_committed_change_journal(journal());
        std::vector<std::string> lines;
        for (const CommittedWorldChange& change : journal()->changes) {
            switch (change.kind) {
                case CommittedWorldObjectKind::ITEM: {
                    const ItemStack* stack = get_item_raw(change.id);
                    lines.push_back(stack ? sprint("ITEM % % %", change.operation, stack->owner_id,
                                                   type_display_name(stack->item_type))
                                          : sprint("ITEM % gone", change.operation));
                    break;
                }
                case CommittedWorldObjectKind::EXCHANGE_ASSETS: lines.push_back(sprint("ASSETS %", change.id)); break;
                case CommittedWorldObjectKind::EXCHANGE_TRANSACTION: lines.push_back(sprint("TX %", change.id)); break;
                case CommittedWorldObjectKind::EXCHANGE_BID_ORDER:
                    lines.push_back(sprint("BID % %", change.operation, change.id));
                    break;
                case CommittedWorldObjectKind::EXCHANGE_ASK_ORDER:
                    lines.push_back(sprint("ASK % %", change.operation, change.id));
                    break;
                default: lines.push_back(sprint("% % %", change.kind, change.operation, change.id)); break;
            }
        }
        return lines;
    }
};
