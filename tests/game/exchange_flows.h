#pragma once

// The market's long random run with workers: the exchange test world's three players each have a worker on
// both sides of the border between group A and the exchange's group B, and loose and stockpiled stacks of
// Berries, Logs and Gold on both sides of it. Every frame the main thread makes a few random requests (bids,
// asks, cancels, deposits, withdrawals, and cancellations of live deposit and withdrawal tasks), then the
// groups step on their own threads and the workers carry stacks in and out. The exchange stands at the
// border, so a worker of either group may be the one that moves its custody. The checks after every frame:
// per kind, everything there is (custody free and reserved, ground, stockpiles, hands) sums as it did; per
// player and kind, reserved custody is what the resting orders hold plus the live withdrawals' amounts; every
// RESERVED loose or stockpiled stack is the stack of a live deposit. The game test runs it on its own; the
// database test runs it through the server's frame flush and restores it.

#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/haul_leaves.h"
#include "game/behaviour/work_leaves.h"
#include "game/chunk/chunk_group_threads.h"
#include "game/chunk/chunk_group_update.h"
#include "game/economy/exchange_deposits.h"
#include "game/entity/entity_lookups.h"
#include "game/behaviour/fobble_update.h"
#include "game/item/item_names.h"
#include "game/object/default_objects.h"
#include "game/task/task_storage.h"
#include "game/task/task_cancel.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "tests/game/exchange_conservation.h"

#include <set>

struct Exchange_Flows_Run : Exchange_Conservation_Run {
    static constexpr f64 FRAME = 0.25;  // a quarter second of sixty steps: the workers get somewhere
    static constexpr s64 GROUND_STACKS = 3;  // per player, kind and side of the border
    static constexpr world_tile BORDER_EXCHANGE_TILE{32, 5};
    std::vector<const TypeInfo*> carried_kinds{type_of<Berry>(), type_of<Log>(), type_of<Gold>()};
    std::map<const TypeInfo*, s64> world_totals;
    std::map<const TypeInfo*, s64> custody_before;
    s64 deposits_made = 0;
    s64 withdrawals_made = 0;
    s64 requests_refused = 0;
    s64 tasks_cancelled = 0;
    s64 custody_grew = 0;    // frames in which some kind's custody over all players grew: a delivery
    s64 custody_shrank = 0;  // and shrank: a put-down beside the exchange

    void SetUp() override {
        Exchange_Conservation_Run::SetUp();
        if (HasFatalFailure()) return;
        register_default_objects();
        chunk_group_update_table = {};
        reset_behaviour_tick_table();
        install_fobble_update(&chunk_group_update_table);
        install_walk_and_work_leaves();
        install_haul_leaves();
        world.clock.rate = 0.0;  // no hunger, no night: the workers only work
        for (player_id id : PLAYERS) {
            Player* player = get_player(id);
            player->task_manager = new TaskManager;
            init_task_manager(player->task_manager);
        }
    }
    void TearDown() override {
        // The threads are parked between frames; the players' tasks go before the world that runs them.
        chunk_group_update_table = {};
        reset_behaviour_tick_table();
        for (player_id id : PLAYERS) {
            Player* player = get_player(id);
            if (!player || !player->task_manager) continue;
            deinit_task_manager(player->task_manager);
            delete player->task_manager;
            player->task_manager = nullptr;
        }
        Exchange_Conservation_Run::TearDown();
    }

    static TaskManager* manager(player_id id) { return get_player(id)->task_manager; }
    static bool live(const Task& task) {
        return task.state == TASK_STATE::QUEUED || task.state == TASK_STATE::ASSIGNED || task.state == TASK_STATE::RUNNING;
    }

    // The workers, stacks and custody the run starts with, and the totals it must keep.
    void set_up_the_run() {
        // The exchange stands on group B's side of the border: workers of A deliver to it from their own side.
        market()->block.pos = BORDER_EXCHANGE_TILE;
        give_starting_custody();
        // The world's own worker of A joins the others at the border.
        get_fobble(CARRIER)->entity.p = tile_to_world_center(world_tile{30, 4});
        entity_id next_worker = 200;
        s64 row = 6;
        for (player_id p : PLAYERS) {
            for (const auto& [group, x] : {std::pair{group_a, s64{29}}, std::pair{group_b, s64{34}}}) {
                Fobble fobble{};
                fobble.entity.id = next_worker++;
                fobble.entity.owner_id = p;
                fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
                fobble.entity.p = tile_to_world_center(world_tile{x, row});
                ASSERT_TRUE(entity_storage_add(&group->entities, fobble));
                register_entity_in_group(fobble.entity.id, group);
            }
            for (const TypeInfo* kind : carried_kinds) {
                for (s64 k = 0; k < GROUND_STACKS; ++k) {
                    put(ground_a(), world_tile{28 + k, row + 1}, pick(5, 30), kind, p);
                    put(ground_b(), world_tile{33 + k, row + 1}, pick(5, 30), kind, p);
                }
            }
            row += 2;
        }
        // Stacks of other players lie in A's stockpile on both sides of the border.
        put(stockpile(), STOCKPILE_IN_A, 12, type_of<Berry>(), B);
        put(stockpile(), STOCKPILE_IN_B, 9, type_of<Log>(), C);
        put(stockpile(), world_tile{30, 0}, 15, type_of<Gold>(), A);
        for (const TypeInfo* kind : carried_kinds) {
            world_totals[kind] = world_amount(kind);
            custody_before[kind] = total_of(kind);
        }
    }

    // Every live stack of the kind in every pool: custody, ground, stockpiles and hands.
    static s64 world_amount(const TypeInfo* kind) {
        s64 sum = 0;
        for (ChunkGroup* group : world_tilemap.active_groups) {
            for (const ItemStack& stack : group->item_pool.stacks)
                if (stack.item_type == kind && !item_state_has(stack.state, ITEM_STATE::DESTROYED)) sum += stack.count;
        }
        return sum;
    }

    template <class Kind, class Visit>
    static void for_each_live(player_id p, Visit visit) {
        bucket_array_for_each(&kind_array<Kind>(manager(p)->tasks), [&](Kind& task) {
            if (live(task.task)) visit(task);
        });
    }

    // Between frames: now and then a random request of a random player.
    void random_requests(int frame) {
        for (int n = 0; n < 2; ++n) {
            const player_id player = PLAYERS[pick(0, 2)];
            const TypeInfo* kind = carried_kinds[static_cast<std::size_t>(pick(0, 2))];
            const int op = static_cast<int>(pick(0, 19));
            // Now and then more than there is, to be refused whole.
            const s64 amount = pick(0, 4) == 0 ? pick(100, 30000) : pick(1, 25);
            if (op < 6) {
                random_step(frame * 2 + n);
            } else if (op < 8) {
                const EXCHANGE_ACTION_RESULT result = exchange_request_deposit(market(), get_player(player), kind, amount);
                (result == EXCHANGE_ACTION_RESULT::TASK_CREATED ? deposits_made : requests_refused) += 1;
            } else if (op < 10) {
                const EXCHANGE_ACTION_RESULT result = exchange_request_withdraw(market(), get_player(player), kind, amount);
                (result == EXCHANGE_ACTION_RESULT::TASK_CREATED ? withdrawals_made : requests_refused) += 1;
            } else if (op == 10) {
                std::vector<task_id> tasks;
                for_each_live<ExchangeDepositTask>(player, [&](ExchangeDepositTask& task) { tasks.push_back(task.task.id); });
                for_each_live<ExchangeWithdrawTask>(player, [&](ExchangeWithdrawTask& task) { tasks.push_back(task.task.id); });
                if (tasks.empty()) continue;
                task_cancel(get_task(tasks[static_cast<std::size_t>(pick(0, static_cast<s64>(tasks.size()) - 1))]), "called off", 0);
                tasks_cancelled += 1;
            }
        }
    }

    // The database test adds its flush here.
    virtual void after_frame() {}

    void frame() {
        world.frame(FRAME);
        after_frame();
    }

    // The three sums at a frame's end.
    void check_frame(int frame) {
        bool grew = false, shrank = false;
        for (const TypeInfo* kind : carried_kinds) {
            ASSERT_EQ(world_amount(kind), world_totals[kind]) << frame << " " << type_display_name(kind);
            const s64 custody = total_of(kind);
            grew |= custody > custody_before[kind];
            shrank |= custody < custody_before[kind];
            custody_before[kind] = custody;
        }
        custody_grew += grew;
        custody_shrank += shrank;

        held_outside_books.clear();
        std::set<item_id> claimed;
        for (player_id p : PLAYERS) {
            for_each_live<ExchangeWithdrawTask>(p, [&](ExchangeWithdrawTask& task) {
                held_outside_books[{p, item_type_from_name(task.item_type_name)}] += task.amount;
            });
            for_each_live<ExchangeDepositTask>(p, [&](ExchangeDepositTask& task) {
                if (task.itemid != 0) claimed.insert(task.itemid);
            });
        }
        check_books_hold_reserved_custody(market(), frame);
        if (HasFatalFailure()) return;

        for (ChunkGroup* group : world_tilemap.active_groups) {
            for (std::size_t i = 0; i < group->item_pool.stacks.size(); ++i) {
                const ItemStack& stack = group->item_pool.stacks[i];
                const OWNER_KIND holder = group->item_pool.placements[i].owner.kind;
                if (holder != OWNER_KIND::CHUNK_GROUP && holder != OWNER_KIND::STOCKPILE) continue;
                if (item_state_has(stack.state, ITEM_STATE::DESTROYED) || !item_state_has(stack.state, ITEM_STATE::RESERVED))
                    continue;
                ASSERT_TRUE(claimed.contains(stack.id)) << frame << " RESERVED stack " << stack.id << " of no live task";
            }
        }
    }

    // The random frames, then quiet frames until every task is done: the whole run checked frame by frame.
    void run_frames(int frames, int quiet_frames) {
        for (int f = 0; f < frames + quiet_frames; ++f) {
            if (f < frames) random_requests(f);
            frame();
            check_frame(f);
            if (HasFatalFailure()) return;
        }
    }

    s64 live_exchange_tasks() {
        s64 n = 0;
        for (player_id p : PLAYERS) {
            for_each_live<ExchangeDepositTask>(p, [&](ExchangeDepositTask&) { n += 1; });
            for_each_live<ExchangeWithdrawTask>(p, [&](ExchangeWithdrawTask&) { n += 1; });
        }
        return n;
    }
};
