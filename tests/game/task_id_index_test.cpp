// The task storages' id index against an ordered map kept beside it: the same answers for held ids, for
// their neighbours and for ids never held, through adds, refusals, removals and a reset, over runs of ids,
// ids spread as several players draw from one counter, and ids far apart (0, 2^40, the largest).

#include "game/task/task_id_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <vector>

namespace {

Task_Storage_Place place_for(task_id id) {
    // Distinct per id, so a place answered for the wrong id shows.
    return Task_Storage_Place{reinterpret_cast<Task*>(static_cast<uintptr_t>(id * 16 + 16)),
                              reinterpret_cast<TaskStorage*>(static_cast<uintptr_t>(id % 3 * 64 + 64)),
                              static_cast<u32>(id % 7), static_cast<u32>(id % 20), nullptr};
}

struct Model_Check {
    Task_Id_Index index;
    std::map<task_id, Task_Storage_Place> model;

    ~Model_Check() { task_id_index_clear(&index); }

    void insert(task_id id) {
        const bool fresh = !model.contains(id);
        ASSERT_EQ(task_id_index_insert(&index, id, place_for(id)), fresh) << "id " << id;
        if (fresh) model[id] = place_for(id);
    }

    void erase(task_id id) {
        Task_Storage_Place removed{};
        const bool held = model.contains(id);
        ASSERT_EQ(task_id_index_erase(&index, id, &removed), held) << "id " << id;
        if (!held) return;
        EXPECT_EQ(removed.task, model[id].task) << "id " << id;
        EXPECT_EQ(removed.storage, model[id].storage) << "id " << id;
        EXPECT_EQ(removed.bucket, model[id].bucket) << "id " << id;
        EXPECT_EQ(removed.slot, model[id].slot) << "id " << id;
        model.erase(id);
    }

    void expect_same_answer(task_id id) const {
        const Task_Id_Entry found = task_id_index_find_entry(&index, id);
        EXPECT_EQ(task_id_index_find(&index, id), found.task) << "id " << id;
        auto held = model.find(id);
        if (held == model.end()) {
            EXPECT_EQ(found.task, nullptr) << "id " << id << " is not held";
            EXPECT_EQ(found.storage, nullptr) << "id " << id << " is not held";
            return;
        }
        EXPECT_EQ(found.task, held->second.task) << "id " << id;
        EXPECT_EQ(found.storage, held->second.storage) << "id " << id;
    }

    void expect_same_answers(const std::vector<task_id>& probes) const {
        EXPECT_EQ(index.size, static_cast<s64>(model.size()));
        for (task_id id : probes) {
            expect_same_answer(id);
            if (id > 0) expect_same_answer(id - 1);
            if (id < std::numeric_limits<task_id>::max()) expect_same_answer(id + 1);
        }
    }
};

struct Id_Layout {
    const char* name;
    std::vector<task_id> ids;
};

std::vector<Id_Layout> layouts() {
    std::vector<Id_Layout> all;
    Id_Layout run{"one run", {}};
    for (task_id id = 1; id <= 3000; ++id) run.ids.push_back(id);
    all.push_back(run);

    // One player's share of a counter drawn by eight players in turn, and by three at random.
    Id_Layout spread{"spread", {}};
    for (task_id id = 3; id <= 24000; id += 8) spread.ids.push_back(id);
    std::mt19937_64 pick(7);
    for (task_id id = 30000; id <= 36000; ++id)
        if (pick() % 3 == 0) spread.ids.push_back(id);
    all.push_back(spread);

    Id_Layout far{"far apart", {0, 31, 32, 33, 1ull << 40, (1ull << 40) + 31, std::numeric_limits<task_id>::max(),
                                std::numeric_limits<task_id>::max() - 32}};
    for (task_id n = 0; n < 200; ++n) far.ids.push_back(n * 1'000'003 + 5);
    all.push_back(far);
    return all;
}

TEST(TaskIdIndex, AnswersAsAnOrderedMapThroughAddsRefusalsRemovalsAndReset) {
    for (const Id_Layout& layout : layouts()) {
        SCOPED_TRACE(layout.name);
        Model_Check check;
        std::vector<task_id> order = layout.ids;
        std::mt19937_64 random(11);
        std::shuffle(order.begin(), order.end(), random);

        // Everything added, an id added twice refused with its first place kept.
        for (task_id id : order) check.insert(id);
        check.insert(order[order.size() / 2]);
        check.expect_same_answers(layout.ids);

        // Half removed in random order, removals of ids not held refused, then churn of both.
        for (std::size_t n = 0; n < order.size() / 2; ++n) check.erase(order[n]);
        check.erase(order[0]);
        check.expect_same_answers(layout.ids);
        for (int n = 0; n < 4000; ++n) {
            const task_id id = layout.ids[random() % layout.ids.size()];
            if (random() % 2) check.insert(id);
            else check.erase(id);
        }
        check.expect_same_answers(layout.ids);

        task_id_index_clear(&check.index);
        check.model.clear();
        check.expect_same_answers(layout.ids);
        check.insert(order.back());
        check.expect_same_answers(layout.ids);
    }
}

// Memory follows the held ids: a page leaves with its last id and is reused by the next, so a storage
// whose tasks come and go under a rising counter does not grow with the ids it has seen.
TEST(TaskIdIndex, RisingIdsUnderChurnReusePagesAndDirectorySlots) {
    Model_Check check;
    task_id next = 1;
    std::vector<task_id> live;
    for (int frame = 0; frame < 2000; ++frame) {
        for (int n = 0; n < 5; ++n) {
            check.insert(next);
            live.push_back(next);
            next += 3;  // two other players draw between this one's ids
        }
        while (live.size() > 200) {
            check.erase(live.front());
            live.erase(live.begin());
        }
    }
    check.expect_same_answers(live);
    // 200 ids three apart span at most 20 pages of 32 ids; a few spare pages wait in the free list.
    EXPECT_LE(check.index.used_slots, 20u);
    EXPECT_LE(check.index.tasks.size(), 24u);
    EXPECT_LE(check.index.directory.size(), 64u);

    for (task_id id : std::vector<task_id>(live)) check.erase(id);
    EXPECT_EQ(check.index.used_slots, 0u);
    EXPECT_EQ(check.index.size, 0);
    check.expect_same_answers({1, next - 3, next});
}

}  // namespace
