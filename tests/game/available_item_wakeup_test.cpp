// An item made available ends the waits of the queued hauls that wait for it and wakes their owners. The
// owners are found from the storages that hold such hauls, not by a walk over every account; what the
// announcement does (which waits end, whose work generation rises, who is woken, and off the group threads in
// which order) is what a walk over the whole players table does, whatever else the world holds: accounts
// without a task, storages emptied by a removal or a reset, a torn-down player, a haul kept in a storage its
// owner does not hold, a storage no player holds.

#include "game/task/task_removal.h"
#include "tests/game/task_seek_test_world.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// What an announcement does: the leaves whose wait ended, the players whose work generation rose, and the
// players woken, in the order they were woken.
struct Wake_Result {
    std::set<task_id> ended;
    std::set<player_id> raised;
    std::vector<player_id> woken;
};

// What a walk over every player of the table, in its order, does for the item: found without changing
// anything, as the reference the announcement is held to.
Wake_Result walk_of_the_table(const TypeInfo* item) {
    Wake_Result result;
    for (const auto& [id, player] : authoritative_players) {
        const TaskManager* manager = player.task_manager;
        if (!manager || !manager->tasks) continue;
        const bool builds = !bucket_array_empty(&kind_array<BuildsiteHaulTask>(manager->tasks));
        const bool crafts = !bucket_array_empty(&kind_array<CraftHaulTask>(manager->tasks));
        if (!(item == type_of<Log>() && builds) && !crafts) continue;
        bool any = false;
        for (task_id root : manager->taskqueue) {
            const Task* leaf = get_next_subtask(root);
            if (!leaf || leaf->state != TASK_STATE::QUEUED) continue;
            bool waits = false;
            if (leaf->task_type == type_of<BuildsiteHaulTask>())
                waits = item == type_of<Log>() && !task_as<BuildsiteHaulTask>(leaf)->has_found_item;
            else if (leaf->task_type == type_of<CraftHaulTask>())
                waits = task_as<CraftHaulTask>(leaf)->item_type == item && !task_as<CraftHaulTask>(leaf)->has_found_item;
            if (!waits) continue;
            result.ended.insert(leaf->id);
            any = true;
        }
        if (any) {
            result.raised.insert(id);
            result.woken.push_back(id);
        }
    }
    return result;
}

// The owners of the fobbles whose seek found nothing, in the order they sought: every fobble of these tests
// that is woken seeks once and finds nothing (no stack of anyone's lies anywhere), and says so once.
std::vector<player_id> owners_that_sought(const Log_Capture& capture) {
    std::vector<player_id> owners;
    for (const std::string& line : capture.matching("no suitable task in queue")) {
        const std::size_t at = line.find("fobble=");
        if (at == std::string::npos) continue;
        const entity_id fobble = std::stoull(line.substr(at + 7));
        owners.push_back(get_fobble(fobble)->entity.owner_id);
    }
    return owners;
}

struct Item_Wakeup : Task_Seek_World {
    static constexpr player_id FIRST_ACCOUNT = 100000;
    // Every haul made, whatever became of it; the ones still stored are re-armed before each announcement.
    std::vector<task_id> hauls;
    entity_id next_fobble = 50;
    s64 next_tile = 0;

    void TearDown() override {
        hauls.clear();
        Task_Seek_World::TearDown();
    }

    // Accounts that never had a task, as an old world keeps them.
    static void add_accounts(s64 count) {
        for (s64 n = 0; n < count; ++n) Test_World::add_player_with_task_manager(FIRST_ACCOUNT + static_cast<player_id>(n));
    }

    // A player with a timetable and one idle fobble of its own in group A.
    Player* add_worker_player(player_id id) {
        Player* player = Test_World::add_player_with_task_manager(id);
        initialize_player_timetable(player);
        add_fobble(next_fobble++, id, group_a, tile_to_world_center({10 + next_tile % 16, 12 + next_tile / 16}));
        next_tile += 1;
        return get_player(id);
    }

    // A queued craft at the workshop with one haul of the goods under it, stored in `keeper`'s manager and
    // owned by `owner`; the haul waits until long after the test.
    CraftHaulTask* craft_haul(TaskManager* keeper, player_id owner, const TypeInfo* goods, bool found = false) {
        CraftTask craft{};
        init_task_header(&craft.task, keeper, owner, 0);
        craft.task.location = WORKSHOP_TILE;
        const task_id root = task_add_root(keeper, craft)->task.id;
        return craft_haul_under(keeper, owner, root, goods, found);
    }
    CraftHaulTask* craft_haul_under(TaskManager* keeper, player_id owner, task_id root, const TypeInfo* goods, bool found) {
        CraftHaulTask haul{};
        init_task_header(&haul.task, keeper, owner, root);
        haul.task.location = WORKSHOP_TILE;
        haul.item_type = goods;
        haul.has_found_item = found;
        CraftHaulTask* stored = task_add_child(keeper, root, haul);
        hauls.push_back(stored->task.id);
        return stored;
    }

    // A queued build with one haul of logs under it.
    BuildsiteHaulTask* build_haul(player_id owner, bool found = false) {
        BuildTask* build = build_with_haul({5, 4}, 300 + static_cast<block_id>(hauls.size()), owner);
        auto* haul = task_as<BuildsiteHaulTask>(first_child(&build->task));
        haul->has_found_item = found;
        hauls.push_back(haul->task.id);
        return haul;
    }

    // Every stored haul waits again as it did, and every fobble may seek (and say so) afresh.
    void rearm() {
        for (task_id id : hauls)
            if (Task* haul = find_task_in_any_storage(id).task) haul->next_assignment_attempt_time = now + 5.0;
        for (ChunkGroup* group : world_tilemap.active_groups)
            bucket_array_for_each(&kind_array<Fobble>(&group->entities), [](Fobble& fobble) { fobble.seek_memo = {}; });
    }

    // Announces the item and reads what it did. Inside a gathering the ends of the waits and the work
    // generations are read before any woken fobble seeks; the gathered wake-ups then run in their own order,
    // so the woken come back in the fobbles' order.
    Wake_Result announce_gathered(const TypeInfo* item) {
        std::map<player_id, u64> generations;
        for (const auto& [id, player] : authoritative_players)
            if (player.task_manager) generations[id] = player.task_manager->work_generation.load();
        Wake_Result seen;
        Log_Capture capture;
        {
            Gathered_Wakeups gathering;
            notify_idle_fobbles_of_available_item(item);
            for (task_id id : hauls)
                if (const Task* haul = find_task_in_any_storage(id).task; haul && haul->next_assignment_attempt_time == 0)
                    seen.ended.insert(id);
            for (const auto& [id, player] : authoritative_players)
                if (player.task_manager && player.task_manager->work_generation.load() != generations[id]) seen.raised.insert(id);
        }
        seen.woken = owners_that_sought(capture);
        return seen;
    }
};

enum class Storages { OWNERS, ONE_KEPT_BY_ANOTHER_PLAYER, ONE_NO_PLAYER_HOLDS };

struct Item_Wakeup_World {
    const char* name;
    Storages storages;
    s64 accounts;
};

struct Item_Wakeup_Worlds : Item_Wakeup, testing::WithParamInterface<Item_Wakeup_World> {};

// One player for each case of the table, each with one idle fobble; every item announced in turn, the waits
// re-armed between. The announcement ends, raises and wakes exactly what the walk of the table does, and the
// expected outcome of each case is pinned besides, so that a walk that went wrong with it shows too.
TEST_P(Item_Wakeup_Worlds, AnAnnouncementEndsRaisesAndWakesWhatTheWalkOfTheTableWould) {
    const Item_Wakeup_World world = GetParam();
    add_accounts(world.accounts / 2);

    enum class Setup {
        CRAFT_FLOUR,             // a craft haul waiting for flour
        CRAFT_BERRIES,           // a craft haul waiting for berries
        BUILD,                   // a build-site haul waiting for logs
        CRAFT_FLOUR_FOUND,       // a craft haul of flour that already found its stack
        BUILD_FOUND,             // a build-site haul that already found its log
        CRAFT_BEHIND_CARRIED,    // a flour haul behind another of the same craft being carried
        BUILD_AND_CRAFT,         // a build-site haul and a craft haul of flour, both waiting
        BUILD_REMOVED,           // a build-site haul and its build, removed
        CRAFT_STORAGE_RESET,     // a craft haul of flour, its storage reset
        CRAFT_PLAYER_TORN_DOWN,  // a craft haul of flour, its player's task manager torn down
    };
    const struct {
        const char* what;
        Setup setup;
        // Whether the player is woken for logs, flour, berries.
        bool logs, flour, berries;
    } cases[] = {
        {"a craft haul waiting for flour", Setup::CRAFT_FLOUR, false, true, false},
        {"a craft haul waiting for berries", Setup::CRAFT_BERRIES, false, false, true},
        {"a build-site haul waiting for logs", Setup::BUILD, true, false, false},
        {"a craft haul that found its flour", Setup::CRAFT_FLOUR_FOUND, false, false, false},
        {"a build-site haul that found its log", Setup::BUILD_FOUND, false, false, false},
        {"a flour haul behind another being carried", Setup::CRAFT_BEHIND_CARRIED, false, false, false},
        {"a build-site haul and a flour haul", Setup::BUILD_AND_CRAFT, true, true, false},
        {"a build-site haul removed with its build", Setup::BUILD_REMOVED, false, false, false},
        {"a flour haul whose storage was reset", Setup::CRAFT_STORAGE_RESET, false, false, false},
        {"a flour haul whose player's tasks were torn down", Setup::CRAFT_PLAYER_TORN_DOWN, false, false, false},
    };
    player_id next_player = 10;
    std::map<player_id, const char*> what_of;
    std::map<player_id, std::array<bool, 3>> expected_of;
    for (const auto& c : cases) {
        const player_id id = next_player++;
        what_of[id] = c.what;
        expected_of[id] = {c.logs, c.flour, c.berries};
        TaskManager* manager = add_worker_player(id)->task_manager;
        switch (c.setup) {
            case Setup::CRAFT_FLOUR: craft_haul(manager, id, type_of<Flour>()); break;
            case Setup::CRAFT_BERRIES: craft_haul(manager, id, type_of<Berry>()); break;
            case Setup::BUILD: build_haul(id); break;
            case Setup::CRAFT_FLOUR_FOUND: craft_haul(manager, id, type_of<Flour>(), true); break;
            case Setup::BUILD_FOUND: build_haul(id, true); break;
            case Setup::CRAFT_BEHIND_CARRIED: {
                CraftHaulTask* carried = craft_haul(manager, id, type_of<Flour>());
                craft_haul_under(manager, id, carried->task.parent_id, type_of<Flour>(), false);
                carried->task.state = TASK_STATE::RUNNING;
                carried->task.assigned_fobble_id = 999;
                break;
            }
            case Setup::BUILD_AND_CRAFT:
                build_haul(id);
                craft_haul(manager, id, type_of<Flour>());
                break;
            case Setup::BUILD_REMOVED: {
                Task* haul = &build_haul(id)->task;
                Task* build = get_task(haul->parent_id);
                ASSERT_TRUE(task_remove_from_storage(haul));
                ASSERT_TRUE(task_remove_from_storage(build));
                break;
            }
            case Setup::CRAFT_STORAGE_RESET:
                craft_haul(manager, id, type_of<Flour>());
                reset_task_storage(manager->tasks);
                manager->taskqueue.clear();
                break;
            case Setup::CRAFT_PLAYER_TORN_DOWN: {
                craft_haul(manager, id, type_of<Flour>());
                Player* player = get_player(id);
                deinit_task_manager(player->task_manager);
                delete player->task_manager;
                player->task_manager = nullptr;
                break;
            }
        }
    }

    // A haul that the player `keeper` keeps for BOB, whose own storage holds none: the keeper is woken, as
    // the walk finds it in the keeper's storage. Or a manager outside the table holding a haul of a player
    // that does not exist, which wakes nobody.
    struct Outsider {
        TaskManager manager{};
        ~Outsider() { deinit_task_manager(&manager); }
    };
    Outsider outsider;
    if (world.storages == Storages::ONE_KEPT_BY_ANOTHER_PLAYER) {
        const player_id keeper = next_player++;
        what_of[keeper] = "a flour haul kept for another player";
        expected_of[keeper] = {false, true, false};
        craft_haul(add_worker_player(keeper)->task_manager, BOB, type_of<Flour>());
    } else if (world.storages == Storages::ONE_NO_PLAYER_HOLDS) {
        init_task_manager(&outsider.manager);
        craft_haul(&outsider.manager, 777777, type_of<Flour>());
    }
    add_accounts(world.accounts - world.accounts / 2);

    const struct {
        const char* name;
        const TypeInfo* item;
        std::size_t column;
    } items[] = {{"logs", type_of<Log>(), 0}, {"flour", type_of<Flour>(), 1}, {"berries", type_of<Berry>(), 2}};
    for (const auto& announced : items) {
        SCOPED_TRACE(announced.name);
        rearm();
        const Wake_Result walked = walk_of_the_table(announced.item);
        const Wake_Result seen = announce_gathered(announced.item);
        EXPECT_EQ(seen.ended, walked.ended);
        EXPECT_EQ(seen.raised, walked.raised);
        // The gathered wake-ups run in the fobbles' order, whoever was woken first.
        std::vector<player_id> walked_woken = walked.woken, seen_woken = seen.woken;
        std::sort(walked_woken.begin(), walked_woken.end());
        std::sort(seen_woken.begin(), seen_woken.end());
        EXPECT_EQ(seen_woken, walked_woken);

        for (const auto& [id, what] : what_of) {
            const bool woken = std::count(seen.woken.begin(), seen.woken.end(), id) == 1;
            EXPECT_EQ(woken, expected_of[id][announced.column]) << what;
        }
        EXPECT_EQ(std::count(seen.woken.begin(), seen.woken.end(), BOB), 0) << "BOB's workers have no queue to seek";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Worlds, Item_Wakeup_Worlds,
    testing::Values(Item_Wakeup_World{"OwnStorages", Storages::OWNERS, 0},
                    Item_Wakeup_World{"OwnStoragesAmong4000Accounts", Storages::OWNERS, 4000},
                    Item_Wakeup_World{"AHaulKeptByAnotherPlayer", Storages::ONE_KEPT_BY_ANOTHER_PLAYER, 0},
                    Item_Wakeup_World{"AHaulKeptByAnotherPlayerAmong4000Accounts", Storages::ONE_KEPT_BY_ANOTHER_PLAYER, 4000},
                    Item_Wakeup_World{"AStorageNoPlayerHolds", Storages::ONE_NO_PLAYER_HOLDS, 0},
                    Item_Wakeup_World{"AStorageNoPlayerHoldsAmong4000Accounts", Storages::ONE_NO_PLAYER_HOLDS, 4000}),
    [](const testing::TestParamInfo<Item_Wakeup_World>& info) { return std::string(info.param.name); });

struct Item_Wakeup_Order : Item_Wakeup, testing::WithParamInterface<s64> {};

// Off the group threads and outside a gathering, the woken players' fobbles seek at once, player after
// player, in the players table's order, as the walk of the table met them: not in the order their hauls
// were made, nor by id. Players whose hauls came and went in between leave no trace in that order.
TEST_P(Item_Wakeup_Order, PlayersWokenAtOnceSeekInTheTablesOrder) {
    const s64 accounts = GetParam();
    add_accounts(accounts);
    const player_id players[] = {31, 7, 19, 4, 25, 12, 40, 5};
    for (player_id id : players) add_worker_player(id);
    // The hauls made in another order than the players, with two made and taken again between.
    std::vector<player_id> haul_order(std::rbegin(players), std::rend(players));
    std::rotate(haul_order.begin(), haul_order.begin() + 3, haul_order.end());
    for (player_id id : haul_order) {
        craft_haul(manager(id), id, type_of<Flour>());
        if (id == 19 || id == 12) {
            CraftHaulTask* passing = craft_haul(manager(BOB), BOB, type_of<Berry>());
            Task* craft = get_task(passing->task.parent_id);
            ASSERT_TRUE(task_remove_from_storage(&passing->task));
            ASSERT_TRUE(task_remove_from_storage(craft));
        }
    }
    rearm();
    const Wake_Result walked = walk_of_the_table(type_of<Flour>());
    ASSERT_EQ(walked.woken.size(), std::size(players));

    Log_Capture capture;
    notify_idle_fobbles_of_available_item(type_of<Flour>());
    EXPECT_EQ(owners_that_sought(capture), walked.woken);
}

INSTANTIATE_TEST_SUITE_P(Accounts, Item_Wakeup_Order, testing::Values(0, 4000),
                         [](const testing::TestParamInfo<s64>& info) { return "Accounts" + std::to_string(info.param); });

// The record of the storages that hold hauls which may wait for an item follows every add, removal and
// reset: a storage is listed once while it holds a haul of either kind and not a moment longer, and the
// others stay listed when one leaves.
TEST(Item_Haul_Record, AStorageIsListedOnceWhileItHoldsAHaulOfEitherKind) {
    auto listed = [](const TaskStorage* storage) {
        const std::vector<TaskStorage*>& record = task_storages_holding_item_hauls();
        return std::count(record.begin(), record.end(), storage);
    };
    auto task = []<class Kind>(Kind kind, task_id id) {
        kind.task.id = id;
        return kind;
    };
    TaskStorage first{}, second{}, third{};
    const struct {
        const char* what;
        std::function<void()> step;
        s64 first, second, third;
    } steps[] = {
        {"a wood cut lists nothing", [&] { task_storage_add(&first, task(WoodCutTask{}, 901)); }, 0, 0, 0},
        {"a craft haul lists its storage", [&] { task_storage_add(&first, task(CraftHaulTask{}, 902)); }, 1, 0, 0},
        {"a second haul does not list it twice", [&] { task_storage_add(&first, task(BuildsiteHaulTask{}, 903)); }, 1, 0, 0},
        {"other storages listed",
         [&] {
             task_storage_add(&second, task(BuildsiteHaulTask{}, 904));
             task_storage_add(&third, task(CraftHaulTask{}, 905));
         },
         1, 1, 1},
        {"a refused id changes nothing", [&] { task_storage_add(&second, task(CraftHaulTask{}, 902)); }, 1, 1, 1},
        {"one haul of two removed", [&] { remove_task_from_storage(&first, 902); }, 1, 1, 1},
        {"another storage's id not removed", [&] { remove_task_from_storage(&first, 904); }, 1, 1, 1},
        {"the wood cut removed", [&] { remove_task_from_storage(&first, 901); }, 1, 1, 1},
        {"the last haul removed", [&] { remove_task_from_storage(&first, 903); }, 0, 1, 1},
        {"the first storage again", [&] { task_storage_add(&first, task(CraftHaulTask{}, 906)); }, 1, 1, 1},
        {"a storage in the middle reset", [&] { reset_task_storage(&second); }, 1, 0, 1},
        {"a reset storage reset again", [&] { reset_task_storage(&second); }, 1, 0, 1},
        {"the last one reset", [&] { reset_task_storage(&third); }, 1, 0, 0},
        {"the first one reset", [&] { reset_task_storage(&first); }, 0, 0, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        Log_Capture quiet;  // the refusal's line
        s.step();
        EXPECT_EQ(listed(&first), s.first);
        EXPECT_EQ(listed(&second), s.second);
        EXPECT_EQ(listed(&third), s.third);
    }
}

}  // namespace
