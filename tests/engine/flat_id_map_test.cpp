#include "engine/containers/flat_id_map.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Every id the model holds is found with its value, and the map holds no more than that.
void expect_same(const Flat_Id_Map<std::string>& map, const std::unordered_map<u64, std::string>& model,
                 const std::vector<u64>& asked) {
    ASSERT_EQ(map.size(), model.size());
    EXPECT_EQ(map.empty(), model.empty());
    for (u64 id : asked) {
        const auto expected = model.find(id);
        const auto found = map.find(id);
        if (expected == model.end()) {
            EXPECT_EQ(found, map.end()) << "id " << id;
            EXPECT_FALSE(map.contains(id)) << "id " << id;
        } else {
            ASSERT_NE(found, map.end()) << "id " << id;
            EXPECT_EQ(found->first, id);
            EXPECT_EQ(found->second, expected->second) << "id " << id;
        }
    }
}

TEST(FlatIdMap, AnEmptyMapFindsNothingAndRemovesNothing) {
    Flat_Id_Map<std::string> map;
    map.prefetch(7);  // no cells to ask for
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find(0), map.end());
    EXPECT_FALSE(map.contains(7));
    EXPECT_EQ(map.erase(7), 0u);
    map.erase(map.find(7));
    EXPECT_THROW(map.at(7), std::out_of_range);
}

TEST(FlatIdMap, InsertionFindsOrMakesTheEntryOnce) {
    Flat_Id_Map<std::string> map;
    auto [made, fresh] = map.try_emplace(0);  // id 0 is an ordinary key here
    EXPECT_TRUE(fresh);
    EXPECT_EQ(made->second, "");
    made->second = "zero";
    auto [again, fresh_again] = map.try_emplace(0);
    EXPECT_FALSE(fresh_again);
    EXPECT_EQ(again->second, "zero");
    map[5] = "five";
    map[5] += "!";
    EXPECT_EQ(map.at(5), "five!");
    EXPECT_EQ(map.size(), 2u);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.contains(5));
    map[5] = "back";
    EXPECT_EQ(map.at(5), "back");
}

TEST(FlatIdMap, AMapMovedFromIsEmptyAndUsable) {
    Flat_Id_Map<std::string> map;
    for (u64 id = 1; id <= 40; ++id) map[id] = std::to_string(id);
    Flat_Id_Map<std::string> moved(std::move(map));
    EXPECT_EQ(moved.size(), 40u);
    EXPECT_EQ(moved.at(17), "17");
    EXPECT_TRUE(map.empty());
    map.prefetch(17);  // a map moved from has no cells left
    EXPECT_FALSE(map.contains(17));
    moved.prefetch(17);
    moved.prefetch(1000);  // not in the map: its home cell is asked for all the same
    EXPECT_EQ(moved.at(17), "17");
    map[3] = "three";
    Flat_Id_Map<std::string> assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.at(40), "40");
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(moved.find(40), moved.end());
    Flat_Id_Map<std::string> copy = assigned;
    copy.erase(40);
    EXPECT_TRUE(assigned.contains(40)) << "a copy is its own";
    EXPECT_EQ(map.at(3), "three");
}

// Removals inside runs of neighbouring cells are where an open-addressing map loses entries: the ids below
// crowd a few homes (dense counter ids, ids a power of two apart, generated ids with high bits set) and the
// map grows and shrinks through several sizes, checked against a standard map after every step.
TEST(FlatIdMap, StaysTheSameAsAStandardMapThroughRandomInsertionsAndRemovals) {
    struct Case {
        const char* name;
        std::vector<u64> ids;
    };
    std::vector<Case> cases;
    {
        Case dense{"counter ids", {}};
        for (u64 id = 1; id <= 300; ++id) dense.ids.push_back(id);
        cases.push_back(dense);
        Case strided{"ids 1024 apart", {}};
        for (u64 n = 0; n < 300; ++n) strided.ids.push_back(n << 10);
        cases.push_back(strided);
        Case generated{"generated ids", {}};
        std::mt19937_64 draw(7);
        for (int n = 0; n < 300; ++n) generated.ids.push_back((draw() & ~(u64{1} << 63)) | (u64{1} << 62));
        cases.push_back(generated);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flat_Id_Map<std::string> map;
        std::unordered_map<u64, std::string> model;
        std::mt19937 draw(11);
        for (int step = 0; step < 4000; ++step) {
            const u64 id = c.ids[draw() % c.ids.size()];
            // More insertions than removals at first, then more removals, so the map fills and empties.
            const bool insert = (draw() % 100) < (step < 2000 ? 70u : 30u);
            if (insert) {
                const std::string value = std::to_string(id) + "/" + std::to_string(step);
                map[id] = value;
                model[id] = value;
            } else if (draw() % 2 == 0) {
                EXPECT_EQ(map.erase(id), model.erase(id));
            } else {
                auto found = map.find(id);
                EXPECT_EQ(found != map.end(), model.count(id) == 1);
                map.erase(found);
                model.erase(id);
            }
            if (step % 97 == 0) expect_same(map, model, c.ids);
        }
        expect_same(map, model, c.ids);
        for (u64 id : c.ids) {
            map.erase(id);
            model.erase(id);
        }
        expect_same(map, model, c.ids);
    }
}

// A grow leaves the entries in the old cells and moves them a few per insertion. Until the move ends an id
// may live in either set of cells: it is found, replaced, removed (by key and by iterator) and inserted
// again exactly once, whichever set holds it, and the removals in the old cells keep the runs behind them
// reachable. The ids share homes, so the old cells have long runs.
TEST(FlatIdMap, EntriesBeingMovedAfterAGrowStayFoundOnceWhereverTheyAre) {
    struct Step {
        const char* name;
        void (*act)(Flat_Id_Map<std::string>&, std::unordered_map<u64, std::string>&, u64 id);
    };
    const Step steps[] = {
        {"replaced", [](auto& map, auto& model, u64 id) {
             map[id] = "again";
             model[id] = "again";
         }},
        {"removed by key", [](auto& map, auto& model, u64 id) { EXPECT_EQ(map.erase(id), model.erase(id)); }},
        {"removed by iterator", [](auto& map, auto& model, u64 id) {
             map.erase(map.find(id));
             model.erase(id);
         }},
        {"removed and inserted", [](auto& map, auto& model, u64 id) {
             map.erase(id);
             EXPECT_TRUE(map.try_emplace(id).second);
             model[id] = "";
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Flat_Id_Map<std::string> map;
        std::unordered_map<u64, std::string> model;
        std::vector<u64> ids;
        // Ids 4096 apart share their low bits, so they crowd a few homes of a small map.
        for (u64 n = 1; n <= 512; ++n) ids.push_back(n << 12);
        // Fill to the edge of a grow: 512 entries in 1024 cells; the next insertion doubles the cells.
        for (std::size_t n = 0; n < 512; ++n) {
            map[ids[n]] = std::to_string(n);
            model[ids[n]] = std::to_string(n);
        }
        const u64 trigger = u64{1} << 40;
        map[trigger] = "grow";
        model[trigger] = "grow";
        expect_same(map, model, ids);
        // Every fourth old id acted on while most of them still wait in the old cells, one insertion apart.
        for (std::size_t n = 0; n < ids.size(); n += 4) {
            step.act(map, model, ids[n]);
            const u64 fresh = (u64{2} << 40) + n;
            map[fresh] = "fresh";
            model[fresh] = "fresh";
            if (n % 64 == 0) expect_same(map, model, ids);
        }
        std::vector<u64> asked = ids;
        for (const auto& [id, value] : model) asked.push_back(id);
        expect_same(map, model, asked);
    }
}

}  // namespace
