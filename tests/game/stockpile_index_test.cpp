// The stockpile table's indexes (each owner's stockpiles, the stockpiles of each chunk, the owners with room
// and each stockpile's first free slot) against what a walk of the whole table finds: the choice of a
// stockpile in worlds full of other players' stockpiles, ties and the reachable search included, and the
// indexes after every kind of change (creation, load, reset, reservation, delivery, withdrawal, removal).

#include "game/navigation/path_assembly.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/stockpile/stockpile_world.h"
#include "tests/game/task_seek_test_world.h"

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

namespace {

// The first free slot by a walk of the grid, as the table's own reads found it before it kept any index.
std::pair<world_tile, bool> walked_first_free(const Stockpile& stockpile) {
    for (const ItemSlot& slot : stockpile.item_slots.slots)
        if (slot.state == ITEM_SLOT_STATE::NONE) return {slot.pos, true};
    return {world_tile{}, false};
}

struct Walked_Candidate {
    f32 d;
    Stockpile* stockpile;
    world_tile tile;
};

// Every stockpile of the table that could take a haul for the owner, nearest first, equal distances by id.
std::vector<Walked_Candidate> walked_candidates(player_id owner, world_tile from) {
    std::vector<Walked_Candidate> candidates;
    const world_pos origin = tile_to_world(from);
    for (auto& [id, stockpile] : authoritative_stockpiles) {
        if (stockpile.owner_id != owner || stockpile.current >= stockpile.capacity) continue;
        const auto [tile, found] = walked_first_free(stockpile);
        if (!found) continue;
        candidates.push_back({distance(origin, tile_to_world(tile)), &stockpile, tile});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Walked_Candidate& a, const Walked_Candidate& b) {
        return a.d < b.d || (a.d == b.d && a.stockpile->id < b.stockpile->id);
    });
    return candidates;
}

stockpile_id walked_best(player_id owner, world_tile from) {
    const std::vector<Walked_Candidate> candidates = walked_candidates(owner, from);
    return candidates.empty() ? 0 : candidates.front().stockpile->id;
}

stockpile_id walked_best_reachable(player_id owner, world_tile from) {
    for (const Walked_Candidate& candidate : walked_candidates(owner, from)) {
        const ChunkGroup* group = get_chunk_group(candidate.tile);
        if (group && find_interaction_path(from, candidate.tile, group->id, true).found) return candidate.stockpile->id;
    }
    return 0;
}

stockpile_id id_of(const Stockpile* stockpile) { return stockpile ? stockpile->id : 0; }

struct Stockpile_Index : Task_Seek_World {
    std::mt19937_64 random{1};

    // Not idle: the wake-up of a new haul passes them by.
    static void keep_busy() {
        for (entity_id id : {WORKER_A, WORKER_B}) worker(id)->state = FOBBLE_STATE::HUNTING;
    }

    s64 pick(s64 low, s64 high) { return std::uniform_int_distribution<s64>(low, high)(random); }

    static void set_slot(Stockpile* stockpile, s64 index, ITEM_SLOT_STATE state) {
        ItemSlot slot = stockpile->item_slots.slots[static_cast<std::size_t>(index)];
        slot.state = state;
        ASSERT_TRUE(stockpile_store_slot_in_memory(stockpile, slot));
    }

    // `count` stockpiles of 1 × 1 to 3 × 2 tiles with their corners in the box, owned by `owners` in turn,
    // a share of their slots taken (a whole grid now and then); the ids made.
    std::vector<stockpile_id> lay(s64 count, const std::vector<player_id>& owners, world_tile low, world_tile high,
                                  s64 taken_percent) {
        std::vector<stockpile_id> made;
        for (s64 i = 0; i < count; ++i) {
            const world_tile start{pick(low.x, high.x), pick(low.y, high.y)};
            const world_tile end{start.x + pick(1, 3), start.y + pick(1, 2)};
            Stockpile* stockpile = create_stockpile_in_world(owners[static_cast<std::size_t>(i) % owners.size()], start, end);
            EXPECT_NE(stockpile, nullptr);
            if (!stockpile) return made;
            made.push_back(stockpile->id);
            const bool full = pick(0, 99) < taken_percent / 4;
            for (s64 slot = 0; slot < static_cast<s64>(stockpile->item_slots.slots.size()); ++slot)
                if (full || pick(0, 99) < taken_percent)
                    set_slot(stockpile, slot, pick(0, 1) ? ITEM_SLOT_STATE::RESERVED : ITEM_SLOT_STATE::OCCUPIED);
        }
        return made;
    }

    // Every index against a walk of the whole table and its grids.
    static void expect_indexes_follow_the_table(const std::string& when) {
        std::set<player_id> with_room;
        std::map<player_id, std::set<stockpile_id>> by_owner;
        std::map<std::pair<s64, s64>, std::set<stockpile_id>> by_chunk;
        for (auto& [id, stockpile] : authoritative_stockpiles) {
            // The indexes count a grid not built yet as the one the first read builds.
            const auto next = get_next_stockpile_tile(id);
            by_owner[stockpile.owner_id].insert(id);
            for (const ItemSlot& slot : stockpile.item_slots.slots) {
                const chunk_key key = world_tile_to_chunk_key(slot.pos);
                by_chunk[{key.x, key.y}].insert(id);
            }
            const auto walked = walked_first_free(stockpile);
            if (stockpile.current < stockpile.capacity && walked.second) with_room.insert(stockpile.owner_id);
            EXPECT_EQ(next, walked) << when << ": stockpile " << id;
        }
        std::set<player_id> indexed_room;
        for (const auto& [owner, stockpiles] : stockpile_owners_with_room()) {
            EXPECT_GT(stockpiles, 0) << when;
            indexed_room.insert(owner);
        }
        EXPECT_EQ(indexed_room, with_room) << when;
        for (const auto& [owner, ids] : by_owner) {
            const std::vector<stockpile_id>& listed = stockpiles_of_owner(owner);
            EXPECT_EQ(std::set<stockpile_id>(listed.begin(), listed.end()), ids) << when << ": owner " << owner;
            EXPECT_EQ(listed.size(), ids.size()) << when << ": owner " << owner << " listed once each";
            EXPECT_EQ(owner_has_stockpile_room(owner), with_room.contains(owner)) << when << ": owner " << owner;
        }
        for (const auto& [key, ids] : by_chunk) {
            const std::vector<stockpile_id>& listed = stockpiles_in_chunk(chunk_key(key.first, key.second));
            EXPECT_EQ(std::set<stockpile_id>(listed.begin(), listed.end()), ids)
                << when << ": chunk " << key.first << "," << key.second;
        }
        EXPECT_TRUE(stockpiles_in_chunk(chunk_key(-50, -50)).empty()) << when;
    }
};

TEST_F(Stockpile_Index, TheChoiceIsTheWalksAmongManyOtherOwnersStockpiles) {
    // Tiles of whole numbers give many equal distances; the worlds differ in how crowded and how full
    // they are and in how few of the stockpiles are the asking owner's.
    const struct World {
        const char* what;
        s64 others;         // stockpiles of owners 10..49
        s64 asking;         // stockpiles of ADA and of BOB each
        s64 taken_percent;  // share of slots reserved or occupied
        world_tile low, high;
    } worlds[] = {
        {"a crowded world, few of the owner's", 3000, 6, 30, {0, 0}, {150, 28}},
        {"the owner's mostly full", 1500, 40, 85, {0, 0}, {150, 28}},
        {"everything in a small box (ties)", 1200, 30, 40, {20, 5}, {30, 12}},
        {"empty grids only", 800, 12, 0, {0, 0}, {60, 20}},
    };
    std::vector<player_id> others;
    for (player_id owner = 10; owner < 50; ++owner) others.push_back(owner);
    s64 ties = 0;
    for (const World& w : worlds) {
        deinit_authoritative_stockpiles();
        lay(w.others / 2, others, w.low, w.high, w.taken_percent);
        lay(w.asking * 2, {ADA, BOB}, w.low, w.high, w.taken_percent);
        lay(w.others / 2, others, w.low, w.high, w.taken_percent);
        for (s64 q = 0; q < 150; ++q) {
            const world_tile from{pick(w.low.x - 5, w.high.x + 5), pick(w.low.y - 3, w.high.y + 3)};
            for (player_id owner : {ADA, BOB, player_id{17}, player_id{99}}) {
                const std::vector<Walked_Candidate> candidates = walked_candidates(owner, from);
                ties += candidates.size() > 1 && candidates[0].d == candidates[1].d;
                EXPECT_EQ(id_of(find_best_stockpile_for_owner(owner, from)), walked_best(owner, from))
                    << w.what << ": owner " << owner << " from " << from.x << "," << from.y;
            }
        }
    }
    EXPECT_GT(ties, 20) << "the worlds must put equal distances to the test";
}

TEST_F(Stockpile_Index, TheReachableChoiceIsTheWalksWhereSomeDropOffsLieOutsideTheWorld) {
    // Chunks 0..4 along x are loaded; stockpiles from x 150 on reach past them, so the nearest one of a
    // log near the edge is often out of reach and a farther one is taken.
    std::vector<player_id> others;
    for (player_id owner = 10; owner < 40; ++owner) others.push_back(owner);
    lay(1500, others, {120, 0}, {175, 28}, 30);
    lay(24, {BOB}, {140, 0}, {175, 28}, 30);
    lay(1500, others, {120, 0}, {175, 28}, 30);
    s64 passed_over = 0;
    for (s64 q = 0; q < 40; ++q) {
        const world_tile from{pick(130, 159), pick(0, 31)};
        const stockpile_id reachable = walked_best_reachable(BOB, from);
        passed_over += reachable != walked_best(BOB, from);
        EXPECT_EQ(id_of(find_best_reachable_stockpile_for_owner(BOB, from)), reachable) << from.x << "," << from.y;
    }
    EXPECT_GT(passed_over, 0) << "some nearest drop-off must lie out of reach";
}

TEST_F(Stockpile_Index, TheIndexesFollowEveryChange) {
    std::vector<stockpile_id> made;
    const struct Step {
        const char* what;
        std::function<void(Stockpile_Index&)> run;
    } steps[] = {
        {"made, across chunk borders", [&](Stockpile_Index& t) {
             made = t.lay(40, {ADA, BOB, player_id{12}}, {20, 0}, {70, 30}, 20);
             ASSERT_NE(create_stockpile_in_world(ADA, {31, 30}, {34, 34}), nullptr) << "four chunks";
         }},
        {"every slot of ADA's reserved", [&](Stockpile_Index&) {
             for (stockpile_id id : stockpiles_of_owner(ADA)) {
                 Stockpile* stockpile = get_stockpile(id);
                 for (s64 i = 0; i < static_cast<s64>(stockpile->item_slots.slots.size()); ++i)
                     set_slot(stockpile, i, ITEM_SLOT_STATE::RESERVED);
             }
             EXPECT_FALSE(owner_has_stockpile_room(ADA));
         }},
        {"one of ADA's freed again, a middle slot", [&](Stockpile_Index&) {
             Stockpile* stockpile = get_stockpile(stockpiles_of_owner(ADA).front());
             set_slot(stockpile, static_cast<s64>(stockpile->item_slots.slots.size()) - 1, ITEM_SLOT_STATE::NONE);
             EXPECT_TRUE(owner_has_stockpile_room(ADA));
         }},
        {"a delivery fills the fixture's stockpile but one slot", [&](Stockpile_Index&) {
             Stockpile* stockpile = pile();
             for (s64 i = 1; i < static_cast<s64>(stockpile->item_slots.slots.size()); ++i)
                 put(Item_Test_World::stockpile(), stockpile->item_slots.slots[static_cast<std::size_t>(i)].pos);
             EXPECT_EQ(get_next_stockpile_tile(STOCKPILE), std::make_pair(STOCKPILE_START, true));
             put(Item_Test_World::stockpile(), STOCKPILE_START);
             EXPECT_FALSE(owner_has_stockpile_room(OWNER)) << "its only stockpile is full";
         }},
        {"a withdrawal frees a slot behind the first", [&](Stockpile_Index&) {
             const item_id taken = pile_slot(STOCKPILE_IN_B).stack_id;
             ASSERT_NE(taken, 0u);
             ASSERT_TRUE(remove_item_from_owner(taken));
             EXPECT_EQ(get_next_stockpile_tile(STOCKPILE), std::make_pair(STOCKPILE_IN_B, true));
             EXPECT_TRUE(owner_has_stockpile_room(OWNER));
         }},
        {"a haul reserves BOB's nearest tile", [&](Stockpile_Index& t) {
             t.keep_busy();
             const item_id log = put(ground_a(), {4, 4}, 2, type_of<Log>(), BOB);
             Stockpile* best = find_best_stockpile_for_owner(BOB, {4, 4});
             ASSERT_NE(best, nullptr);
             const auto [tile, found] = get_next_stockpile_tile(best->id);
             ASSERT_TRUE(found);
             ASSERT_NE(schedule_stockpile_haul_transaction(get_player(BOB), get_item_raw(log), best, tile), nullptr);
             EXPECT_NE(get_next_stockpile_tile(best->id).first, tile);
         }},
        {"a grid dropped and built again on first use", [&](Stockpile_Index&) {
             Stockpile* stockpile = get_stockpile(made.at(3));
             stockpile->item_slots.slots.clear();
             stockpile_recount_current(stockpile);
         }},
        {"loaded: stored rows with a stale count, slots written and recounted", [&](Stockpile_Index&) {
             Stockpile row;
             row.id = 900;
             row.owner_id = 12;
             row.start = {100, 40};
             row.end = {102, 41};
             row.capacity = 2;
             row.current = 2;  // the stored count; the slots say otherwise
             Stockpile* stored = store_stockpile(row);
             init_stockpile_slots(stored);
             stored->item_slots.slots[0].state = ITEM_SLOT_STATE::OCCUPIED;
             stockpile_recount_current(stored);
             remember_stockpile_id(900);
         }},
        {"a replacement under another owner and a removal", [&](Stockpile_Index&) {
             Stockpile row = *get_stockpile(made.at(5));
             row.owner_id = 77;
             store_stockpile(row);
             ASSERT_TRUE(remove_stockpile_from_world(made.at(6)) || get_stockpile(made.at(6)));
         }},
        {"an entry put in and one taken out by hand", [&](Stockpile_Index&) {
             Stockpile row;
             init_stockpile(&row, 55, {60, 60}, {62, 62});
             authoritative_stockpiles.emplace(row.id, row);
             authoritative_stockpiles.erase(made.at(7));
             authoritative_stockpiles.erase(made.at(8));
         }},
        {"the world reset", [&](Stockpile_Index&) {
             deinit_authoritative_stockpiles();
             EXPECT_TRUE(stockpile_owners_with_room().empty());
             EXPECT_TRUE(stockpiles_of_owner(ADA).empty());
             EXPECT_TRUE(stockpiles_in_chunk(chunk_key(0, 0)).empty());
         }},
        {"made again after the reset", [&](Stockpile_Index& t) { t.lay(10, {ADA}, {0, 0}, {20, 20}, 50); }},
    };
    expect_indexes_follow_the_table("at the start");
    for (const Step& step : steps) {
        step.run(*this);
        if (HasFatalFailure()) return;
        expect_indexes_follow_the_table(step.what);
    }
}

TEST_F(Stockpile_Index, TheHaulPassMakesTheSameHaulsAmongManyOtherOwnersStockpiles) {
    // BOB's stockpiles and logs alone, then the same with thousands of other players' stockpiles (laid
    // before and after BOB's, so their ids surround his): every log goes to the same stockpile and tile.
    const auto run = [&](bool crowded) {
        deinit_authoritative_stockpiles();
        random.seed(7);
        std::mt19937_64 others_random(11);
        std::vector<player_id> others;
        for (player_id owner = 10; owner < 138; ++owner) others.push_back(owner);
        const auto lay_others = [&] {
            if (!crowded) return;
            std::swap(random, others_random);
            lay(2000, others, {0, 0}, {150, 28}, 30);
            std::swap(random, others_random);
        };
        lay_others();
        const std::vector<stockpile_id> bobs = lay(12, {BOB}, {10, 10}, {60, 25}, 50);
        lay_others();
        std::map<item_id, std::pair<stockpile_id, world_tile>> hauls;
        keep_busy();
        std::vector<item_id> logs;
        for (world_tile tile : {world_tile{4, 4}, world_tile{6, 20}, world_tile{36, 8}, world_tile{44, 2},
                                world_tile{25, 25}, world_tile{3, 3}})
            logs.push_back(put(tile.x < 32 ? ground_a() : ground_b(), tile, 2, type_of<Log>(), BOB));
        EXPECT_GT(schedule_stockpile_hauling(), 0);
        std::vector<std::pair<stockpile_id, world_tile>> targets;
        for (item_id log : logs) {
            const StockpileHaulTask* haul = nullptr;
            kind_storage_find_first(manager(BOB)->tasks, [&](const Task& task) {
                if (task.task_type != type_of<StockpileHaulTask>()) return false;
                const auto* each = task_as<StockpileHaulTask>(get_task(task.id));
                if (each->itemid != log) return false;
                haul = each;
                return true;
            });
            // The stockpile's place in BOB's list: the ids differ between the two worlds.
            if (!haul) {
                targets.push_back({0, world_tile{}});
                continue;
            }
            const auto at = std::find(bobs.begin(), bobs.end(), haul->stockpileid);
            targets.push_back({static_cast<stockpile_id>(at - bobs.begin()) + 1, haul->task.location});
        }
        return targets;
    };
    const auto alone = run(false);
    TearDown();
    SetUp();
    const auto crowded = run(true);
    EXPECT_EQ(crowded, alone);
    EXPECT_GT(std::count_if(alone.begin(), alone.end(), [](const auto& t) { return t.first != 0; }), 3)
        << "most logs get a haul";
}

}  // namespace
