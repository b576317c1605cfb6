// A seek that skips its walk because nothing it depended on changed must decide exactly as the walk would.
// The same random runs of seeks, releases, deferrals, clock steps, new work, haul appends, announced logs
// and moves, among more workers without a route than a task has retry slots, are played with and without the
// shortcut, and every task's state, worker, slots and deferral,
// the queue's order and every fobble's task are compared after each step.

#include "game/task/task_cancel.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_manager.h"
#include "game/task/task_release.h"
#include "tests/game/task_seek_test_world.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace {

struct Seek_Shortcut : Task_Seek_World {
    static constexpr entity_id LOST = 11;   // on ground never generated: no route anywhere
    static constexpr entity_id ROAMER = 12;  // moves about
    static constexpr entity_id CROWD = 40;   // the first of the lost crowd
    std::vector<entity_id> fobbles;
    std::vector<task_id> created;  // in creation order: runs compare tasks by this place, not by id

    void populate() {
        add_fobble(LOST, BOB, group_a, tile_to_world_center({700, 700}));
        add_fobble(ROAMER, BOB, group_b, tile_to_world_center({50, 10}));
        fobbles = {WORKER_A, WORKER_B, LOST, ROAMER};
        // More workers without a route than a task has retry slots: their slots are taken from each other.
        for (entity_id id = CROWD; id < CROWD + TASK_ASSIGNMENT_RETRY_SLOTS + 2; ++id) {
            add_fobble(id, BOB, id % 2 ? group_a : group_b, tile_to_world_center({700 + static_cast<s64>(id), 700}));
            fobbles.push_back(id);
        }
        created.clear();
    }

    std::string place_of(task_id id) const {
        for (std::size_t i = 0; i < created.size(); ++i)
            if (created[i] == id) return std::to_string(i);
        return id == 0 ? "-" : "?";
    }
    std::string place_of_fobble(entity_id id) const { return id == 0 ? "-" : std::to_string(id); }

    std::string snapshot() const {
        std::string text = "queue:";
        for (task_id id : queue()) text += " " + place_of(id);
        for (std::size_t i = 0; i < created.size(); ++i) {
            const Task* task = get_task(created[i]);
            text += sprint("\n% % % next=%", i, enum_value_name(task->state), place_of_fobble(task->assigned_fobble_id),
                           task->next_assignment_attempt_time);
            for (const TaskAssignmentRetry& slot : task->assignment_retries)
                text += sprint(" [%:%]", place_of_fobble(slot.fobble_id), slot.retry_at);
            text += sprint(" parent=% tool=%", place_of(task->parent_id), task->claimed_tool_id != 0);
        }
        for (entity_id id : fobbles) text += sprint("\nfobble % task=%", id, place_of(worker(id)->taskid));
        return text;
    }

    void remember_new_tasks(std::size_t before_count, task_id first_new) {
        (void)before_count;
        for (task_id id = first_new; get_task(id); ++id) created.push_back(id);
    }

    // One step of a run, chosen by the draw.
    void step(std::mt19937& draw) {
        const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(draw() % n); };
        Fobble* fobble = worker(fobbles[pick(fobbles.size())]);
        switch (pick(9)) {
            case 0:
            case 1:
                if (!fobble->assigned) fobble_seek_task(fobble);
                break;
            case 2: {  // the fobble's task ends one way or another
                Task* task = get_task(fobble->taskid);
                if (!task || !fobble->assigned) break;
                switch (pick(4)) {
                    case 0: task_complete(task, fobble->entity.id); break;
                    case 1:
                        task->walk_failed = true;
                        finish_failed_task(task, fobble->entity.id, "walk failed");
                        break;
                    case 2: task_cancel(task, "timetable activity changed", fobble->entity.id); break;
                    default: task_pause_for_schedule_transition(task, fobble->entity.id); break;
                }
                break;
            }
            case 3:  // a deferral written from outside the walk
                if (!queue().empty()) defer_task_assignment(get_next_subtask(queue()[pick(queue().size())]), now);
                break;
            case 4: {
                const f64 steps[] = {0.25, 0.5, 1.0, 4.0, 10.5};
                now += steps[pick(5)];
                break;
            }
            case 5: {  // new work of several shapes
                const task_id first = world.task_ids.next.load();
                switch (pick(5)) {
                    case 0: root_at<WoodCutTask>({static_cast<s64>(6 + pick(20)), static_cast<s64>(pick(20))}); break;
                    case 1: root_at<WoodCutTask>({129, static_cast<s64>(pick(3))}); break;  // too far for all
                    case 2: build_with_haul({static_cast<s64>(40 + pick(10)), 5}, 400 + pick(10)); break;
                    case 3: {
                        MineOreTask mine = fresh<MineOreTask>(BOB);
                        mine.task.location = {static_cast<s64>(8 + pick(10)), 9};
                        mine.task.tool.requirement = TASK_TOOL_REQUIREMENT::REQUIRED;
                        task_add_root(manager(BOB), mine);
                        break;
                    }
                    default: {
                        ExchangeDepositTask deposit = fresh<ExchangeDepositTask>(BOB);
                        deposit.task.location = {45, 5};
                        deposit.itemid = put(ground_a(), GROUND_A, 1, type_of<Log>(), ADA);  // not BOB's
                        task_add_root(manager(BOB), deposit);
                        break;
                    }
                }
                remember_new_tasks(0, first);
                break;
            }
            case 6: {  // a stockpile-style haul appended by its scheduler
                const task_id first = world.task_ids.next.load();
                StockpileHaulTask haul = fresh<StockpileHaulTask>(BOB);
                haul.task.location = {static_cast<s64>(10 + pick(10)), 12};
                Task* stored = &task_add_to_storage(manager(BOB), haul)->task;
                task_queue_append(manager(BOB), stored->id);
                remember_new_tasks(0, first);
                break;
            }
            case 7:  // a felled tree's logs
                put(ground_b(), GROUND_B, 1, type_of<Log>(), BOB);
                notify_idle_fobbles_of_available_item(type_of<Log>());
                break;
            default:  // the roamer walks a little
                if (!worker(ROAMER)->assigned)
                    worker(ROAMER)->entity.p = tile_to_world_center({static_cast<s64>(33 + pick(60)), static_cast<s64>(pick(20))});
                break;
        }
    }

    std::vector<std::string> run(u32 seed, bool shortcut, s64 steps) {
        task_seek_shortcut_enabled = shortcut;
        populate();
        std::mt19937 draw(seed);
        std::vector<std::string> trace;
        for (s64 s = 0; s < steps; ++s) {
            step(draw);
            trace.push_back(snapshot());
        }
        return trace;
    }

    void restart() {
        TearDown();
        SetUp();
        now = 100.0;
    }
};

TEST_F(Seek_Shortcut, RandomRunsDecideTheSameWithAndWithoutTheShortcut) {
    for (u32 seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        const std::vector<std::string> plain = run(seed, false, 400);
        restart();
        const std::vector<std::string> quick = run(seed, true, 400);
        restart();
        ASSERT_EQ(plain.size(), quick.size());
        for (std::size_t s = 0; s < plain.size(); ++s)
            ASSERT_EQ(plain[s], quick[s]) << "seed " << seed << " step " << s;
    }
}

}  // namespace
