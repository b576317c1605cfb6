// Animals and crossing creatures on the eight group threads at once. A row of eight chunks, one group each:
// every group steps 250 animals standing within reach of its borders, so their wander targets fall in the
// neighbours' chunks, and one fobble of each group carries two stacks eastwards across the borders. Between
// frames the main thread places and removes walls on the border tiles and migrates the crossers, as the
// simulate stage does. A sanitized run reports any race; the world is checked whole at the end.

#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk_geometry.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/animal_update.h"
#include "game/entity/entity_migration.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/item.h"
#include "game/item/item_ids.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/block/block_removal.h"
#include "game/simulation/authoritative_host.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace {

constexpr s64 GROUPS = CHUNK_GROUP_COUNT;
constexpr s64 ANIMALS_PER_GROUP = 250;
constexpr f32 CARRIER_SPEED = 160.0f;  // world units a second: a chunk in some six seconds

// Per group, written only by that group's thread while the groups step.
struct Group_Tally {
    s64 animal_steps = 0;
    s64 walking_steps = 0;
    s64 grazing_steps = 0;
    s64 pathless_walks = 0;  // walks whose target the in-chunk search could not reach: across a border
    s64 foreign_steps = 0;   // creatures stepped by a thread that is not their group's
};
std::array<Group_Tally, GROUPS + 1> tally;

void check(bool ok) {
    if (!ok) std::abort();
}

template <class Kind>
void count_and_step(Entity* creature, f32 dt) {
    const chunk_group_id here = current_group_thread();
    Group_Tally& mine = tally[here];
    chunk_group_id holder = 0;
    if (!find_entity_chunk_group_id(creature->id, &holder) || holder != here) mine.foreign_steps += 1;
    Kind* animal = reinterpret_cast<Kind*>(creature);
    const u8 before = static_cast<u8>(animal->state);
    update(animal, dt);
    const u8 after = static_cast<u8>(animal->state);
    mine.animal_steps += 1;
    if (after == 2) mine.walking_steps += 1;
    if (after == 3) mine.grazing_steps += 1;
    if (before == 1 && after == 2 && animal->path.empty()) mine.pathless_walks += 1;
}

// The carriers walk east without looking; past the last chunk they start again in the first.
void carry_eastwards(Entity* fobble, f32 dt) {
    const world_pos before = fobble->p;
    fobble->p.x += CARRIER_SPEED * dt;
    if (fobble->p.x >= static_cast<f32>(GROUPS * 1024)) fobble->p.x -= static_cast<f32>(GROUPS * 1024);
    // A step of its own, noted as the game's steps note theirs.
    note_creature_step(*fobble, type_of<Fobble>(), before);
    check(record_entity_committed_change(fobble, CommittedWorldOperation::UPDATE));
}

struct CreatureThreads : testing::Test {
    Test_World world;
    void SetUp() override {
        world.start();
        chunk_group_update_table = {};
        tally = {};
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        reset_authoritative_host();
    }
};

// Within ten tiles of a side of its chunk, so that a good share of the targets lie across a border.
world_tile animal_tile(s64 group, s64 n) {
    const s64 x = (n % 2 == 0) ? (n / 2) % 8 : 31 - (n / 2) % 8;
    return {(group - 1) * 32 + x, (n * 7) % 32};
}

TEST_F(CreatureThreads, EightGroupsStepTheirAnimalsWhileTheMainThreadWallsBordersAndMigratesCrossers) {
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::COW) - 1] = count_and_step<Cow>;
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::PIG) - 1] = count_and_step<Pig>;
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = carry_eastwards;

    std::vector<item_id> carried;
    for (s64 g = 1; g <= GROUPS; ++g) {
        Chunk* chunk = Test_World::grass_chunk_in_its_own_group(chunk_key(g - 1, 0));
        ChunkGroup* group = chunk->group;
        ASSERT_EQ(group->id, static_cast<chunk_group_id>(g));
        for (s64 n = 0; n < ANIMALS_PER_GROUP; ++n) {
            const entity_id id = static_cast<entity_id>(g * 1000 + n);
            const world_pos at = tile_to_world_center(animal_tile(g, n));
            if (n % 2 == 0) {
                Cow cow{};
                init(&cow, id, 0, at);
                cow.target_p = at;
                ASSERT_TRUE(entity_storage_add(&group->entities, cow));
            } else {
                Pig pig{};
                init(&pig, id, 0, at);
                pig.target_p = at;
                ASSERT_TRUE(entity_storage_add(&group->entities, pig));
            }
            register_entity_in_group(id, group);
        }
        const entity_id carrier = static_cast<entity_id>(g);
        const world_tile start{(g - 1) * 32 + 28, 16};
        Fobble fobble{};
        fobble.entity.id = carrier;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        fobble.entity.p = tile_to_world_center(start);
        ASSERT_TRUE(entity_storage_add(&group->entities, fobble));
        register_entity_in_group(carrier, group);
        for (int k = 0; k < 2; ++k) {
            const ItemStack stack = create_item_stack(type_of<Log>(), 1 + k, 0, 0);
            ASSERT_TRUE(item_pool_add(group->id, stack, ItemSlot{.owner = make_entity_item_owner(carrier), .pos = start}));
            carried.push_back(stack.id);
        }
    }

    block_id next_block = 50000;
    std::vector<std::pair<world_tile, block_id>> placed;
    s64 crossings = 0;
    for (int frame = 0; frame < 48; ++frame) {
        std::array<chunk_group_id, GROUPS + 1> carrier_group{};
        for (s64 g = 1; g <= GROUPS; ++g) find_entity_chunk_group_id(static_cast<entity_id>(g), &carrier_group[g]);
        migrate_group_crossers();
        for (s64 g = 1; g <= GROUPS; ++g) {
            chunk_group_id now = 0;
            find_entity_chunk_group_id(static_cast<entity_id>(g), &now);
            if (now != carrier_group[g]) crossings += 1;
        }
        run_chunk_groups(0.25);
        // The groups wait at the barrier: the main thread may change structure now.
        for (const auto& [tile, id] : placed) ASSERT_TRUE(remove_block_from_world(tile, id));
        placed.clear();
        for (s64 g = 1; g < GROUPS; ++g) {
            for (s64 k = 0; k < 4; ++k) {
                const world_tile border(g * 32 - 1 + (k % 2), (frame * 5 + g * 3 + k * 8) % 32);
                Wall wall{};
                wall.block.id = next_block++;
                wall.block.pos = border;
                if (insert_block_into_world_storage(get_chunk(border), wall)) placed.push_back({border, wall.block.id});
            }
        }
    }
    migrate_group_crossers();

    s64 stored = 0;
    for (s64 g = 1; g <= GROUPS; ++g) {
        SCOPED_TRACE(g);
        ChunkGroup* group = find_active_chunk_group(static_cast<chunk_group_id>(g));
        ASSERT_NE(group, nullptr);
        const Group_Tally& t = tally[g];
        EXPECT_EQ(t.foreign_steps, 0);
        EXPECT_GE(t.animal_steps, ANIMALS_PER_GROUP * 240 * 10);
        EXPECT_GT(t.walking_steps, 0);
        EXPECT_GT(t.grazing_steps, 0);
        EXPECT_GT(t.pathless_walks, 0) << "targets across the border";
        EXPECT_TRUE(validate_item_pool(group->id));
        stored += group->entities.count;
        // Every creature is indexed to the group that holds it and stands in one of that group's chunks:
        // animals plan inside their chunk and steer to tile centres, so they never leave it.
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&group->entities), [&](Kind& record) {
                const Entity& e = family_base<Entity>(record);
                chunk_group_id holder = 0;
                EXPECT_TRUE(find_entity_chunk_group_id(e.id, &holder));
                EXPECT_EQ(holder, group->id) << e.id;
                EXPECT_EQ(get_chunk_group(e.p), group) << e.id;
            });
        });
    }
    EXPECT_EQ(stored, GROUPS * (ANIMALS_PER_GROUP + 1));
    EXPECT_GE(crossings, GROUPS) << "every carrier crossed at least once";
    World_Shared_Hold hold;
    for (item_id id : carried) {
        ItemOwner owner;
        ASSERT_TRUE(get_item_owner(id, &owner)) << id;
        ItemLocator locator;
        ASSERT_TRUE(get_item_locator(id, &locator));
        chunk_group_id holder = 0;
        ASSERT_TRUE(find_entity_chunk_group_id(owner.key, &holder));
        EXPECT_EQ(locator.pool_id, holder) << "a carried stack lies in its carrier's pool";
        const ItemSlot* slot = get_item_slot_raw(id);
        ASSERT_NE(slot, nullptr);
        EXPECT_EQ(slot->pos, world_to_tile(get_entity(owner.key)->p)) << "carried stacks follow their carrier";
    }
}

}  // namespace
