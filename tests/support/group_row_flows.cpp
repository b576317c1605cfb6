/*
 * Builds a world in which every chunk has a chunk group to itself, tears it down again, and checks
 * which group's journal each change was written to. SetUp, TearDown and the flow's own install
 * share global update tables, so each test empties them before filling them and again at its end.
 * A flow places stacks with put, runs frames, then calls check_and_clear_group_journals, which
 * compares each record with the present holder of its object.
 */
#include "tests/support/group_row_flows.h"

#include "definitions/format.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/chunk/chunk_group_update.h"
#include "game/behaviour/fobble_update.h"
#include "game/chunk/block_lookups.h"
#include "game/object/default_objects.h"
#include "game/simulation/authoritative_host.h"
#include "game/chunk/committed_change_journal.h"
#include "game/item/item_spawn.h"
#include "game/stockpile/stockpile_table.h"
#include "game/stockpile/stockpile_world.h"
#include "game/task/task_manager.h"

void Group_Row_Flows::SetUp() {
    register_default_objects();
    world.start();
    // Both tables are emptied before install_fobble_update and install fill them; the other way
    // round, the reset would wipe what they registered.
    chunk_group_update_table = {};
    reset_behaviour_tick_table();
    install_fobble_update(&chunk_group_update_table);
    install();
    world.clock.rate = 0.0;
    for (player_id id : {ADA, BOB}) ASSERT_NE(Test_World::add_player_with_task_manager(id), nullptr);
    for (std::size_t g = 0; g < GROUPS; ++g) {
        // Chunk g lies at chunk x = g, which is what tile() counts on: tile(2, 5, 3) is {69, 3},
        // in chunks[2].
        chunks[g] = Test_World::grass_chunk_in_its_own_group(chunk_key(static_cast<s64>(g), 0));
        ASSERT_NE(chunks[g], nullptr);
    }
}

void Group_Row_Flows::TearDown() {
    world.stop();
    chunk_group_update_table = {};
    reset_behaviour_tick_table();
    deinit_authoritative_stockpiles();
    deinit_authoritative_players();
    reset_authoritative_host();
}

item_id Group_Row_Flows::put(ItemOwner holder, world_tile at, s64 count, const TypeInfo* kind, player_id owner,
                             bool reserved) {
    ItemStack stack = create_item_stack(kind, count, 0, owner);
    if (reserved) item_state_set(&stack.state, ITEM_STATE::RESERVED);
    chunk_group_id pool = 0;
    EXPECT_TRUE(item_pool_id_for_owner(holder, at, &pool));
    ItemSlot slot;
    slot.owner = holder;
    slot.pos = at;
    EXPECT_TRUE(item_pool_add(pool, stack, slot));
    return stack.id;
}

s64 Group_Row_Flows::check_and_clear_group_journals() {
    s64 misplaced = 0;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for (const CommittedWorldChange& change : group->committed_changes.changes) {
            // Starts as the journal's own group, so a stack that no longer has a locator, or a
            // kind with no branch below, counts as rightly placed.
            chunk_group_id holder = group->id;
            if (change.kind == CommittedWorldObjectKind::ENTITY) {
                EXPECT_TRUE(find_entity_chunk_group_id(change.id, &holder)) << "creature " << change.id << " in no group";
            } else if (change.kind == CommittedWorldObjectKind::ITEM) {
                ItemLocator locator;
                if (get_item_locator(change.id, &locator)) holder = locator.pool_id;
            } else if (change.kind == CommittedWorldObjectKind::STOCKPILE) {
                const Stockpile* pile = get_stockpile(change.id);
                EXPECT_NE(pile, nullptr) << "stockpile " << change.id;
                if (pile) holder = group_of(pile->start);
            } else if (change.kind == CommittedWorldObjectKind::BLOCK) {
                const Block* block = get_block_raw(change.id);
                EXPECT_NE(block, nullptr) << "block " << change.id;
                if (block) holder = group_of(block->pos);
            }
            // Only a wrong holder is counted. A missing stockpile or block fails the test above
            // but leaves the returned number as it was.
            if (holder != group->id) {
                ++misplaced;
                ADD_FAILURE() << sprint("% in group %, held by %", change, group->id, holder);
            }
        }
        // Emptied once read, so the next call judges only what later frames commit.
        reset_committed_change_journal(&group->committed_changes);
    }
    return misplaced;
}
