// The game's installer fills every hook through which a lower floor reaches a higher one, and its reset
// empties them again: a hook a floor added and the installer forgot would otherwise show only where its work
// is lost, in the server or in a test world, which both start through the installer.

#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/game_rules.h"
#include "game/block/resource_blocks.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tilemap_teardown_hooks.h"
#include "game/entity/creature_effects.h"
#include "game/item/item_holders.h"
#include "game/simulation/chunk_group_reset.h"
#include "game/task/task_claims.h"
#include "game/task/task_release.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using enum BEHAVIOUR_NODE_TYPE;

// Every hook the installer owns, by name, with whether it is filled. The leaves' entries and the creature
// effects' rules are listed by kind: a haul node has no rule of its own, and an effect of kind NONE none.
std::vector<std::pair<std::string, bool>> hooks() {
    std::vector<std::pair<std::string, bool>> all = {
        {"tile map teardown", tilemap_teardown_hooks.deinit_block_runtime != nullptr},
        {"creature teardown", creature_teardown_hooks.free_creature_behaviour != nullptr},
        {"stockpile store_slot", item_holder_table.stockpile.store_slot != nullptr},
        {"stockpile recount", item_holder_table.stockpile.recount != nullptr},
        {"stockpile publishable", item_holder_table.stockpile.publishable != nullptr},
        {"stockpile publish", item_holder_table.stockpile.publish != nullptr},
        {"stockpile slots", item_holder_table.stockpile.slots != nullptr},
        {"entity tile", item_holder_table.entity.tile != nullptr},
        {"log announcement", resource_block_hooks.announce_available_item != nullptr},
        {"stockpile haul release", task_claim_hooks.release_stockpile_haul_reservation != nullptr},
        {"withdrawal custody release", task_claim_hooks.release_withdrawal_custody != nullptr},
        {"paused tree release", task_release_hooks.free_fobble_behaviour != nullptr},
    };
    for (std::size_t kind = 0; kind < chunk_group_update_table.entities.size(); ++kind)
        all.emplace_back("entity update " + std::to_string(kind + 1), chunk_group_update_table.entities[kind] != nullptr);
    for (std::size_t kind = static_cast<std::size_t>(WALK); kind < BEHAVIOUR_NODE_TYPE_COUNT; ++kind) {
        if (kind == static_cast<std::size_t>(HAUL)) continue;
        all.emplace_back("leaf " + std::to_string(kind), behaviour_tick_table.by_kind[kind] != nullptr);
    }
    for (std::size_t kind = 1; kind < creature_effect_rules.by_kind.size(); ++kind)
        all.emplace_back("effect " + std::to_string(kind), creature_effect_rules.by_kind[kind] != nullptr);
    return all;
}

TEST(Game_Rules, TheInstallerFillsEveryHookAndItsResetEmptiesThoseWithoutADefault) {
    reset_game_rules();
    for (const auto& [name, filled] : hooks()) {
        // The creature effects' DAMAGE and RELEASE_CRAFT_ORDER are the table's own defaults.
        const bool a_default = name == "effect 2" || name == "effect 4";
        EXPECT_EQ(filled, a_default) << name << " after the reset";
    }

    install_game_rules();
    for (const auto& [name, filled] : hooks()) EXPECT_TRUE(filled) << name << " after the installer";
    // A block kind's empty entry is a kind with nothing to do: the table holds the kinds' own steps.
    EXPECT_TRUE(chunk_group_update_table.blocks == block_update_procedures());

    reset_game_rules();
    EXPECT_EQ(tilemap_teardown_hooks.deinit_block_runtime, nullptr);
    EXPECT_TRUE(chunk_group_update_table.blocks == ChunkGroupUpdateTable{}.blocks) << "the blocks' steps too";
}

}  // namespace
