// The world's budgets for what players' commands make it keep, and the share of each that the accounts one
// address created hold together, through the host's drain: each budget refuses everyone once the world is
// full, an address's share refuses only its own accounts, the refusal writes one line per player and 10 s
// naming the budget, the task counts follow every store's adds, removals, reset and late tie, and the
// creature counts take in the stored creatures of chunks not loaded yet.

#include "game/object/records/task_kinds.h"
#include "game/player/world_budgets.h"
#include "game/player_contract/player_contract_table.h"
#include "game/simulation/player_creature_limit.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/player_task_limit.h"
#include "game/task/task_removal.h"
#include "game/task/task_storage.h"
#include "tests/game/command_test_world.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>

#include <functional>
#include <string>

namespace {

using testing::HasSubstr;

constexpr u32 HOME_ADDRESS = 0x0100007F;   // 127.0.0.1 as the network keeps it
constexpr u32 OTHER_ADDRESS = 0x0200007F;  // 127.0.0.2

struct World_Budgets : Command_Test_World {
    static constexpr player_id STRANGER = 10;  // created from the other address
    static constexpr player_id UNTIED = 11;    // an account without a stored address
    // The parties the contracts are proposed to, one per proposal: a pair is proposed once.
    static constexpr player_id FIRST_PARTY = 20;

    s64 saved_limits[static_cast<int>(WORLD_BUDGET::COUNT)] = {};
    s64 saved_percent = address_budget_percent;
    s64 saved_address_stockpiles = address_stockpile_limit;

    void SetUp() override {
        Command_Test_World::SetUp();
        for (int i = 0; i < static_cast<int>(WORLD_BUDGET::COUNT); ++i) saved_limits[i] = world_budget_limits[i];
        for (player_id id = STRANGER; id <= FIRST_PARTY + 20; ++id) {
            if (id > UNTIED && id < FIRST_PARTY) continue;
            Player player;
            init_player_defaults(&player);
            player.id = id;
            player.task_manager = new TaskManager;
            init_task_manager(player.task_manager);
            authoritative_players.emplace(id, std::move(player));
        }
        tie_account_to_address(get_player(ACTOR), HOME_ADDRESS);
        tie_account_to_address(get_player(OTHER), HOME_ADDRESS);
        tie_account_to_address(get_player(STRANGER), OTHER_ADDRESS);
    }

    void TearDown() override {
        for (int i = 0; i < static_cast<int>(WORLD_BUDGET::COUNT); ++i) world_budget_limits[i] = saved_limits[i];
        address_budget_percent = saved_percent;
        address_stockpile_limit = saved_address_stockpiles;
        reset_unloaded_owned_creatures();
        reset_player_contracts();
        Command_Test_World::TearDown();
    }

};

// One kind of thing a budget counts: how many the world holds, and one command that makes one of them
// (the n-th of the test, so that each lands where it can).
struct Budget_Kind {
    const char* name;
    WORLD_BUDGET budget;
    std::function<s64()> held;
    std::function<PlayerCommand(player_id actor, int n)> one;
};

const Budget_Kind BUDGET_KINDS[] = {
    {"Fobbles", WORLD_BUDGET::FOBBLES, [] { return count_owned_creatures(WORLD_BUDGET::FOBBLES); },
     [](player_id, int n) { return make_spawn_entity_command(ENTITY_TYPE::FOBBLE, world_tile{2 + n, 3}); }},
    {"spawned animals", WORLD_BUDGET::ANIMALS, [] { return count_owned_creatures(WORLD_BUDGET::ANIMALS); },
     [](player_id, int n) { return make_spawn_entity_command(ENTITY_TYPE::COW, world_tile{2 + n, 6}); }},
    {"tasks", WORLD_BUDGET::TASKS, [] { return world_task_count; },
     [](player_id, int n) { return make_spawn_wheats_command(world_tile{2 + n, 12}, world_tile{2 + n, 12}); }},
    {"stockpiles", WORLD_BUDGET::STOCKPILES, [] { return static_cast<s64>(authoritative_stockpiles.size()); },
     [](player_id, int n) { return make_spawn_stockpile_command(world_tile{2 + 2 * n, 20}, world_tile{3 + 2 * n, 21}); }},
    {"contracts", WORLD_BUDGET::CONTRACTS, [] { return static_cast<s64>(player_contracts_in_play()); },
     [](player_id actor, int n) {
         return make_propose_player_contract_command(actor, World_Budgets::FIRST_PARTY + n, {}, 0);
     }},
};

TEST_F(World_Budgets, AWorldBudgetRefusesEveryoneWhenFullAndAnAddressShareOnlyTheAccountsOfItsAddress) {
    for (const Budget_Kind& kind : BUDGET_KINDS) {
        SCOPED_TRACE(kind.name);
        // Four more in the world, two of them for the accounts of one address.
        world_budget_limits[static_cast<int>(kind.budget)] = kind.held() + 4;
        address_budget_percent = 50;
        address_stockpile_limit = 2;  // the stockpiles' share is a number of its own
        reset_world_budget_refusals();
        const s64 share = address_budget_share(kind.budget);
        ASSERT_GE(share, 2);
        // The address's accounts may already hold some of the share from an earlier kind's test: none.
        struct Step {
            player_id actor;
            bool made;
            const char* line;  // the refusal's line, when refused
        };
        const Step steps[] = {
            {ACTOR, true, nullptr},
            {OTHER, true, nullptr},
            // The share is the two accounts' together: the second account of the address is refused.
            {OTHER, false, "the accounts created from 127.0.0.1 hold 2 "},
            {STRANGER, true, nullptr},
            {UNTIED, true, nullptr},
            // The world is full: everyone is refused, an account without an address and another address alike.
            {STRANGER, false, "the world holds "},
            {UNTIED, false, "the world holds "},
        };
        int n = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE("step " + std::to_string(n) + " by player " + std::to_string(step.actor));
            reset_world_budget_refusals();
            Log_Capture capture;
            const s64 before = kind.held();
            const AuthoritativeCommandResult result = run(step.actor, kind.one(step.actor, n++));
            if (step.made) {
                EXPECT_TRUE(result.ok) << static_cast<int>(result.error);
                EXPECT_EQ(kind.held(), before + 1);
                EXPECT_TRUE(capture.matching("Refusing a command").empty()) << capture.text();
            } else {
                EXPECT_FALSE(result.ok);
                EXPECT_EQ(kind.held(), before);
                const std::vector<std::string> lines = capture.matching("Refusing a command of player " + std::to_string(step.actor));
                ASSERT_EQ(lines.size(), 1u) << capture.text();
                EXPECT_THAT(lines[0], HasSubstr(step.line));
                EXPECT_THAT(lines[0], HasSubstr(kind.name));
            }
        }
        // Room comes back for everyone once the budget grows.
        world_budget_limits[static_cast<int>(kind.budget)] = kind.held() + 1;
        EXPECT_TRUE(run(UNTIED, kind.one(UNTIED, n++)).ok);
    }
}

TEST_F(World_Budgets, ARefusalWritesOneLinePerPlayerAndIntervalAndCountsTheRestIntoTheNext) {
    world_budget_limits[static_cast<int>(WORLD_BUDGET::ANIMALS)] = count_owned_creatures(WORLD_BUDGET::ANIMALS);
    reset_world_budget_refusals();
    Log_Capture capture;
    for (int n = 0; n < 3; ++n) EXPECT_FALSE(run(ACTOR, make_spawn_entity_command(ENTITY_TYPE::PIG, world_tile{2 + n, 4})).ok);
    EXPECT_FALSE(run(STRANGER, make_spawn_entity_command(ENTITY_TYPE::PIG, world_tile{2, 5})).ok);
    const std::vector<std::string> lines = capture.matching("Refusing a command of player");
    ASSERT_EQ(lines.size(), 2u) << capture.text();
    EXPECT_THAT(lines[0], HasSubstr("player 7: the world holds "));
    EXPECT_THAT(lines[0], HasSubstr("spawned animals, its budget (FOBBLES_WORLD_ANIMAL_LIMIT). (0 more refused before)"));
    EXPECT_THAT(lines[1], HasSubstr("player 10: the world holds "));
}

// Fobbles and spawned animals draw on budgets of their own: a world full of animals still takes a Fobble,
// and one full of Fobbles a cow, and the new-account rule looks at the address's Fobbles only.
TEST_F(World_Budgets, FobblesAndSpawnedAnimalsDrawOnBudgetsOfTheirOwn) {
    world_budget_limits[static_cast<int>(WORLD_BUDGET::ANIMALS)] = count_owned_creatures(WORLD_BUDGET::ANIMALS) + 1;
    world_budget_limits[static_cast<int>(WORLD_BUDGET::FOBBLES)] = count_owned_creatures(WORLD_BUDGET::FOBBLES) + 1;
    address_budget_percent = 100;
    ASSERT_TRUE(run(ACTOR, make_spawn_entity_command(ENTITY_TYPE::COW, world_tile{2, 7})).ok);
    EXPECT_FALSE(run(STRANGER, make_spawn_entity_command(ENTITY_TYPE::PIG, world_tile{3, 7})).ok);
    EXPECT_TRUE(run(STRANGER, make_spawn_entity_command(ENTITY_TYPE::FOBBLE, world_tile{4, 7})).ok);
    EXPECT_FALSE(run(ACTOR, make_spawn_entity_command(ENTITY_TYPE::FOBBLE, world_tile{5, 7})).ok);

    // The address's animals take nothing of the room a new account's first Fobble needs.
    address_budget_percent = 1;
    world_budget_limits[static_cast<int>(WORLD_BUDGET::FOBBLES)] = 100;
    EXPECT_GE(count_address_creatures(HOME_ADDRESS, WORLD_BUDGET::ANIMALS), 1);
    EXPECT_TRUE(new_account_room(HOME_ADDRESS, count_address_creatures(HOME_ADDRESS, WORLD_BUDGET::FOBBLES), "127.0.0.1:1", "n"))
        << count_address_creatures(HOME_ADDRESS, WORLD_BUDGET::FOBBLES);
    ASSERT_TRUE(run(UNTIED, make_spawn_entity_command(ENTITY_TYPE::FOBBLE, world_tile{6, 7})).ok);
    tie_account_to_address(get_player(UNTIED), HOME_ADDRESS);
    EXPECT_FALSE(new_account_room(HOME_ADDRESS, count_address_creatures(HOME_ADDRESS, WORLD_BUDGET::FOBBLES), "127.0.0.1:1", "n"));
}

// The counts include the stored creatures of chunks not loaded yet, each counted once: apart until its
// chunk comes up, then in the chunk's group.
TEST_F(World_Budgets, TheCreatureCountsIncludeTheStoredCreaturesOfChunksNotLoadedYet) {
    const chunk_key far(40, 40), farther(41, 40), loaded = world_tile_to_chunk_key(world_tile{2, 3});
    ASSERT_EQ(get_chunk(far), nullptr);
    ASSERT_NE(get_chunk(loaded), nullptr);
    const s64 animals = count_owned_creatures(WORLD_BUDGET::ANIMALS), fobbles = count_owned_creatures(WORLD_BUDGET::FOBBLES);
    const s64 actor = count_player_creatures(ACTOR), home_animals = count_address_creatures(HOME_ADDRESS, WORLD_BUDGET::ANIMALS);
    set_unloaded_owned_creatures({{far, ACTOR, ENTITY_TYPE::COW, 5},
                                  {far, STRANGER, ENTITY_TYPE::FOBBLE, 2},
                                  {farther, ACTOR, ENTITY_TYPE::PIG, 3},
                                  // Those of a loaded chunk are in its group already.
                                  {loaded, ACTOR, ENTITY_TYPE::COW, 7}});
    EXPECT_EQ(count_owned_creatures(WORLD_BUDGET::ANIMALS), animals + 8);
    EXPECT_EQ(count_owned_creatures(WORLD_BUDGET::FOBBLES), fobbles + 2);
    EXPECT_EQ(count_player_creatures(ACTOR), actor + 8);
    EXPECT_EQ(count_address_creatures(HOME_ADDRESS, WORLD_BUDGET::ANIMALS), home_animals + 8);

    // A full budget counting them refuses, as it would with their chunk loaded.
    world_budget_limits[static_cast<int>(WORLD_BUDGET::ANIMALS)] = animals + 8;
    EXPECT_FALSE(run(STRANGER, make_spawn_entity_command(ENTITY_TYPE::COW, world_tile{2, 8})).ok);

    // A read of the chunk that failed brought nothing back: its stored creatures are still counted apart.
    note_chunk_creatures_loaded({});
    EXPECT_EQ(count_owned_creatures(WORLD_BUDGET::ANIMALS), animals + 8);
    EXPECT_EQ(count_player_creatures(ACTOR), actor + 8);
    // A read that brought back only some takes out only those; another owner's or another chunk's stay.
    note_chunk_creatures_loaded({{far, ACTOR, ENTITY_TYPE::COW, 2}, {far, OTHER, ENTITY_TYPE::COW, 4}});
    EXPECT_EQ(count_owned_creatures(WORLD_BUDGET::ANIMALS), animals + 6);
    EXPECT_EQ(count_player_creatures(ACTOR), actor + 6);
    // The rest, more than were counted (a cow and a pig are one budget), and a second load again: what
    // was counted apart leaves once, and never more.
    note_chunk_creatures_loaded({{far, ACTOR, ENTITY_TYPE::PIG, 9}, {far, STRANGER, ENTITY_TYPE::FOBBLE, 2}});
    note_chunk_creatures_loaded({{far, ACTOR, ENTITY_TYPE::COW, 5}, {far, STRANGER, ENTITY_TYPE::FOBBLE, 2}});
    EXPECT_EQ(count_owned_creatures(WORLD_BUDGET::ANIMALS), animals + 3);
    EXPECT_EQ(count_owned_creatures(WORLD_BUDGET::FOBBLES), fobbles);
    EXPECT_EQ(count_player_creatures(ACTOR), actor + 3);
    EXPECT_TRUE(run(STRANGER, make_spawn_entity_command(ENTITY_TYPE::COW, world_tile{2, 8})).ok);
}

// The world's and each address's task counts are kept where a store's count changes, whichever way a task
// comes and goes, and an account tied after its tasks were stored brings them to its address.
TEST_F(World_Budgets, TaskCountsFollowEveryStoreAndALateTie) {
    const s64 world_before = world_task_count;
    const s64 home_before = address_task_count(HOME_ADDRESS);
    ASSERT_TRUE(run(ACTOR, make_spawn_wheats_command(world_tile{2, 14}, world_tile{4, 14})).ok);
    ASSERT_TRUE(run(UNTIED, make_spawn_wheats_command(world_tile{2, 15}, world_tile{3, 15})).ok);
    EXPECT_EQ(world_task_count, world_before + 5);
    EXPECT_EQ(address_task_count(HOME_ADDRESS), home_before + 3);
    EXPECT_EQ(address_task_count(OTHER_ADDRESS), 0);

    // The untied account's two tasks move with its tie; the world's count stays.
    tie_account_to_address(get_player(UNTIED), OTHER_ADDRESS);
    EXPECT_EQ(address_task_count(OTHER_ADDRESS), 2);
    EXPECT_EQ(world_task_count, world_before + 5);

    const task_id one = manager(ACTOR)->taskqueue.front();
    ASSERT_TRUE(remove_task_from_storage(manager(ACTOR)->tasks, one));
    EXPECT_EQ(address_task_count(HOME_ADDRESS), home_before + 2);
    EXPECT_EQ(world_task_count, world_before + 4);

    // A store's reset (a player's teardown) takes its tasks out of both counts.
    reset_task_storage(manager(UNTIED)->tasks);
    EXPECT_EQ(address_task_count(OTHER_ADDRESS), 0);
    EXPECT_EQ(world_task_count, world_before + 2);
}

TEST_F(World_Budgets, AnAddressesShareIsItsPercentOfEachBudgetAndAtLeastOne) {
    struct Case {
        s64 limit;
        s64 percent;
        s64 share;
    };
    const Case cases[] = {{8192, 25, 2048}, {10, 25, 2}, {3, 25, 1}, {1, 1, 1}, {1000, 100, 1000}};
    for (const Case& c : cases) {
        world_budget_limits[static_cast<int>(WORLD_BUDGET::TASKS)] = c.limit;
        address_budget_percent = c.percent;
        EXPECT_EQ(address_budget_share(WORLD_BUDGET::TASKS), c.share) << c.limit << " at " << c.percent;
    }
    EXPECT_EQ(address_text(HOME_ADDRESS), "127.0.0.1");
    EXPECT_EQ(player_creating_address(ACTOR), HOME_ADDRESS);
    EXPECT_EQ(player_creating_address(UNTIED), 0u);
    EXPECT_EQ(players_of_address(HOME_ADDRESS), (std::vector<player_id>{ACTOR, OTHER}));
}

}  // namespace
