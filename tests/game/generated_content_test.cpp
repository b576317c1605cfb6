// Generated content: the chances, the content rules against a literal evaluation of them, the known chunks,
// the tree's water rule across chunk borders, thresholds that must not fire, and repeatability on one and
// on eight threads.

#include "game/simulation/authoritative_chunk_generation.h"
#include "tests/game/world_generation_test.h"

#include <thread>

namespace {

// Checks generated chunks by rebuilding what they should hold from the per-tile terrain and chance
// functions, then comparing. The fixture adds three helpers to its base: one steps to a
// neighbouring tile in world coordinates, one evaluates the placement rules tile by tile as a
// reference, and one inverts the chance hash so a test can force a chosen chance. The tests
// generate chunks by key, read back blocks and creatures as flat lists, and compare these with the
// reference, with fixed counts or with a second run. The chance seeds are a global table, so a
// test that overwrites an entry has to refill it.
struct Generated_Content : World_Generation {
    static world_tile neighbour(world_tile tile, s64 dx, s64 dy) { return world_tile(tile.x + dx, tile.y + dy); }

    // The rules read literally: every neighbour judged by the per-tile terrain, every chance computed, each
    // block refused on a taken tile.
    static void literal_content(chunk_key key, std::vector<Placed>& blocks, std::vector<Placed>& creatures) {
        // One list per kind, because the scan meets the kinds interleaved while the result is
        // grouped by kind; within a kind the order stays row by row, x fastest.
        std::vector<Placed> bushes, trees, ores, cows, pigs;
        for (s64 ty = 0; ty < 32; ++ty) {
            for (s64 tx = 0; tx < 32; ++tx) {
                const world_tile tile = chunk_tile_to_world_tile(key, vec2l{tx, ty});
                if (procedural_terrain_type(tile) != TILE_TYPE::GRASS) continue;
                bool water = false;
                // Neighbours are world tiles, so at local x 31 the scan reads terrain of the next
                // chunk. Water only bars a tree; an ore or bush may still stand on the shore.
                for (s64 dy = -1; dy <= 1; ++dy)
                    for (s64 dx = -1; dx <= 1; ++dx)
                        if ((dx || dy) && procedural_terrain_type(neighbour(tile, dx, dy)) == TILE_TYPE::WATER) water = true;
                // The order tree, ore, bush decides who wins a tile when several chances fire:
                // with both the tree and the ore chance above 0.9, the tree stands and the ore is
                // dropped. If water refused the tree, the tile stays free for the ore.
                bool taken = false;
                if (world_tile_chance(tile, 1) > 0.9f && !water) {
                    trees.push_back({type_of<Tree>(), tile, {}, 0});
                    taken = true;
                }
                if (world_tile_chance(tile, 5) > 0.9f && !taken) {
                    ores.push_back({type_of<IronOre>(), tile, {}, 0});
                    taken = true;
                }
                if (world_tile_chance(tile, 2) > 0.999f && !taken) {
                    bushes.push_back({type_of<Bush>(), tile, {}, 0});
                    taken = true;
                }
                // A tile is 32 units wide, so tile (2, -1) has its centre at (80, -16).
                const world_pos centre(tile.x * 32.0f + 16.0f, tile.y * 32.0f + 16.0f);
                // Creatures respect blocks but do not set taken themselves, so a cow and a pig may
                // share a tile.
                if (world_tile_chance(tile, 3) > 0.999f && !taken) cows.push_back({type_of<Cow>(), tile, centre, 0});
                if (world_tile_chance(tile, 4) > 0.9995f && !taken) pigs.push_back({type_of<Pig>(), tile, centre, 0});
            }
        }
        blocks = bushes;  // BLOCK_TYPE order: Bush 2, Tree 5, IronOre 9
        blocks.insert(blocks.end(), trees.begin(), trees.end());
        blocks.insert(blocks.end(), ores.begin(), ores.end());
        creatures = cows;
        creatures.insert(creatures.end(), pigs.begin(), pigs.end());
    }

    // The seed with which the chance of `tile` has exactly `low24` as its 24 low bits: FNV-1a run backwards
    // over the tile's bytes from a final hash with those bits.
    static u64 seed_giving(world_tile tile, u64 low24) {
        const u64 prime = 0x100000001B3ull;
        // Newton's iteration for the inverse of an odd number modulo 2^64, relying on unsigned
        // wraparound. An odd number is its own inverse modulo 8, so 3 bits are right at the start
        // and each round doubles them: 6, 12, 24, 48, 96. Five rounds already cover 64 bits.
        u64 inverse = prime;
        for (int i = 0; i < 6; ++i) inverse *= 2 - prime * inverse;
        u64 hash = low24;
        // Backwards means last byte first: the forward hash takes x and then y, each from its low
        // byte up, so y is undone first, from byte 7 down.
        const u64 words[2] = {static_cast<u64>(tile.y), static_cast<u64>(tile.x)};
        // A forward step is xor with the byte, then multiply by the prime; undoing it multiplies
        // by the inverse first and xors after.
        for (u64 word : words)
            for (int byte = 7; byte >= 0; --byte) hash = (hash * inverse) ^ ((word >> (8 * byte)) & 0xFF);
        return hash;
    }
};

TEST_F(Generated_Content, ChanceSeedsAndChancesAreFixedHashes) {
    EXPECT_EQ(world_tile_chance_seeds[0], 0u);
    EXPECT_EQ(world_tile_chance_seeds[1], 0x3c86e6201b2ecb4aull);
    for (s64 k = 1; k <= 5; ++k)
        for (s64 j = k + 1; j <= 5; ++j) EXPECT_NE(world_tile_chance_seeds[k], world_tile_chance_seeds[j]);
    for (world_tile tile : {world_tile(0, 0), world_tile(-1, 7), world_tile(1 << 30, -(1 << 30))}) {
        for (s64 k = 1; k <= 5; ++k) {
            const f32 chance = world_tile_chance(tile, k);
            EXPECT_GE(chance, 0.0f);
            EXPECT_LT(chance, 1.0f);
            // Multiplying by 2^24 only shifts the exponent, so the comparison with floor is exact.
            EXPECT_EQ(chance * 16777216.0f, std::floor(chance * 16777216.0f)) << "a multiple of 2^-24";
        }
    }
    // Swapped coordinates must hash differently, or the content would mirror along the diagonal.
    EXPECT_NE(world_tile_chance(world_tile(1, 0), 1), world_tile_chance(world_tile(0, 1), 1));
    // In this style googletest starts the test binary afresh for the child process instead of
    // carrying on from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The indices just outside the valid range 1 to 5; entry 0 of the seed table is an unused
    // zero.
    for (s64 index : {0, 6}) {
        EXPECT_DEATH(
            {
                install_project_logger();
                world_tile_chance(world_tile(0, 0), index);
            },
            "world tile chance index .* out of range");
    }
}

TEST_F(Generated_Content, KnownChunksHoldTheirKnownContent) {
    struct Case {
        chunk_key key;
        s64 grass, trees, ores, bushes, cows, pigs;
    } cases[] = {
        {chunk_key(0, 0), 1024, 102, 74, 0, 0, 1},
        {chunk_key(20, 0), 391, 31, 36, 1, 0, 0},
        {chunk_key(19, 0), 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "chunk " << c.key.x << "," << c.key.y);
        auto job = generate(c.key);
        s64 grass = 0, water = 0;
        for (TILE_TYPE tile : job->chunk->tiles) {
            grass += tile == TILE_TYPE::GRASS;
            water += tile == TILE_TYPE::WATER;
        }
        EXPECT_EQ(grass, c.grass);
        // Water is counted separately, so a tile of any third type would break the sum: chunk (20,
        // 0) needs 391 grass and 633 water.
        EXPECT_EQ(water, 1024 - c.grass);
        const std::vector<Placed> blocks = blocks_of(job->chunk.get());
        const std::vector<Placed> creatures = creatures_of(&job->creatures);
        EXPECT_EQ(count_of(blocks, type_of<Tree>()), c.trees);
        EXPECT_EQ(count_of(blocks, type_of<IronOre>()), c.ores);
        EXPECT_EQ(count_of(blocks, type_of<Bush>()), c.bushes);
        EXPECT_EQ(count_of(creatures, type_of<Cow>()), c.cows);
        EXPECT_EQ(count_of(creatures, type_of<Pig>()), c.pigs);
        // The totals catch a block of a kind not counted above: 102 trees and 74 ores must make
        // exactly 176 blocks in chunk (0, 0).
        EXPECT_EQ(job->chunk->blocks.count, c.trees + c.ores + c.bushes);
        EXPECT_EQ(job->creatures.count, c.cows + c.pigs);
    }
}

TEST_F(Generated_Content, ContentEqualsTheLiteralRulesAndTakesItsTilesWithMarkers) {
    for (chunk_key key : {chunk_key(0, 0), chunk_key(20, 0), chunk_key(19, -1), chunk_key(-18, 3), chunk_key(7, 21),
                          chunk_key(-300, 450), chunk_key(5, -13), chunk_key(-1, -1)}) {
        SCOPED_TRACE(testing::Message() << "chunk " << key.x << "," << key.y);
        auto job = generate(key);
        std::vector<Placed> blocks, creatures;
        literal_content(key, blocks, creatures);
        EXPECT_EQ(blocks_of(job->chunk.get()), blocks);
        EXPECT_EQ(creatures_of(&job->creatures), creatures);
        for (const Placed& block : blocks) {
            // A generated block's tile holds the reserved marker, not an entity id, yet the block
            // must be found in storage by its position.
            EXPECT_EQ(get_block_occupant_id(job->chunk.get(), block.tile), BLOCK_OCCUPANT_RESERVED);
            const Block* stored = find_block_in_storage_by_pos(&job->chunk->blocks, block.tile);
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(stored->owner_id, 0u);
            EXPECT_EQ(static_cast<u8>(stored->state) & static_cast<u8>(BLOCK_STATE::BUILDING), 0) << "complete at once";
        }
        for (const Placed& creature : creatures)
            EXPECT_EQ(get_block_occupant_id(job->chunk.get(), creature.tile), 0u) << "creatures only on free tiles";
    }
}

TEST_F(Generated_Content, NoTreeHasWaterAmongItsNeighboursAcrossChunkBorders) {
    s64 trees = 0, refused_across_border = 0, refused_diagonally_across = 0;
    for (s64 cy = -2; cy <= 2; ++cy) {
        for (s64 cx = 16; cx <= 22; ++cx) {
            const chunk_key key(cx, cy);
            auto job = generate(key);
            for (const Placed& block : blocks_of(job->chunk.get())) {
                if (block.kind != type_of<Tree>()) continue;
                trees += 1;
                for (s64 dy = -1; dy <= 1; ++dy)
                    for (s64 dx = -1; dx <= 1; ++dx)
                        EXPECT_NE(procedural_terrain_type(neighbour(block.tile, dx, dy)), TILE_TYPE::WATER);
            }
            // Tree chances that fired on grass whose only water lies in another chunk: no tree there.
            for (s64 ty = 0; ty < 32; ++ty) {
                for (s64 tx = 0; tx < 32; ++tx) {
                    const world_tile tile = chunk_tile_to_world_tile(key, vec2l{tx, ty});
                    // The negation of the tree rule's strict comparison, so exactly the tiles
                    // whose tree chance fired go on.
                    if (job->chunk->tiles[ty * 32 + tx] != TILE_TYPE::GRASS || world_tile_chance(tile, 1) <= 0.9f) continue;
                    // only_diagonal starts true and falls at the first water neighbour sharing a
                    // side with the tile; it means something only once some water was found.
                    bool inside = false, outside = false, only_diagonal = true;
                    for (s64 dy = -1; dy <= 1; ++dy)
                        for (s64 dx = -1; dx <= 1; ++dx) {
                            const world_tile n = neighbour(tile, dx, dy);
                            if ((!dx && !dy) || procedural_terrain_type(n) != TILE_TYPE::WATER) continue;
                            const bool in_chunk = world_tile_to_chunk_key(n) == key;
                            (in_chunk ? inside : outside) = true;
                            if (!(dx && dy)) only_diagonal = false;
                        }
                    // Water inside the chunk would refuse the tree even if borders were ignored,
                    // so such tiles prove nothing here. A telling case is grass at local x 31 of
                    // chunk (18, 0), whose eastern neighbours lie in the all-water chunk (19, 0).
                    if (inside || !outside) continue;
                    refused_across_border += 1;
                    refused_diagonally_across += only_diagonal;
                    const Block* block = find_block_in_storage_by_pos(&job->chunk->blocks, tile);
                    // An ore or a bush may have taken the tile instead, so only a tree is ruled
                    // out.
                    EXPECT_TRUE(!block || block->block_type != type_of<Tree>()) << tile.x << "," << tile.y;
                }
            }
        }
    }
    // Without these minimums the loops could pass having met no case at all.
    EXPECT_GT(trees, 100);
    EXPECT_GT(refused_across_border, 0) << "the coast chosen no longer reaches a chunk border";
    EXPECT_GT(refused_diagonally_across, 0) << "no diagonal-only case met";
}

TEST_F(Generated_Content, AChanceEqualToItsThresholdDoesNotFireAndTheNextOneDoes) {
    // Chunk (0, 0) is grass throughout, so the tile's tree depends on its chance alone.
    const world_tile tile(5, 5);
    // Between 0.5 and 1 floats lie 2^-24 apart, so 0.9f is exactly 15099494 / 2^24, and 15099495 /
    // 2^24 is the next float above it.
    const u64 threshold = static_cast<u64>(0.9f * 16777216.0f);
    ASSERT_EQ(static_cast<f32>(threshold) / 16777216.0f, 0.9f);
    struct Case {
        u64 low24;
        bool tree;
    } cases[] = {{threshold, false}, {threshold + 1, true}};
    for (const Case& c : cases) {
        // Must precede generation, which reads the tree chance through this entry.
        world_tile_chance_seeds[1] = seed_giving(tile, c.low24);
        ASSERT_EQ(world_tile_chance(tile, 1), static_cast<f32>(c.low24) / 16777216.0f);
        auto job = generate(chunk_key(0, 0));
        const Block* block = find_block_in_storage_by_pos(&job->chunk->blocks, tile);
        EXPECT_EQ(block && block->block_type == type_of<Tree>(), c.tree) << "chance " << c.low24;
    }
    // Refills the global table after the loop overwrote entry 1, so later tests see the fixed
    // seeds.
    init_world_tile_chance();
}

TEST_F(Generated_Content, NullChunkOrStoragePlacesNothingBeyondWhatItCan) {
    // Passes by returning at all; there is nothing to inspect.
    populate_authoritative_generated_chunk(nullptr, nullptr);
    // Without a storage the blocks are still placed, the creatures are not.
    Job job(chunk_key(0, 0));
    job.chunk->tiles.fill(TILE_TYPE::GRASS);
    populate_authoritative_generated_chunk(job.chunk.get(), nullptr);
    EXPECT_GT(job.chunk->blocks.count, 0);
}

TEST_F(Generated_Content, SameKeysOnEightThreadsAtOnceGiveIdenticalChunksAndIds) {
    // (0, 0) and (3, 3) occur twice, so two threads may be building the same chunk at the same
    // moment.
    const std::vector<chunk_key> keys = {chunk_key(0, 0),  chunk_key(20, 0), chunk_key(-4, 9), chunk_key(3, 3),
                                         chunk_key(0, 0),  chunk_key(11, -6), chunk_key(-20, -20), chunk_key(3, 3)};
    struct Result {
        std::array<TILE_TYPE, CHUNK_TILE_COUNT> tiles;
        std::vector<Placed> blocks, creatures;
    };
    // Each call owns its job and copies the content out before the job is destroyed, so the
    // threads share no result data.
    auto run = [&](chunk_key key) {
        auto job = generate(key);
        assign_generated_entity_ids(&job->creatures);
        return Result{job->chunk->tiles, blocks_of(job->chunk.get()), creatures_of(&job->creatures)};
    };
    std::vector<Result> sequential;
    for (chunk_key key : keys) sequential.push_back(run(key));

    // Sized up front, so each thread writes its own element and nothing reallocates under it.
    std::vector<Result> parallel(keys.size());
    std::vector<std::thread> threads;
    // The index is captured by value, since the loop moves on while the thread runs.
    for (std::size_t i = 0; i < keys.size(); ++i) threads.emplace_back([&, i] { parallel[i] = run(keys[i]); });
    for (std::thread& thread : threads) thread.join();

    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "chunk " << keys[i].x << "," << keys[i].y);
        EXPECT_EQ(parallel[i].tiles, sequential[i].tiles);
        EXPECT_EQ(parallel[i].blocks, sequential[i].blocks);
        EXPECT_EQ(parallel[i].creatures, sequential[i].creatures);
        // An id follows from kind and tile alone, which is why it cannot depend on thread or
        // order.
        for (const Placed& creature : sequential[i].creatures)
            EXPECT_EQ(creature.id, make_generated_entity_id(creature.kind, creature.tile));
    }
}

}  // namespace
