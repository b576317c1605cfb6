#pragma once

// One of the eight chunk groups: a set of chunks simulated by one thread, the creatures living in them,
// the item stacks that lie in them or are held there, the production events and the committed-change
// journal of what changed inside it during a frame.
//
// Shared state while the groups step. Between the two frame barriers the eight group threads run at the same
// time as each other and never at the same time as the main thread, which runs every other stage of the
// frame and so needs no lock for anything below. The table says, for each kind of state, who may write it
// while the groups run, who may read it, and by what means; a change that adds a kind of sharing adds its
// row here. The checks are those of game/chunk/thread_roles.h; they stay on in every build.
//
// - a chunk's structure: its tiles, occupancy cells and which blocks its storage holds
//     writes: nobody; the main thread (commands, their undo, the finalised destroy), a generation worker before
//       READY
//     reads: any group: the walk rule, path searches, a walker at a border; structure and immutable facts (kind, id)
//     means: checked: a group thread that would change a cell stops (`require_off_group_threads`)
// - a block's own fields (health, growth, state, progress)
//     writes: the group whose chunk holds the block
//     reads: that group only; what another group needs of it beyond kind and id it asks the main thread for
//     means: ownership
// - creatures (fobbles, cows, pigs) and what they carry in their own fields
//     writes: the group whose storage holds the creature, even while it stands in another group's chunk, until
//       migration (main thread, groups parked) moves it; that thread changes it field by field and never writes the
//       record back whole: other threads read its carried slots under the hold, and the main thread copies it into
//       the view
//     reads: that group; other groups read `creature_view` (game/entity/creature_view.h) only
//     means: the view is built by the main thread before the start barrier; recording another group's creature stops;
//       migration moves records between storages, so code keeps creature ids across frames, never pointers
// - a creature's publication (`record_entity_committed_change`)
//     writes: the creature's own group's journal, without the hold; the hold only when a carried slot must follow
//       the creature to a new tile (its stack may lie in another group's pool) or the creature is in no group (host
//       journal)
//     reads: the main thread (merge)
//     means: ownership of the creature and of the journal's owner part; the hold as said
// - effects on another group's creature (told to seek work, damage, a task released under it)
//     writes: the sending group, into its own `creature_effects_out`
//     reads: the main thread
//     means: `send_creature_effect`; applied after the end barrier and before the journal merge, in group id order
//       and then send order, recorded in the holding group's journal (game/entity/creature_effects.h)
// - item pools, slot storages (ground, carried, workshop, exchange) and each group's by-kind indexes
//     writes: any group
//     reads: any group
//     means: the pool's item lock (`ChunkGroup::item_mutex`, through `Item_Pools_Hold` or the item store's
//       `Item_Hold`): it guards the group's pool, its ground, its two by-kind indexes and the slot storages of the
//       holders whose stacks lie in that pool (the creatures of the group, the workshops and exchanges of its
//       chunks): a stack always lies in its holder's pool. An operation takes the locks of every pool it touches
//       at once, in group-id order, so the groups work on their own pools side by side and never deadlock; a
//       search over every group takes one pool at a time and reserves in a hold of its own after a re-check.
//       A ground index's extent (the box of its stacks' tiles) is written under that lock, or by the main
//       thread's walk over the grounds, and read by any thread without it (a sequence counter gives a box
//       whole at one moment): the nearest-stack search passes over a ground whose box lies farther off than
//       its best so far and never takes that ground's lock.
//       No pointer leaves the hold that produced it: a lookup that hands one out requires its pool's lock on a
//       group thread (checked in `get_item_pool` and `resolve_item_slot_storage`)
// - exchange custody: an exchange's custody slots and stacks, its custody index by player and the records of
//   their changes (game/economy/exchange_custody.h)
//     writes: any group (a worker completing a deposit or withdrawal at an exchange of any group, a withdraw
//       task released); the main thread (orders, cancellations, settlement)
//     reads: the same
//     means: the item lock of the exchange's pool, taken once by the outermost custody operation over its
//       amount check, its stack changes and its records: custody is a holder's slot storage like any other,
//       and one hold over the check and the change keeps two groups' workers from both spending one reserve.
//       The journal entries follow the exchange's group (the other group writes its own part of it)
// - the item locator table (game/item/item_locator_table.h)
//     writes: any group
//     reads: any group
//     means: the lock of the entry's stripe (the table is striped by id, so the groups rarely meet on one),
//       taken inside each access and after the pool locks, nothing taken under it; an entry of a stack changes
//       only under the lock of the pool that holds the stack, so a locator read under that pool's lock stays
//       true for the hold
// - stockpile grids, their `current` counts and the room index beside the table (each stockpile's first free
//   slot, the owners with a free tile; game/stockpile/stockpile_table.h)
//     writes: any group
//     reads: any group; the room index the main thread only, with the groups parked (the haul pass, the choice)
//     means: the shared-state hold (which takes every pool's lock): an item operation that puts a stack into or
//       takes one out of a stockpile takes the hold; a grid slot's stack fields (`stack_id`, `pool_id`,
//       `pool_index`) also follow the lock of the pool of the stack it holds. The room index is written by the
//       recount inside the same hold (an owner enters or leaves the owners with room there); the table and its
//       owner and chunk indexes are the main thread's, groups parked
// - players' task managers and their tasks (game/task/)
//     writes: the main thread alone, while the groups are parked (checked): the players table, every storage's
//       content and id index (adds, removals, teardown), the record of the storages that hold hauls waiting for
//       items (changed by the same adds, removals and resets), task creation and the task id counter; so groups
//       look tasks up by id (`get_task`, `task_manager_for_task`, `task_manager_contains`) without the hold,
//       and the addresses answered stay valid for the frame; the announcement of available items reads the
//       haul record under the hold, from any group
//     a group's own fobble's ASSIGNED or RUNNING task: its work members (`walk_failed`, `claimed_tool_id`, haul
//       state, found item, `revision`) by that group without the hold; no other thread reads them meanwhile
//     under the hold, taken once by the outermost caller so that a state test and its change are one hold: a
//       task's `state`, assignment, tree links and queue place, every other task, the queues and the bed
//       claims (the parent unlink and the claim releases check it); a claim release's change and its
//       publication happen in one hold, and a carried stack is put down only by its carrier's group (checked)
//     the timetable services read the players table, the timetables and the world clock, which only the main
//       thread changes while the groups are parked: they take nothing
// - the task lifecycle on a group thread (game/task/): a seek, an assignment, start, completion, failure,
//   cancellation, re-queueing, the release of a fobble and the announcement of available items
//     writes: a group thread, for its own group's fobbles and their tasks; the main thread; the schedule pause
//       is main-thread only (checked: it frees a fobble's behaviour tree)
//     reads: any group
//     means: each is one shared-state hold taken by its outermost call (journal locks after it). No path
//       search runs under the hold (checked): a lifecycle procedure lets go before its fobble seeks and takes a
//       new hold for its steps after the seek; the seek walks the queue in the hold, lets go around each route
//       test, checks on its return that the root at its place and its leaf are unchanged (else gives back a
//       tool reserved meanwhile and tests that place again) and assigns in the hold. Seeking, assigning or
//       releasing another group's fobble from a group thread stops; such a fobble is sent SEEK_WORK or
//       RELEASE_TASK (the creature effects row), and a group wakes another group's fobbles by what the
//       creature view saw of them, each at most once a frame
// - a fobble's behaviour tree (game/behaviour/)
//     writes: the fobble's group thread: built at the pick-up, ticked, freed when the tree finishes, when the
//       fobble dies, and at the fobble's next step when a cancellation made on another thread left it behind
//       (the pick-up replaces it, a step without a task frees it); the main thread: the schedule pause, the
//       finalised destroy and the groups' reset free it; migration moves it with its record
//     reads: the fobble's group thread
//     means: ownership by the fobble's record, no lock: a cancellation on another thread releases the fobble
//       (or sends RELEASE_TASK) but never touches its tree; the tick table is filled before the groups step
// - the fobble step (game/behaviour/fobble_update.h)
//     writes: the group's own fobbles and journal; through its task calls the owner's task manager, the tree's
//       other tasks, stacks a release puts down, a sleeping task's bed claim and a workshop's craft cycle
//     reads: its fobble's task by id, without the hold, as the own fobble's ASSIGNED or RUNNING task
//     means: a hunger-only step and a RUNNING tick take no hold (the leaves' item calls take their own); the
//       pick-up, the finish (whose test that the task is still the fobble's and a failed craft's reset of
//       its workshop share one hold) and a death take the shared-state hold inside their calls, never around
//       a seek; a death does all it does in one hold and seeks nowhere
// - the walking and work leaves (game/behaviour/walk_leaf.h, game/behaviour/work_leaves.h)
//     writes: the fobble, its task's work members (walk failure, claimed tool, haul state) and the blocks,
//       workshop, production events and journal of the fobble's own group: the Walk reports arrival only
//       when the target's tile lies in that group, and a chunk never changes group (a block of another group
//       stops the process)
//     reads: READY chunks' tiles and occupancy for planning and the per-step walk check, without any hold
//       (only the main thread changes them), with per-thread search tables
//     means: ownership; item calls take their locks themselves; a harvest's spawn and its three records, a
//       tool's claim lifted for its transfer (and put back when it fails), the close of a craft order's cycle
//       and the wood cutter's lines about other tasks each run in one shared-state hold; stacks are kept by
//       id across holds
// - a group's crossing notes (`EntityStorage::crossing_notes`, game/object/entity_storage.h)
//     writes: that group's thread (a step of its own creature into another chunk); the main thread (every add
//       to the storage; the search for crossers takes the list and notes again the creatures that must wait)
//     reads: the main thread, in the simulate stage before the groups step
//     means: ownership: the group's thread writes only its own list while the groups run, the main thread only
//       while they are parked; the frame barriers order the two
// - the hauling, hunting, eating and sleeping leaves (game/behaviour/haul_leaves.h, hunt_leaf.h, need_leaves.h)
//     writes: the fobble and its task's work members; the creatures and blocks of the fobble's own group (a
//       strike, a build-site delivery, a delivery into a workshop); stacks, stockpile grids, tasks and bed claims
//       of any group
//     reads: a prey or a bed's claimant of another group from `creature_view` only; a strike needs the prey in
//       the fobble's own group and reads it live
//     means: each leaf takes the shared-state hold once around its work on stacks, grids, tasks and claims (a
//       kill's meat spawn with its three records, a drop's check, transfer and record) and keeps no pointer past
//       it; steering, planning and the strike timer take none
// - the haul scheduler and the stockpile table (game/stockpile/)
//     writes: the main thread alone, while the groups are parked (checked): stockpile creation, removal and
//       teardown; each frame's haul scheduling, which writes a stack's RESERVED, a grid slot, `current` and the
//       owner's task manager and records into the stockpile's, the stack's and the host journal
//     reads: the main thread; the groups read grids under the hold (above)
//     means: parked groups; a cancelled haul's release of its tile and the stacks' haul waits are written under
//       the shared-state hold by whichever thread cancels, and read by the scheduler with the groups parked
// - the players table's remembered order and the passes that start from a few players
//   (`order_players_as_table`, game/player/authoritative_players.h): the timetable pass from the owners its
//   gathering met, broadcasts from the bound sessions, the wake-up of every player from the fobbles' owners,
//   the login's task trees and the active-task lookups from the storages that hold tasks
//     writes: the main thread alone (checked), when one of those passes asks and the table changed since
//     reads: the main thread alone
//     means: main-thread data, no lock; a group thread that asks stops (`require_off_group_threads`), so the
//       wake-ups asked on group threads keep their own ways, and the announcement of available items orders
//       the players it wakes by the table only off the group threads (on one, the gathered wake-ups are
//       sorted when they run)
// - a player's task work generation (`TaskManager::work_generation`) and a fobble's seek memo
//     writes: the generation: any group under the hold, or the main thread; the memo: the fobble's group
//     reads: the generation: any group, before taking the hold (an atomic); the memo: the fobble's group
//     means: the generation is atomic, raised after each change it stands for; a seek that skips its walk
//       answers as if it ran before any change made meanwhile
// - `entity_group_index`, `block_chunk_index`, the chunk table and group membership
//     writes: nobody; the main thread while the groups are parked
//     reads: any group; every thread keeps its own memory of recent chunk-table answers (`get_chunk`)
//     means: written only while the groups are parked; a chunk made or removed moves an atomic revision, and a memory behind it is dropped
// - a storage's id index and creature handles (game/object/entity_storage.h): the handle slots and each stored
//   creature's `storage_handle`, and the place a recorded creature change carries
//     writes: the main thread while the groups are parked (adds, migration, removals, reindexing give and free
//       handles); a group thread writes a place only into the journal it records into
//     reads: any group (lookups by id); the main thread follows places when it takes the merged changes
//     means: written only while the groups are parked; a place or handle is checked against the creature's id on
//       every use and a freed slot names no creature, so one kept across a migration or a removal leads to no other
//       creature and never to a freed record: the lookup by id answers instead
// - a group's journal
//     writes: any group (the journal follows the object, not the thread)
//     reads: the main thread (merge)
//     means: the owning group writes its entries without a lock; every other group writes a part of the journal
//       that is its own alone (`from_other_groups`); the main thread folds the parts in after the end barrier
// - a creature's hint of its journal entry (`Entity::journal_entry`)
//     writes: whichever thread records the creature: its own group (checked), or the main thread
//     reads: the same thread, against only the entries it is itself writing (its own journal, its own part, or a
//       journal whose lock it holds)
//     means: ownership, like the creature's revision; the hint is checked against the entry's identity on every
//       use, so one left from another frame, journal or thread leads to no other entry
// - a chunk's acting blocks (game/chunk/acting_blocks.h)
//     writes: the group whose chunk it is (its blocks' recorded changes); the main thread while parked
//     reads: that group (its steps)
//     means: ownership, like the blocks' own fields
// - the lists of chunks whose blocks changed (game/chunk/chunk_block_changes.h)
//     writes: each group into a list of its own; the main thread and threads without a group into one more, under
//       its lock
//     reads: the main thread (the generated-block checkpoint), while the groups are parked
//     means: one list per writer
// - the host journal
//     writes: any group (objects outside every group)
//     reads: the main thread (merge)
//     means: its lock, taken after the hold
// - a group's economic events (with its block of reserved event ids), step clock and effect outbox
//     writes: that group
//     reads: that group
//     means: ownership; the main thread changes them only while the groups are parked
// - the persistence dirty and delete queues
//     writes: any group
//     reads: the main thread, once a frame
//     means: the persistence-queue mutex
// - id counters (blocks, items, creatures, craft orders, tasks; players, orders, contracts, events)
//     writes: any group
//     reads: any group
//     means: atomic counters
// - a workshop in its craft cycle (recipe, the order it serves, progress, orders, state)
//     writes: the workshop's group (the crafting worker stands there), or the main thread
//     reads: that group
//     means: ownership, checked (a cycle of another group's workshop stops); consuming the inputs and placing the outputs each
//       run, publication included, in one shared-state hold; the live craft-order count is lowered under it (the
//       main thread raises it while the groups are parked)
// - the order of a craft task tree cancelled on a group thread (a failed haul, a starving worker), which must wait
//   again or have its cycle abandoned (game/block/craft_order_release.h)
//     writes: the cancelling group, into its own `creature_effects_out` (a RELEASE_CRAFT_ORDER effect, no creature)
//     reads: the main thread
//     means: `queue_creature_effect` (game/chunk/creature_effect_queue.h); applied with the creature effects after the end barrier, the workshop and order
//       found again by tile and ids, the changes recorded in the workshop's group's journal; off the group threads the
//       release is applied at once
// - the exchange tasks a seek found out of its fobble's reach (game/task/exchange_task_reach.h)
//     writes: any group and the main thread (a seek appends the task id)
//     reads: the main thread, after the groups' step (the owner's fobbles are judged and the task cancelled there)
//     means: its own mutex, held only to append or to take the whole list; nothing else is taken under it
// - a resource block's growth and depletion (game/block/resource_blocks.h)
//     writes: the group whose chunk holds the block: the block, that group's item pool, events and journal
//     reads: that group
//     means: ownership, checked for a depletion; a depletion takes item and event ids and may merge into a
//       stack another group has reserved, so its spawn and its three records run in one shared-state hold;
//       the tree's wake-up of idle fobbles is gathered and runs on the main thread after the groups' step
// - the recipe catalogue
//     writes: nobody; the main thread at start-up, before any group thread exists
//     reads: any group, without a lock
//     means: filled once by `init_recipes`
// - the rules of the creature effects (`creature_effect_rules`, game/entity/creature_effects.h)
//     writes: nobody; the main thread at start-up (the task system's rules put in with the groups' updates)
//     reads: any group (an effect on a creature of its own), the main thread (the queued effects)
//     means: filled once before the groups step, read-only afterwards, no lock
// - the hooks through which a block or task step reaches the floors above it: the announcement of a felled tree's
//   logs (`resource_block_hooks`, game/block/resource_blocks.h) and the release of a stockpile haul's tile and a
//   withdrawal's custody (`task_claim_hooks`, game/task/task_claims.h)
//     writes: nobody; the main thread at start-up, before the groups step
//     reads: any group, without a lock
//     means: filled once by their installers (`install_item_announcement_hook`, `install_stockpile_haul_claim`,
//       `install_withdrawal_custody_claim`)
// - the item store's holder table (`item_holder_table`, game/item/item_holders.h)
//     writes: nobody; the main thread at start-up, before any group thread steps
//     reads: any group, without a lock: every stack put into or taken out of a stockpile, every stockpile
//       republished after a transfer, every stack a carrier puts down
//     means: filled once by `install_stockpile_item_holder` and `install_entity_item_holder`; the rules it
//       holds take the locks of the code they run (a grid write its shared-state hold)
// - the log levels of the file and the console, and the log file's limits (definitions/logger.h, engine/log_file.h)
//     writes: nobody; the main thread at start-up, before any group thread exists
//     reads: any group, on every log call (the levels) or the log worker (the limits)
//     means: atomics (the levels, so that a test may change them between runs) and the log file's own lock (the
//       limits)
// - the players table, contracts, exchange orders and transactions
//     writes: nobody; the main thread
//     reads: any group
//     means: written only while the groups are parked
// - the walk search budgets and the failed walk searches counted per walker (game/chunk/walk_search_budget.h)
//     writes: each group thread its own group's record; the main thread (and threads without a group) one more
//     reads: the same thread
//     means: one record per group id, and one for the threads without a group, which never run beside the
//       groups; the main thread resets them while the groups are parked
// - the remembered unreachable walk targets and the walk counts (game/navigation/unreachable_walk_targets.h)
//     writes: any group (a walk whose search failed; the counts of every walk), the main thread (reset)
//     reads: any group (a walk before it searches, a seek before it gives a task)
//     means: the table's own lock, taken inside each call, never during a search nor with a later lock held;
//       the counts are relaxed atomics. The chunks' navigation epochs it compares (game/chunk/navigation_epoch.h)
//       are atomics raised by the main thread (occupancy changes, chunks made READY) and by a generation worker
//       (a chunk not yet READY)
// - the chunks' component labels (game/navigation/chunk_components.h)
//     writes: the main thread (or a thread without a group), while the groups are parked: before the start
//       barrier, and whenever asked after the world changed
//     reads: any group (a seek's route test, the owned item and tool searches)
//     means: no lock: brought up to the world before the start barrier, and the structure of READY chunks
//       stands until the groups are parked again; a group that finds them behind the world searches instead
// - the wake-ups of idle fobbles asked on the group threads (game/task/task_manager.h)
//     writes: each group thread its own list of woken owners
//     reads: the main thread, after the end barrier (`run_gathered_wakeups`)
//     means: one list per group
// - path searches (game/navigation) and their tables
//     writes: nothing shared; each thread keeps its own search tables
//     reads: any group's chunk state, tiles and walk rule (`is_traversable`); a chunk's tiles only once it is READY
//     means: no lock, and never under the hold: the owned item and tool searches copy their candidates out in one
//       hold, search paths outside it and reserve in a second hold only a stack that is still free
//
// Lock order: the tile map `mutex` (the shared-state hold) first, then the pools' item locks in group-id order,
// then the lock of one item locator stripe, then a journal's lock; nothing takes a lock while it holds a later
// one (checked for the hold and the pool locks). The shared-state hold takes every pool's item lock after its mutex, so the
// code that keeps other shared state under the hold (task state, claims, stockpiles, workshops) may touch any
// item in it; an item operation takes only the pools it touches, which is what lets eight groups move their
// own items at the same time. The hold is taken once, by the outermost operation that needs it; operations
// called inside it see that their thread holds it and do not take it again; the same holds for pool locks,
// so an outer item operation takes the locks of everything its inner steps touch. A placement and its
// publication run in one hold. Path searches never run under a hold. Code keeps ids across frames and across
// holds, never pointers. The main-thread steps of the rule run in the simulate stage, whose sequence stands
// above the groups (game/simulation/chunk_group_step.h, chunk_group_migration.h): the crossers migrate, then
// `run_chunk_groups` builds the creature view before the start barrier and applies the queued creature
// effects after the end barrier (`pass_chunk_group_frame` passes the barriers); the journals are merged after
// that.

#include "engine/math/vec2l.h"
#include "game/chunk/chunk.h"
#include "game/object/containers/economic_event.h"
#include "game/object/containers/creature_effect.h"
#include "game/object/containers/item_pool.h"
#include "game/object/stack_index/ground_stack_index.h"
#include "game/object/entity_storage.h"
#include "game/chunk/committed_change_journal.h"

#include <mutex>
#include <thread>
#include <vector>

inline constexpr s64 CHUNK_GROUP_COUNT = 8;
// A chunk joins a neighbour's group only while that group holds fewer chunks than this.
inline constexpr s64 CHUNK_GROUP_CHUNK_LIMIT = 16;

// What the last walk over a group's ground for stacks to hand to other groups depended on: the ground's
// own changes, the chunk table's revision and the count of chunks given to groups. Empty until a walk.
struct Ground_Walk_Marks {
    bool walked = false;
    u64 ground_changes = 0;
    u64 chunk_storage_revision = 0;
    u64 chunk_assignments = 0;
    bool operator==(const Ground_Walk_Marks&) const = default;
};

struct ChunkGroup {
    chunk_group_id id = 0;  // 1 to 8, its place in the tile map's group array plus one
    bool active = false;    // only active groups step, are validated, migrate and are found by id
    std::vector<chunk_key> chunks;  // in the order they joined
    // `chunks` found once per frame by the group's thread before its steps, so that a step does not look
    // every chunk up again: no chunk leaves the tile map while the groups step (only the main thread
    // removes chunks, and never one of a group). Valid from `pre_update_chunk_group` to
    // `post_update_chunk_group` of the same frame.
    std::vector<Chunk*> frame_chunks;
    bool frame_chunks_found = false;
    // The chunk table's revision when `frame_chunks` were found: while it stands, every chunk found then is
    // still in the table, and the check after the steps need not look them up again.
    u64 frame_chunks_revision = 0;
    EntityStorage entities;  // every creature whose position lies in the group's chunks
    ItemPool item_pool;
    ItemSlotStorage world_item_slots;  // the ground of the group
    GroundStackIndex ground_stacks;    // the ground's stacks by kind, kept by the item store
    // What the main thread's last walk over the ground for stacks to hand to other groups saw; main thread
    // only (`migrate_items_out`).
    Ground_Walk_Marks ground_walk;
    // The stacks of this group's pool that lie in a stockpile's grid, by kind, kept by the item store; with
    // `ground_stacks` it names every stack a search for a player's own items may take.
    GroundStackIndex stockpile_stacks;
    // The lock of the item state above (pool, ground, indexes) and of the holders whose stacks lie in the
    // pool; the rule above says who takes it and in which order.
    std::mutex item_mutex;
    CommittedChangeJournal committed_changes;
    EconomicEventStorage economic_events;
    // Effects on other groups' creatures sent during the frame; written only by this group's thread while
    // the groups run, applied and emptied by the main thread after they finish.
    CreatureEffectOutbox creature_effects_out;
    // The step clock, the group thread's own: the main thread changes it only while the thread waits.
    f64 accumulator = 0;  // simulated seconds owed
    f64 gt = 0;           // simulated seconds since activation
    // Written by the main thread before it passes the frame start barrier, read by the group after it.
    f64 frame_dt = 0;
    bool should_exit = false;
    std::thread thread;
};
