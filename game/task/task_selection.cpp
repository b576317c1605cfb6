#include "game/task/task_selection.h"

#include "definitions/logger.h"
#include "game/navigation/unreachable_walk_targets.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/fobble.h"
#include "game/entity/entity_lookups.h"
#include "game/entity/fobble_tools.h"
#include "game/item/item_search.h"
#include "game/item/item_store.h"
#include "game/navigation/chunk_components.h"
#include "game/navigation/path_assembly.h"
#include "game/object/type_info.h"
#include "game/player/authoritative_players.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/task/task_claims.h"
#include "game/task/exchange_task_reach.h"
#include "game/task/task_clock.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/timetable_services.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

bool task_seek_shortcut_enabled = true;

namespace {

// The count of seeks asked, kept per thread: a seek is asked for every idle fobble of every pass, and a
// shared counter's locked add, a full fence, kept the misses of one fobble's seek from overlapping the next
// one's. Each thread adds to its own word alone (a relaxed load and store); the total sums the words of the
// threads alive and what the threads that ended left.
struct alignas(64) Seek_Count {
    std::atomic<s64> count{0};
};
std::mutex seek_counts_mutex;
std::vector<Seek_Count*> live_seek_counts;
std::atomic<s64> ended_threads_seeks{0};

struct Thread_Seek_Count {
    Seek_Count own;
    Thread_Seek_Count() {
        std::lock_guard lock(seek_counts_mutex);
        live_seek_counts.push_back(&own);
    }
    ~Thread_Seek_Count() {
        std::lock_guard lock(seek_counts_mutex);
        ended_threads_seeks.fetch_add(own.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
        std::erase(live_seek_counts, &own);
    }
    Thread_Seek_Count(const Thread_Seek_Count&) = delete;
    Thread_Seek_Count& operator=(const Thread_Seek_Count&) = delete;
};

void count_seek() {
    thread_local Thread_Seek_Count mine;
    std::atomic<s64>& count = mine.own.count;
    count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool task_finished(const Task* task) {
    return task->state == TASK_STATE::COMPLETED || task->state == TASK_STATE::CANCELLED;
}

// A group thread changes only its own group's fobbles.
void require_own_fobble(const Fobble* fobble, std::string_view what) {
    if (!on_group_thread()) return;
    chunk_group_id holder = 0;
    if (find_entity_chunk_group_id(fobble->entity.id, &holder)) require_own_group(holder, what);
}

world_tile fobble_tile(const Fobble* fobble) { return world_to_tile(fobble->entity.p); }

// A lookup in the chunks' component labels, no search: cheap enough to ask inside the hold of every piece of
// work a seek looks at.
bool route_between(world_tile from, world_tile to) {
    return chunks_joined(world_tile_to_chunk_key(from), world_tile_to_chunk_key(to));
}

// Whether a walk from the tile reaches the work, standing on it or beside it in the work's group, as the
// worker's walk will plan it.
bool work_reachable(world_tile from, world_tile work) {
    require_outside_shared_hold("work reach test");
    const ChunkGroup* group = get_chunk_group(work);
    return group && interaction_target_reachable(from, work, group->id, true);
}

// The latest time at which one of the fobble's live slots stops blocking it.
f64 retry_blocks_until(const Task* task, entity_id fobble_id, f64 now) {
    f64 until = now;
    for (const TaskAssignmentRetry& slot : task->assignment_retries)
        if (slot.fobble_id == fobble_id && slot.retry_at > until) until = slot.retry_at;
    return until;
}

// Whether the fobble may take a slot of the task without evicting another fobble's slot that still runs:
// its own slot, an empty one or one whose time has passed.
bool retry_slot_free_for(const Task* task, entity_id fobble_id, f64 now) {
    for (const TaskAssignmentRetry& slot : task->assignment_retries)
        if (slot.fobble_id == fobble_id || slot.fobble_id == 0 || slot.retry_at <= now) return true;
    return false;
}

void move_root_to_back(TaskManager* manager, std::size_t i) {
    const task_id id = manager->taskqueue[i];
    manager->taskqueue.erase(manager->taskqueue.begin() + static_cast<std::ptrdiff_t>(i));
    manager->taskqueue.push_back(id);
}

// Whether the place the walk let go of still holds the root it tested, and the root still yields that
// QUEUED leaf.
bool place_unchanged(const TaskManager* manager, std::size_t i, task_id root_id, task_id leaf_id) {
    if (i >= manager->taskqueue.size() || manager->taskqueue[i] != root_id) return false;
    const Task* leaf = get_next_subtask(root_id);
    return leaf && leaf->id == leaf_id && leaf->state == TASK_STATE::QUEUED;
}

// A stack (a tool or a haul's material) reserved by a search whose leaf was gone by the time the walk came
// back.
void release_reserved_stack(item_id id) {
    if (id == 0) return;
    World_Shared_Hold hold;
    ItemStack* stack = get_item(id);
    if (!stack || !item_state_has(stack->state, ITEM_STATE::RESERVED)) return;
    item_state_clear(&stack->state, ITEM_STATE::RESERVED);
    publish_item_state_update(stack);
}

// Whether the leaf fetches a stack from the ground or a stockpile before it runs.
bool fetches_material(const Task* leaf) {
    return leaf->task_type == type_of<BuildsiteHaulTask>() || leaf->task_type == type_of<CraftHaulTask>();
}

// The kind of stack such a leaf carries; null for a craft haul that names none.
const TypeInfo* hauled_material_kind(const Task* leaf) {
    if (leaf->task_type == type_of<BuildsiteHaulTask>()) return type_of<Log>();
    return task_as<CraftHaulTask>(leaf)->item_type;
}

// The haul's found stack, when it still has one that lives; a vanished one is forgotten.
template <class Kind>
bool haul_keeps_its_stack(Kind& haul) {
    if (haul.has_found_item && !get_item(haul.itemid)) {
        haul.has_found_item = false;
        haul.itemid = 0;
    }
    return haul.has_found_item;
}

bool leaf_keeps_its_material(Task* leaf) {
    if (leaf->task_type == type_of<BuildsiteHaulTask>()) return haul_keeps_its_stack(*task_as<BuildsiteHaulTask>(leaf));
    if (leaf->task_type == type_of<CraftHaulTask>()) return haul_keeps_its_stack(*task_as<CraftHaulTask>(leaf));
    return false;
}

void give_leaf_its_material(Task* leaf, item_id found) {
    visit_task_kind(leaf, [&]<class Kind>(Kind& kind) {
        if constexpr (std::is_same_v<Kind, BuildsiteHaulTask> || std::is_same_v<Kind, CraftHaulTask>) {
            kind.has_found_item = true;
            kind.itemid = found;
        }
    });
}

// A deposit carries the stack it was made for, and only while that is still its owner's.
bool deposit_has_its_stack(Task* leaf) {
    if (leaf->task_type != type_of<ExchangeDepositTask>()) return true;
    const ItemStack* stack = get_item(task_as<ExchangeDepositTask>(leaf)->itemid);
    return stack && stack->owner_id == leaf->owner_id;
}

// The "no suitable task" line, written on a fobble's first fruitless seek and then only after an
// assignment or when the queue's count changed: written for every idle fobble in every frame it would
// crowd every other subsystem's lines out of the log ring.
void log_fruitless_seek(Fobble* fobble, s64 count) {
    if (fobble->seek_memo.logged_count == count) return;
    fobble->seek_memo.logged_count = count;
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_TASKS, "fobble_seek_task: fobble=% no suitable task in queue (count=%)",
        fobble->entity.id, count);
}

// Whether a walk of the leaf would head for a target that no walk could reach a moment ago (with nothing
// changed near it since): its location, or first the stack a haul fetches. Giving it out would cost a pick-up
// and a failed walk for nothing; `until` gets the time the target is remembered until. In the hold.
bool leaf_walk_target_unreachable(Task* leaf, world_tile from, f64 now, f64* until) {
    // The location's answer is asked of the table once while nothing changes, not by each worker's seek
    // over the queue: the owner's idle workers pass the same remembered targets in the same frame.
    const Unreachable_Answers_Stamp stamp = unreachable_answers_stamp();
    if (leaf->unreachable_stamp_table == stamp.table && leaf->unreachable_stamp_walk_rule == stamp.walk_rule) {
        if (now < leaf->unreachable_until) {
            *until = leaf->unreachable_until;
            return true;
        }
    } else {
        const Unreachable_Answer answer = walk_target_unreachable_answer(leaf->location, from, now);
        if (answer.for_every_asker) {
            leaf->unreachable_stamp_table = stamp.table;
            leaf->unreachable_stamp_walk_rule = stamp.walk_rule;
            leaf->unreachable_until = answer.unreachable ? answer.until : 0;
        }
        if (answer.unreachable) {
            *until = answer.until;
            return true;
        }
    }
    item_id stack = 0;
    visit_task_kind(leaf, [&]<class Kind>(Kind& kind) {
        if constexpr (std::is_same_v<Kind, StockpileHaulTask> || std::is_same_v<Kind, BuildsiteHaulTask> ||
                      std::is_same_v<Kind, CraftHaulTask> || std::is_same_v<Kind, ExchangeDepositTask>)
            stack = kind.itemid;
    });
    world_tile stack_tile{};
    return stack != 0 && get_item_pos(stack, &stack_tile) && walk_target_known_unreachable(stack_tile, from, now, until);
}

}  // namespace

Task* get_next_subtask(task_id id) { return get_next_subtask(get_task(id)); }

Task* get_next_subtask(Task* task) {
    if (!task || task_finished(task)) return nullptr;
    for (task_id child_id : task->children) {
        Task* child = get_task(child_id);
        if (!child) continue;
        if (Task* leaf = get_next_subtask(child)) return leaf;
        if (!task_finished(child)) return nullptr;
    }
    return task->state == TASK_STATE::QUEUED ? task : nullptr;
}

bool task_is_personal(const Task* task) {
    return task && (task->task_type == type_of<EatTask>() || task->task_type == type_of<SleepTask>());
}

bool task_retry_blocks_fobble(const Task* task, entity_id fobble_id, f64 now) {
    if (!task || fobble_id == 0) return false;
    for (const TaskAssignmentRetry& slot : task->assignment_retries)
        if (slot.fobble_id == fobble_id && now < slot.retry_at) return true;
    return false;
}

namespace {

// The fobble whose live retry slot was just taken: its memo waited on that slot, so it looks again at its
// next seek. Nobody else's seek changes (an eviction happens only when every slot is live, and every slot is
// live after it), so the others' memos stand, rather than every idle worker of the owner walking the whole
// queue again. A group thread writes only its own group's fobbles; for a fobble of another group it raises
// the owner's generation, and every idle worker of the owner looks again.
void wake_evicted_fobble(const Task* task, entity_id evicted) {
    chunk_group_id group = 0;
    if (!find_entity_chunk_group_id(evicted, &group)) return;
    if (on_group_thread() && group != current_group_thread()) {
        raise_task_work_generation_for(task);
        return;
    }
    if (Fobble* fobble = get_fobble(evicted)) fobble->seek_memo.valid = false;
}

}  // namespace

void record_task_assignment_retry(Task* task, entity_id fobble_id, f64 now, f64 delay) {
    if (!task || fobble_id == 0) return;
    std::size_t victim = 0;
    f64 smallest = std::numeric_limits<f64>::max();
    for (std::size_t s = 0; s < TASK_ASSIGNMENT_RETRY_SLOTS; ++s) {
        TaskAssignmentRetry& slot = task->assignment_retries[s];
        if (slot.fobble_id == fobble_id) {
            slot.retry_at = now + delay;
            return;
        }
        if (slot.fobble_id == 0) {
            victim = s;
            break;
        }
        if (slot.retry_at < smallest) {
            victim = s;
            smallest = slot.retry_at;
        }
    }
    TaskAssignmentRetry& slot = task->assignment_retries[victim];
    if (slot.fobble_id != 0 && now < slot.retry_at) wake_evicted_fobble(task, slot.fobble_id);
    slot = {fobble_id, now + delay};
}

void defer_task_assignment(Task* task, f64 now) {
    if (task) task->next_assignment_attempt_time = now + TASK_MATERIAL_DEFERRAL_SECONDS;
}

bool task_has_generated_chunk_route(const Task* task, const Fobble* fobble) {
    if (!task || !fobble) return false;
    return route_between(fobble_tile(fobble), task->location);
}

namespace {

// One seek's walk over the owner's queue: who seeks, from where and at what time, the shared-state hold it
// walks in (let go of around each search of paths), the place of the queue under test, and what a walk
// that finds nothing leaves in the fobble's memo.
struct Seek_Walk {
    Fobble* fobble;
    TaskManager* manager;
    entity_id me;
    world_tile my_tile;
    f64 now;
    std::optional<World_Shared_Hold> hold{std::in_place};
    std::size_t place = 0;
    f64 wake_at = std::numeric_limits<f64>::infinity();
    bool required_refusal = false;

    // The memo of a fruitless walk wakes at the earliest time one of the leaves it passed stops waiting.
    void wake_by(f64 time) { wake_at = std::min(wake_at, time); }
};

// The leaf a place of the queue offers, as the walk found it. A step that lets go of the hold checks, on
// taking it back, that the place still holds this root and this QUEUED leaf.
struct Seek_Candidate {
    task_id root_id = 0;
    Task* root = nullptr;
    Task* leaf = nullptr;
    task_id leaf_id = 0;
    world_tile work_tile{};
};

// Where the walk goes after a step of the test of one place.
enum class Seek_Step {
    GO_ON,             // the leaf passed this step; the next one tests it
    REFUSED,           // a tool, material or stack it needs is missing
    NEXT_PLACE,        // passed over for now: the walk goes on at the next place
    SAME_PLACE_AGAIN,  // the place changed, or now holds another root: the walk tests it again
    ASSIGNED,          // the fobble took the leaf: the seek ends
};

// Whether the fobble's last walk, which found nothing, still stands but for the times it waited on: the
// owner's work generation and the fobble's position are as they were then, and that walk met no
// REQUIRED-tool refusal.
bool last_walk_stands(const Fobble* fobble, const TaskManager* manager) {
    const FobbleSeekMemo& memo = fobble->seek_memo;
    return task_seek_shortcut_enabled && memo.valid &&
           memo.work_generation == manager->work_generation.load(std::memory_order_acquire) &&
           memo.p == fobble->entity.p;
}

// The root at the walk's place and the leaf it offers a seek. A root gone or finished leaves the queue; a
// root without a runnable leaf, or whose leaf is personal (only the timetable gives those), is passed over.
Seek_Step leaf_at_place(Seek_Walk& walk, Seek_Candidate* candidate) {
    TaskManager* manager = walk.manager;
    const task_id root_id = manager->taskqueue[walk.place];
    Task* root = get_task(root_id);
    if (!root || task_finished(root)) {
        manager->taskqueue.erase(manager->taskqueue.begin() + static_cast<std::ptrdiff_t>(walk.place));
        return Seek_Step::SAME_PLACE_AGAIN;
    }
    Task* leaf = get_next_subtask(root);
    if (!leaf || task_is_personal(leaf)) return Seek_Step::NEXT_PLACE;
    *candidate = {.root_id = root_id, .root = root, .leaf = leaf, .leaf_id = leaf->id, .work_tile = leaf->location};
    return Seek_Step::GO_ON;
}

// Whether the leaf waits on a time before this fobble may take it: its deferral, a live retry slot of the
// fobble's, or a walk target of it remembered as unreachable.
bool leaf_waits_for_time(Seek_Walk& walk, Task* leaf) {
    if (leaf->next_assignment_attempt_time > walk.now) {
        walk.wake_by(leaf->next_assignment_attempt_time);
        return true;
    }
    if (task_retry_blocks_fobble(leaf, walk.me, walk.now)) {
        walk.wake_by(retry_blocks_until(leaf, walk.me, walk.now));
        return true;
    }
    if (f64 until = walk.now; leaf_walk_target_unreachable(leaf, walk.my_tile, walk.now, &until)) {
        walk.wake_by(until);
        return true;
    }
    return false;
}

// Whether no chunk route joins the fobble to the work; the fobble then waits a route retry on the leaf.
bool work_cut_off(Seek_Walk& walk, const Seek_Candidate& candidate) {
    if (route_between(walk.my_tile, candidate.work_tile)) return false;
    Task* leaf = candidate.leaf;
    // An exchange task that none of its owner's fobbles can reach would hold its claim for ever.
    if (leaf->task_type == type_of<ExchangeDepositTask>() || leaf->task_type == type_of<ExchangeWithdrawTask>())
        request_exchange_task_reach_check(candidate.leaf_id);
    // Only into a slot free for it. With every slot held by other cut-off fobbles' live waits, taking
    // one would free its holder to seek and take another, round and round: more cut-off workers than
    // slots would then write a slot of every such piece at every seek, and the walk-failure waits that
    // share the slots would not hold. The fobble still looks again only after the retry time (its memo
    // wakes then), as its slot would have had it.
    if (retry_slot_free_for(leaf, walk.me, walk.now))
        record_task_assignment_retry(leaf, walk.me, walk.now, TASK_ROUTE_RETRY_SECONDS);
    walk.wake_by(walk.now + TASK_ROUTE_RETRY_SECONDS);
    return true;
}

// Whether the leaf fells a tree too far from the fobble to be worth the walk for its wood.
bool tree_out_of_range(const Fobble* fobble, const Seek_Candidate& candidate) {
    if (candidate.leaf->task_type != type_of<WoodCutTask>()) return false;
    const world_pos corner = tile_to_world(candidate.work_tile);
    const f64 dx = static_cast<f64>(fobble->entity.p.x) - static_cast<f64>(corner.x);
    const f64 dy = static_cast<f64>(fobble->entity.p.y) - static_cast<f64>(corner.y);
    return std::sqrt(dx * dx + dy * dy) / static_cast<f64>(TILE_SIZE) > WOODCUT_TASK_TILE_RANGE;
}

// Whether a walk reaches work done beside its place (every leaf but a walk's), searched outside the hold.
Seek_Step test_work_reach(Seek_Walk& walk, const Seek_Candidate& candidate) {
    if (candidate.leaf->task_type == type_of<WalkTask>()) return Seek_Step::GO_ON;
    // Chunks that join say nothing of the tiles: the work may stand in a thicket or on an island of its
    // chunk. Work that no walk reaches is not given out, so that the worker takes work it can reach; the
    // place is remembered as a failed walk's target is, and passed over by every seek until then. The
    // search runs after the distance test, so that a tree too far to fell costs no search.
    walk.hold.reset();
    const bool reachable = work_reachable(walk.my_tile, candidate.work_tile);
    walk.hold.emplace();
    if (!place_unchanged(walk.manager, walk.place, candidate.root_id, candidate.leaf_id))
        return Seek_Step::SAME_PLACE_AGAIN;
    if (reachable) return Seek_Step::GO_ON;
    count_unreachable_work();
    remember_unreachable_walk_target(candidate.work_tile, walk.my_tile, walk.now);
    walk.wake_by(walk.now + UNREACHABLE_WALK_TARGET_SECONDS);
    return Seek_Step::NEXT_PLACE;
}

// The leaf's tool. One the fobble carries lets go of any tool claimed for the leaf; else the owner's best
// tool for it, searched outside the hold, is claimed. Without one, a leaf whose tool is REQUIRED is refused.
Seek_Step claim_tool(Seek_Walk& walk, const Seek_Candidate& candidate, const TaskToolSpec& tool) {
    if (tool.requirement == TASK_TOOL_REQUIREMENT::NONE || tool.action == TOOL_ACTION::NONE) return Seek_Step::GO_ON;
    Task* leaf = candidate.leaf;
    if (equipped_tool(walk.fobble, tool.action, tool.minimum_power)) {
        task_release_tool_claim(leaf);
        return Seek_Step::GO_ON;
    }
    item_id found = 0;
    walk.hold.reset();
    const bool got = find_best_owned_tool(tool.action, walk.fobble->entity.owner_id, walk.my_tile, candidate.work_tile,
                                          tool.minimum_power, walk.now, &found);
    walk.hold.emplace();
    if (!place_unchanged(walk.manager, walk.place, candidate.root_id, candidate.leaf_id)) {
        if (got) release_reserved_stack(found);
        return Seek_Step::SAME_PLACE_AGAIN;
    }
    if (got) {
        // A claim left from an earlier holder would stay reserved for nobody.
        if (leaf->claimed_tool_id != 0 && leaf->claimed_tool_id != found) task_release_tool_claim(leaf);
        leaf->claimed_tool_id = found;
        return Seek_Step::GO_ON;
    }
    task_release_tool_claim(leaf);
    return tool.requirement == TASK_TOOL_REQUIREMENT::REQUIRED ? Seek_Step::REFUSED : Seek_Step::GO_ON;
}

// The stack a haul fetches, when it has none yet.
//
// A haul takes only its owner's stacks that this fobble can get to: another player's goods are not the
// owner's to build or craft with, and a stack out of the fobble's reach would send it on a walk that
// fails. Without such a stack the leaf waits (deferred) until one appears. The search tests paths, so
// it runs outside the hold. When the owner has stacks but none within this fobble's reach, only this
// fobble waits (a slot of its own): a deferral would hold the haul back from the fobbles that can get
// to them, and a cut-off fobble seeking first at every expiry would keep it from them for ever.
Seek_Step find_material(Seek_Walk& walk, const Seek_Candidate& candidate) {
    Task* leaf = candidate.leaf;
    if (!fetches_material(leaf) || leaf_keeps_its_material(leaf)) return Seek_Step::GO_ON;
    const TypeInfo* material = hauled_material_kind(leaf);
    const player_id owner = walk.fobble->entity.owner_id;
    item_id found = 0;
    walk.hold.reset();
    const bool got = material && find_best_owned_item(material, owner, walk.my_tile, 1, &found);
    const bool out_of_reach = !got && material && !collect_owned_item_candidates(material, owner, 1).empty();
    walk.hold.emplace();
    if (!place_unchanged(walk.manager, walk.place, candidate.root_id, candidate.leaf_id)) {
        if (got) release_reserved_stack(found);
        return Seek_Step::SAME_PLACE_AGAIN;
    }
    if (got && leaf_keeps_its_material(leaf)) {
        release_reserved_stack(found);
        return Seek_Step::GO_ON;
    }
    if (got) {
        give_leaf_its_material(leaf, found);
        return Seek_Step::GO_ON;
    }
    if (out_of_reach && retry_slot_free_for(leaf, walk.me, walk.now)) {
        // With every slot held by other cut-off fobbles, taking one would reopen the haul to its holder,
        // whose seek would take another, round and round: past that many the haul is deferred instead.
        task_release_tool_claim(leaf);
        record_task_assignment_retry(leaf, walk.me, walk.now, TASK_MATERIAL_DEFERRAL_SECONDS);
        walk.wake_by(walk.now + TASK_MATERIAL_DEFERRAL_SECONDS);
        return Seek_Step::NEXT_PLACE;
    }
    return Seek_Step::REFUSED;
}

// A leaf refused for want of its tool, material or stack lets go of its tool claim. Without its REQUIRED
// tool it stays open to every seek, and the walk leaves no memo; else it is deferred for everyone and its
// root goes to the back of the queue.
Seek_Step refuse_leaf(Seek_Walk& walk, const Seek_Candidate& candidate, const TaskToolSpec& tool) {
    task_release_tool_claim(candidate.leaf);
    if (tool.requirement == TASK_TOOL_REQUIREMENT::REQUIRED) {
        walk.required_refusal = true;
        return Seek_Step::NEXT_PLACE;
    }
    defer_task_assignment(candidate.leaf, walk.now);
    walk.wake_by(candidate.leaf->next_assignment_attempt_time);
    move_root_to_back(walk.manager, walk.place);
    return Seek_Step::SAME_PLACE_AGAIN;
}

// The fobble takes the leaf, and a root that gave a leaf of its tree goes to the back of the queue. A leaf
// the assignment turns down lets go of its tool claim and is passed over.
Seek_Step assign_leaf(Seek_Walk& walk, const Seek_Candidate& candidate) {
    if (task_assign(candidate.leaf, walk.fobble)) {
        // The root is still at its place (the hold has been kept since the place was checked).
        if (candidate.leaf != candidate.root) move_root_to_back(walk.manager, walk.place);
        return Seek_Step::ASSIGNED;
    }
    task_release_tool_claim(candidate.leaf);
    return Seek_Step::NEXT_PLACE;
}

// The test of one place of the queue, step by step in the order that keeps the searches of paths for last:
// the leaf the place offers, the times it waits on, the chunk route to it, a tree's distance, the walk to
// the work, its tool, its material and a deposit's stack; then it is refused or taken.
Seek_Step seek_at_place(Seek_Walk& walk) {
    Seek_Candidate candidate;
    if (const Seek_Step step = leaf_at_place(walk, &candidate); step != Seek_Step::GO_ON) return step;
    if (leaf_waits_for_time(walk, candidate.leaf)) return Seek_Step::NEXT_PLACE;
    if (work_cut_off(walk, candidate)) return Seek_Step::NEXT_PLACE;
    if (tree_out_of_range(walk.fobble, candidate)) return Seek_Step::NEXT_PLACE;
    if (const Seek_Step step = test_work_reach(walk, candidate); step != Seek_Step::GO_ON) return step;

    const TaskToolSpec tool = candidate.leaf->tool;
    Seek_Step step = claim_tool(walk, candidate, tool);
    if (step == Seek_Step::GO_ON) step = find_material(walk, candidate);
    if (step == Seek_Step::GO_ON && !deposit_has_its_stack(candidate.leaf)) step = Seek_Step::REFUSED;
    if (step == Seek_Step::REFUSED) return refuse_leaf(walk, candidate, tool);
    if (step != Seek_Step::GO_ON) return step;
    return assign_leaf(walk, candidate);
}

// What a walk that found nothing leaves for the next seeks, and the line that says so.
void remember_fruitless_walk(const Seek_Walk& walk, u64 generation) {
    Fobble* fobble = walk.fobble;
    FobbleSeekMemo& memo = fobble->seek_memo;
    memo.valid = !walk.required_refusal;
    memo.work_generation = generation;
    memo.p = fobble->entity.p;
    memo.wake_at = walk.wake_at;
    log_fruitless_seek(fobble, static_cast<s64>(walk.manager->taskqueue.size()));
}

}  // namespace

void fobble_seek_task(Fobble* fobble) {
    if (!fobble || entity_is_destroyed(fobble->entity)) return;
    count_seek();
    require_own_fobble(fobble, "work seek");
    require_outside_shared_hold("work seek");
    const Player* owner = get_player(fobble->entity.owner_id);
    if (!owner || !owner->task_manager) return;
    TaskManager* manager = owner->task_manager;

    // An idle fobble seeks on every pass, so the fruitless seek must stay cheap: a memo that waits on no
    // deferral or retry slot holds whatever the time, and the clock is read only when one may have run out.
    const FobbleSeekMemo& memo = fobble->seek_memo;
    const bool memo_holds = last_walk_stands(fobble, manager);
    if (memo_holds && memo.wake_at == std::numeric_limits<f64>::infinity()) return;
    const f64 now = task_clock_now();
    if (memo_holds && now < memo.wake_at) return;
    // Asked after the memo: both only end the seek, and working out the hour of the owner's day for every
    // idle fobble of every pass cost more than the memo itself. The owner is at hand: asked of it directly
    // rather than looked up a second time.
    if (fobble->entity.owner_id != 0 && !owner_timetable_allows_work(owner)) return;

    Seek_Walk walk{
        .fobble = fobble, .manager = manager, .me = fobble->entity.id, .my_tile = fobble_tile(fobble), .now = now};
    const u64 generation = manager->work_generation.load(std::memory_order_acquire);
    while (walk.place < manager->taskqueue.size()) {
        const Seek_Step step = seek_at_place(walk);
        if (step == Seek_Step::ASSIGNED) return;
        if (step == Seek_Step::NEXT_PLACE) walk.place += 1;
    }
    remember_fruitless_walk(walk, generation);
}

s64 task_seeks_asked() {
    std::lock_guard lock(seek_counts_mutex);
    s64 total = ended_threads_seeks.load(std::memory_order_relaxed);
    for (const Seek_Count* count : live_seek_counts) total += count->count.load(std::memory_order_relaxed);
    return total;
}

bool task_assign(Task* task, Fobble* fobble) {
    if (!task || !fobble || entity_is_destroyed(fobble->entity)) return false;
    require_own_fobble(fobble, "task assignment");
    World_Shared_Hold hold;
    if (task->state != TASK_STATE::QUEUED) return false;
    bool personal_of_another = false;
    visit_task_kind(task, [&]<class Kind>(Kind& kind) {
        if constexpr (std::is_same_v<Kind, EatTask> || std::is_same_v<Kind, SleepTask>)
            personal_of_another = kind.target_fobble_id != fobble->entity.id;
    });
    if (personal_of_another) return false;

    TaskManager* manager = task_manager_for_task(task);
    if (manager) {
        auto queued = std::find(manager->taskqueue.begin(), manager->taskqueue.end(), task->id);
        if (queued != manager->taskqueue.end()) manager->taskqueue.erase(queued);
    }
    task->state = TASK_STATE::ASSIGNED;
    task->assigned_fobble_id = fobble->entity.id;
    fobble->assigned = true;
    fobble->taskid = task->id;
    fobble->seek_memo.valid = false;
    fobble->seek_memo.logged_count = -1;
    // The work generation stands: an assignment only takes a piece of work out of the queue, so a fobble
    // whose seek found nothing to take still finds nothing, and its memo may hold. With many workers, the
    // assignments would otherwise send every idle worker of the owner through the whole queue again each time.
    log(LOG_NONE, LOG_TOPIC_TASKS, "task.assign id=% type=% owner=% fobble=%", task->id,
        type_display_name(task->task_type), task->owner_id, fobble->entity.id);
    const bool task_recorded = record_task_committed_change(task, CommittedWorldOperation::UPDATE, 0);
    const bool fobble_recorded = record_entity_committed_change(&fobble->entity, CommittedWorldOperation::UPDATE);
    if (!task_recorded || !fobble_recorded)
        fatal_assertion("task assignment publication failed task=% fobble=%", task->id, fobble->entity.id);
    return true;
}
