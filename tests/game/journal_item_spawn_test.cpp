// Publishing an item placement, and taking back one that was never published.

#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/item/item_committed_change_recorders.h"
#include "tests/game/journal_test_world.h"

#include <limits>

namespace {

using enum CommittedWorldOperation;
using Kind = CommittedWorldObjectKind;
constexpr player_id OWNER = 3;

struct ItemSpawnJournal : Journal_Test_World {
    static s64 ground_stacks(ChunkGroup* group) { return static_cast<s64>(group->world_item_slots.slots.size()); }
};

}  // namespace

// Spawning only touches the item pool; the journal changes when the returned result is handed to
// the recorder. The first spawn makes a stack of 10 at revision 1, the second finds it on the same
// tile and raises it to 15 at revision 2, returning the same id.
TEST_F(ItemSpawnJournal, ASpawnIsPublishedIntoTheJournalOfItsPool) {
    const ItemSpawnResult created = spawn_gold(OWNER, TILE_B, 10);
    ASSERT_TRUE(created.ok);
    EXPECT_EQ(created.operation, ItemSpawnOperation::CREATE);
    EXPECT_EQ(created.revision, 1u);
    ASSERT_TRUE(record_item_spawn_committed_change(created));
    EXPECT_EQ(entries(group_b), (std::vector<CommittedWorldChange>{{Kind::ITEM, CREATE, created.id, 1, 0}}));

    const ItemSpawnResult merged = spawn_gold(OWNER, TILE_B, 5);
    ASSERT_TRUE(merged.ok);
    EXPECT_EQ(merged.operation, ItemSpawnOperation::UPDATE);
    EXPECT_EQ(merged.id, created.id);
    EXPECT_EQ(merged.revision, 2u);
    EXPECT_EQ(get_item_raw(created.id)->count, 15);
    ASSERT_TRUE(record_item_spawn_committed_change(merged));
    // An update of a stack whose creation is still in the journal folds into that entry: it stays
    // CREATE and its revision moves from 1 to 2, so the stack keeps a single entry.
    EXPECT_EQ(entries(group_b), (std::vector<CommittedWorldChange>{{Kind::ITEM, CREATE, created.id, 2, 0}}));
    EXPECT_TRUE(entries(host()).empty());
}

TEST_F(ItemSpawnJournal, OnlyStacksThatMatchAbsorbASpawn) {
    const ItemSpawnResult gold = spawn_gold(OWNER, TILE_A, 10);
    // The spawns run in order while this array is built. Only the first case agrees with the gold
    // stack in kind, owner and tile, so it alone merges; each other case differs in one of the
    // three.
    const struct {
        const char* name;
        ItemSpawnResult result;
        ItemSpawnOperation operation;
    } cases[] = {
            {"the same kind and owner on the same tile", spawn_gold(OWNER, TILE_A, 1), ItemSpawnOperation::UPDATE},
            {"another owner", spawn_gold(OWNER + 1, TILE_A, 1), ItemSpawnOperation::CREATE},
            {"another kind", spawn_axe(OWNER, TILE_A), ItemSpawnOperation::CREATE},
            {"another tile", spawn_gold(OWNER, world_tile(TILE_A.x + 1, TILE_A.y), 1), ItemSpawnOperation::CREATE},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.result.ok) << c.name;
        EXPECT_EQ(c.result.operation, c.operation) << c.name;
    }
    // The state is set directly, so the stack keeps its matching kind, owner and tile. A new spawn
    // has to skip it by its state.
    get_item_raw(gold.id)->state = ITEM_STATE::DESTROYED;
    EXPECT_EQ(spawn_gold(OWNER, TILE_A, 1).operation, ItemSpawnOperation::CREATE) << "a destroyed stack";
    EXPECT_TRUE(validate_item_pool(group_a->id));
}

TEST_F(ItemSpawnJournal, FailedSpawnsChangeNothing) {
    // Leaves room for exactly one more: adding 1 would still fit an s64, while the overflow case
    // adds 2 and would pass the limit.
    const ItemSpawnResult full = spawn_gold(OWNER, TILE_A, std::numeric_limits<s64>::max() - 1);
    ASSERT_TRUE(full.ok);
    const struct {
        const char* name;
        ItemSpawnResult result;
        ItemSpawnError error;
    } cases[] = {
            {"count 0", spawn_gold(OWNER, TILE_A, 0), ItemSpawnError::INVALID_COUNT},
            {"negative count", spawn_gold(OWNER, TILE_A, -5), ItemSpawnError::INVALID_COUNT},
            {"unloaded chunk", spawn_gold(OWNER, TILE_UNLOADED, 1), ItemSpawnError::MISSING_CHUNK_GROUP},
            {"chunk in no group", spawn_gold(OWNER, TILE_UNGROUPED, 1), ItemSpawnError::MISSING_CHUNK_GROUP},
            {"count overflow", spawn_gold(OWNER, TILE_A, 2), ItemSpawnError::COUNT_OVERFLOW},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.result.ok) << c.name;
        EXPECT_EQ(c.result.error, c.error) << c.name;
        EXPECT_FALSE(record_item_spawn_committed_change(c.result)) << c.name;
    }
    EXPECT_EQ(get_item_raw(full.id)->count, std::numeric_limits<s64>::max() - 1);
    EXPECT_EQ(get_item_raw(full.id)->revision, 1u);
    EXPECT_EQ(ground_stacks(group_a), 1);

    ItemStack stack = create_item_stack(type_of<Gold>(), 1, 0, OWNER);
    EXPECT_EQ(attach_item_to_world(group_a, &stack, TILE_B).error, ItemSpawnError::CHUNK_GROUP_MISMATCH);
    EXPECT_EQ(attach_item_to_world(nullptr, &stack, TILE_A).error, ItemSpawnError::MISSING_CHUNK_GROUP);
    // Giving the new stack the id of one already stored separates two checks. With the wrong group
    // the mismatch is reported first; with the right group the clash of ids is found, although the
    // stored stack lives in group_a and the target is group_b.
    stack.id = full.id;
    EXPECT_EQ(attach_item_to_world(group_a, &stack, TILE_B).error, ItemSpawnError::CHUNK_GROUP_MISMATCH);
    EXPECT_EQ(attach_item_to_world(group_b, &stack, TILE_B).error, ItemSpawnError::IDENTITY_CONFLICT);
}

TEST_F(ItemSpawnJournal, RefusedPublications) {
    const ItemSpawnResult good = spawn_axe(OWNER, TILE_A);
    const ItemSpawnResult changed = spawn_gold(OWNER, TILE_B, 4);
    // The stack goes to revision 2 while the result still says 1, which marks the result as
    // outdated for both the recorder and the rollback.
    bump_item_stack_revision(get_item_raw(changed.id));
    ItemSpawnResult any_revision = good;
    any_revision.revision = 0;
    ItemSpawnResult bad_operation = good;
    bad_operation.operation = ItemSpawnOperation(7);
    const struct {
        const char* name;
        ItemSpawnResult result;
        bool published;
    } cases[] = {
            {"a failed spawn", make_item_spawn_failure(ItemSpawnError::INVALID_COUNT), false},
            {"operation NONE", make_item_spawn_success(good.id, ItemSpawnOperation::NONE, 1), false},
            {"no such stack", make_item_spawn_success(9999, ItemSpawnOperation::CREATE, 1), false},
            {"a stack changed since the spawn", changed, false},
            {"an unknown operation", bad_operation, false},
            {"revision 0 matches any stack revision", any_revision, true},
    };
    for (const auto& c : cases) EXPECT_EQ(record_item_spawn_committed_change(c.result), c.published) << c.name;
    // Only the case with revision 0 wrote an entry, and it holds the stack's own revision 1, not
    // the 0 from the result.
    EXPECT_EQ(entries(group_a), (std::vector<CommittedWorldChange>{{Kind::ITEM, CREATE, good.id, 1, 0}}));
    EXPECT_TRUE(entries(group_b).empty());
    EXPECT_FALSE(rollback_unpublished_item_spawn(changed, 4)) << "a changed stack is not taken back either";
    EXPECT_EQ(get_item_raw(changed.id)->count, 4);
}

TEST_F(ItemSpawnJournal, RollingBackACreatedStackRemovesItAndRepairsTheMovedOne) {
    const ItemSpawnResult first = spawn_gold(OWNER, TILE_A, 1000);
    const ItemSpawnResult second = spawn_axe(OWNER, world_tile(TILE_A.x + 1, TILE_A.y));
    const ItemSpawnResult third = spawn_axe(OWNER, world_tile(TILE_A.x + 2, TILE_A.y));

    // The first stack sits at index 0 of the pool. Removing it moves the last stack, third, into
    // the hole, so third's locator and the pool_index in its slot must both change to 0.
    ASSERT_TRUE(rollback_unpublished_item_spawn(first, 1000));

    EXPECT_EQ(get_item_raw(first.id), nullptr);
    ItemLocator locator;
    EXPECT_FALSE(get_item_locator(first.id, &locator));
    ASSERT_TRUE(get_item_locator(third.id, &locator));
    EXPECT_EQ(locator.stack_index, 0) << "the last stack took the freed place";
    EXPECT_NE(get_item_raw(second.id), nullptr);
    EXPECT_EQ(get_item_slot_raw(third.id)->pool_index, 0);
    EXPECT_EQ(ground_stacks(group_a), 2);
    EXPECT_TRUE(validate_item_pool(group_a->id));
    // The spawn was not recorded, so the rollback must not leave a DESTROY entry or any other
    // trace.
    for (CommittedChangeJournal* journal : all_journals()) EXPECT_TRUE(journal->changes.empty());
}

TEST_F(ItemSpawnJournal, RollingBackAMergeTakesTheCountBack) {
    const struct {
        const char* name;
        s64 before;      // the absorbing stack's count before the spawn
        s64 taken_away;  // what other code took from it after the spawn
        bool rolled_back;
        s64 after;
    } cases[] = {
            {"1000 onto 200", 200, 0, true, 200},
            {"1000 onto a stack that now holds exactly 1000", 500, 500, false, 1000},
    };
    for (const auto& c : cases) {
        // Each case gets its own tile, from its position in the array, so that its first spawn
        // cannot merge into the other case's stack.
        const world_tile tile{TILE_B.x, TILE_B.y + static_cast<s64>(&c - cases)};
        const ItemSpawnResult existing = spawn_gold(OWNER, tile, c.before);
        const ItemSpawnResult merged = spawn_gold(OWNER, tile, 1000);
        ASSERT_EQ(merged.operation, ItemSpawnOperation::UPDATE) << c.name;
        ItemStack* stack = get_item_raw(existing.id);
        // Lowers the count without raising the revision, so the revision check cannot catch it and
        // the count must. In the second case 500 + 1000 - 500 = 1000, and taking back 1000 would
        // leave an empty stack, so the rollback refuses. The first case goes 200 + 1000 - 1000 =
        // 200.
        stack->count -= c.taken_away;
        EXPECT_EQ(rollback_unpublished_item_spawn(merged, 1000), c.rolled_back) << c.name;
        EXPECT_EQ(stack->count, c.after) << c.name;
        EXPECT_EQ(stack->revision, c.rolled_back ? 1u : 2u) << c.name;
    }
}

TEST_F(ItemSpawnJournal, RollbackNeverLowersARevisionBelowOne) {
    const ItemSpawnResult existing = spawn_gold(OWNER, TILE_A, 5);
    // Raising the largest value skips 0 and gives 1. Undoing that by subtracting one would give 0,
    // which the recorder treats as matching any revision, so the rollback stops at 1.
    get_item_raw(existing.id)->revision = std::numeric_limits<u64>::max();
    const ItemSpawnResult merged = spawn_gold(OWNER, TILE_A, 5);
    ASSERT_EQ(merged.revision, 1u) << "the merge's raise wrapped";
    ASSERT_TRUE(rollback_unpublished_item_spawn(merged, 5));
    EXPECT_EQ(get_item_raw(existing.id)->revision, 1u);
    EXPECT_EQ(get_item_raw(existing.id)->count, 5);
}

TEST_F(ItemSpawnJournal, RollbackRefusals) {
    const ItemSpawnResult spawned = spawn_gold(OWNER, TILE_A, 10);
    ItemSpawnResult stale = spawned;
    stale.revision = 7;
    ItemSpawnResult no_operation = spawned;
    no_operation.operation = ItemSpawnOperation::NONE;
    const struct {
        const char* name;
        ItemSpawnResult result;
        s64 count;
    } cases[] = {
            {"a failed spawn", make_item_spawn_failure(ItemSpawnError::INVALID_COUNT), 10},
            {"count 0", spawned, 0},
            {"negative count", spawned, -1},
            {"no such stack", make_item_spawn_success(9999, ItemSpawnOperation::CREATE, 1), 10},
            {"another revision", stale, 10},
            {"operation NONE", no_operation, 10},
    };
    for (const auto& c : cases) EXPECT_FALSE(rollback_unpublished_item_spawn(c.result, c.count)) << c.name;
    // The created stack is still there with its 10, so no refusal removed it or took part of the
    // count.
    EXPECT_EQ(get_item_raw(spawned.id)->count, 10);
}
