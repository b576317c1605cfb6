// The item store under the eight group threads: each group's fobble, through the update table, spawns
// stacks on its own ground, hands some to the next group's ground and takes them back, reserves the
// nearest free stack of any group and removes it, and reads back its own stacks through pointers while the
// other groups transfer into its pool. Afterwards every pool validates, no id appears twice and every change
// sits in the journal of the group that holds (or last held) its stack. A sanitized run reports any race. The
// groups' own holds are the shared-state hold in one run and, in the other, only the item locks of the pools
// they touch, so that the groups really work side by side.

#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item.h"
#include "game/item/item_hold.h"
#include "game/item/item_search.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/item/item_transfer.h"
#include "game/object/kind_codes.h"
#include "game/simulation/authoritative_host.h"
#include "game/item/item_committed_change_recorders.h"
#include "tests/support/test_world.h"
#include "definitions/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <source_location>
#include <optional>
#include <vector>

namespace {

constexpr std::size_t GROUPS = CHUNK_GROUP_COUNT;

// Per group, written only by that group's thread while the groups step.
struct Group_Work {
    chunk_key key{};
    s64 steps = 0;
    std::vector<item_id> spawned;
    std::vector<item_id> removed;
    std::vector<item_id> lent;  // handed to the next group's ground, to be taken back
    s64 read_back = 0;
    s64 lends = 0;
    s64 returns = 0;
};
std::array<Group_Work, GROUPS + 1> work;  // by group id

world_tile tile_of(chunk_key key, s64 n) { return {key.x * 32 + n % 32, key.y * 32 + (n / 32) % 32}; }

// Stops the process on a group thread, naming the line: the compiler folds the aborts of every check into
// one call, so a backtrace's line alone does not tell which check failed.
void check(bool ok, std::source_location where = std::source_location::current()) {
    if (!ok) fatal_assertion("item threads check failed at line %", where.line());
}

// Set by the main thread before the frames: which hold the groups' own steps take.
bool by_pool_locks = false;

// The shared-state hold, or the item store's hold of the named stacks and pools.
struct Work_Hold {
    std::optional<World_Shared_Hold> world;
    std::optional<Item_Hold> items;
    Work_Hold(std::initializer_list<item_id> ids, u32 pools) {
        if (by_pool_locks) {
            items.emplace(ids, pools);
        } else {
            world.emplace();
        }
    }
};

void work_with_items(Entity* fobble, f32) {
    const chunk_group_id own = fobble->owner_id;
    const chunk_group_id next = own % GROUPS + 1;
    Group_Work& mine = work[own];
    const s64 n = mine.steps++;

    {
        // The placement and its publication are one operation: another group could reserve the new stack in
        // between and the publication would then find its revision moved on.
        Work_Hold hold({}, item_pool_bit(own));
        const ItemSpawnResult spawned = spawn_log(tile_of(mine.key, n), 1, own);
        check(spawned.ok && record_item_spawn_committed_change(spawned));
        if (spawned.operation == ItemSpawnOperation::CREATE) mine.spawned.push_back(spawned.id);
    }

    if (n % 3 == 0 && !mine.spawned.empty()) {
        const item_id id = mine.spawned[static_cast<std::size_t>(n) % mine.spawned.size()];
        if (transfer_item_between_owners(id, make_chunk_group_item_owner(next), tile_of(work[next].key, n))) {
            mine.lent.push_back(id);
            mine.lends += 1;
        }
    } else if (n % 3 == 1 && !mine.lent.empty()) {
        // It may have been reserved and removed by another group meanwhile: then the transfer refuses.
        if (transfer_item_between_owners(mine.lent.back(), make_chunk_group_item_owner(own), tile_of(mine.key, n)))
            mine.returns += 1;
        mine.lent.pop_back();
    }

    if (n % 2 == 0) {
        item_id reserved = 0;
        if (find_best_stack(type_of<Log>(), tile_of(mine.key, n), 1, &reserved)) {
            Work_Hold hold({reserved}, 0);
            check(record_item_committed_change(get_item(reserved), CommittedWorldOperation::DESTROY));
            check(remove_item_from_owner(reserved));
            mine.removed.push_back(reserved);
        }
    }

    // Read back through pointers while the hold keeps the other groups from moving the arrays under them.
    for (std::size_t i = mine.spawned.size() > 8 ? mine.spawned.size() - 8 : 0; i < mine.spawned.size(); ++i) {
        Work_Hold hold({mine.spawned[i]}, 0);
        const ItemStack* stack = get_item(mine.spawned[i]);
        if (!stack) continue;
        const ItemSlot* slot = get_item_slot(mine.spawned[i]);
        check(stack->id == mine.spawned[i] && stack->item_type == type_of<Log>() && slot && slot->stack_id == stack->id &&
              slot_get_stack(slot) == stack);
        mine.read_back += 1;
    }
}

struct ItemThreads : testing::Test {
    Test_World world;
    void SetUp() override {
        world.start();
        chunk_group_update_table = {};
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        reset_authoritative_host();
    }
};

void eight_groups_side_by_side() {
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = work_with_items;
    for (std::size_t g = 1; g <= GROUPS; ++g) {
        Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(static_cast<s64>(g) * 3, 0));
        ASSERT_EQ(chunk->group->id, g);
        work[g] = {};
        work[g].key = chunk->key;
        Fobble fobble{};
        fobble.entity.id = 100 + g;
        fobble.entity.owner_id = g;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        ASSERT_TRUE(entity_storage_add(&chunk->group->entities, fobble));
        register_entity_in_group(100 + g, chunk->group);
    }

    for (int frame = 0; frame < 60; ++frame) run_chunk_groups(0.05);

    std::vector<item_id> live;
    std::vector<item_id> removed;
    for (std::size_t g = 1; g <= GROUPS; ++g) {
        ASSERT_GT(work[g].steps, 300) << g;
        EXPECT_GT(work[g].read_back, 0) << g;
        EXPECT_GT(work[g].lends, 0) << g;
        EXPECT_GT(work[g].returns, 0) << g;
        removed.insert(removed.end(), work[g].removed.begin(), work[g].removed.end());
        ChunkGroup* group = find_active_chunk_group(g);
        EXPECT_TRUE(validate_item_pool(g)) << g;
        for (const ItemStack& stack : group->item_pool.stacks) {
            live.push_back(stack.id);
            // The change that put the stack where it is was recorded where it now lies.
            const std::vector<CommittedWorldChange>& journal = group->committed_changes.changes;
            auto entry = std::find_if(journal.begin(), journal.end(), [&](const CommittedWorldChange& change) {
                return change.kind == CommittedWorldObjectKind::ITEM && change.id == stack.id;
            });
            ASSERT_NE(entry, journal.end()) << stack.id;
            EXPECT_EQ(entry->revision, stack.revision) << stack.id;
        }
    }
    for (item_id id : removed) {
        EXPECT_EQ(get_item_raw(id), nullptr) << id;
        s64 destroys = 0;
        for (std::size_t g = 1; g <= GROUPS; ++g)
            for (const CommittedWorldChange& change : find_active_chunk_group(g)->committed_changes.changes)
                if (change.id == id && change.operation == CommittedWorldOperation::DESTROY) destroys += 1;
        EXPECT_EQ(destroys, 1) << id;
    }
    EXPECT_FALSE(removed.empty());
    std::vector<item_id> every = live;
    every.insert(every.end(), removed.begin(), removed.end());
    std::sort(every.begin(), every.end());
    EXPECT_EQ(std::adjacent_find(every.begin(), every.end()), every.end()) << "an id was handed out twice";
    EXPECT_EQ(item_locator_table_size(&world_tilemap.item_locators), live.size());
}

TEST_F(ItemThreads, EightGroupsSpawnTransferReserveAndRemoveSideBySide) {
    by_pool_locks = false;
    eight_groups_side_by_side();
}

TEST_F(ItemThreads, EightGroupsDoTheSameUnderTheItemLocksOfThePoolsTheyTouch) {
    by_pool_locks = true;
    eight_groups_side_by_side();
}

}  // namespace
