#include "game/stockpile/stockpile_hauling.h"

#include "definitions/logger.h"
#include "engine/containers/flat_id_map.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item.h"
#include "game/item/item_store.h"
#include "game/player/authoritative_players.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_table.h"
#include "game/stockpile/stockpile_world.h"
#include "game/task/task_claims.h"
#include "game/task/task_clock.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "game/task/task_trees.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace {

// Stack id → the task-clock time its wait ends. Written under the shared-state hold (a cancellation may run
// on any group's thread), read by the scheduler with the groups parked. Flat: the scheduler asks after
// hundreds of waiting logs every frame.
Flat_Id_Map<f64> haul_waits;

// Every wait set, by the time it ends, soonest first (a heap): the table's waits leave it in that order, so a
// frame looks only at those that ended rather than at the whole table. A stack's wait set again leaves its
// earlier end here; when that end comes the table's later one stays.
struct Haul_Wait_End {
    f64 at = 0;
    item_id stack = 0;
};
std::vector<Haul_Wait_End> haul_wait_ends;
bool ends_later(const Haul_Wait_End& a, const Haul_Wait_End& b) { return a.at > b.at; }

void set_haul_wait(item_id stack, f64 until) {
    haul_waits[stack] = until;
    haul_wait_ends.push_back({until, stack});
    std::push_heap(haul_wait_ends.begin(), haul_wait_ends.end(), ends_later);
}

bool item_has(const ItemStack* stack, ITEM_STATE flag) { return item_state_has(stack->state, flag); }

bool schedulable_log(const ItemStack* stack) {
    return stack && stack->item_type == type_of<Log>() && stack->count > 0 &&
           !item_has(stack, ITEM_STATE::DESTROYED) && !item_has(stack, ITEM_STATE::RESERVED);
}

// Whether one of the owner's stockpiles could take a haul now: below capacity with a tile neither held nor
// promised, as `find_best_stockpile_for_owner` asks of each. The room index keeps it as the slots change.
bool owner_has_free_tile(player_id owner) { return owner_has_stockpile_room(owner); }

// The owners with a stockpile tile free, taken from the room index once a call: a log can be hauled only for
// them. A pass only promises tiles, never frees one, so an owner left out stays out; one whose last tile a haul
// takes leaves.
// Flat: the pass asks after the owner of every fobble of a group it marks.
class Owner_Set {
public:
    bool contains(player_id owner) const { return owners_.find(owner) != owners_.end(); }
    void insert(player_id owner) { owners_.try_emplace(owner); }
    void erase(player_id owner) { owners_.erase(owner); }
    bool empty() const { return owners_.empty(); }

private:
    Flat_Id_Map<u8> owners_;
};

Owner_Set owners_with_room() {
    Owner_Set owners;
    for (const auto& [owner, stockpiles] : stockpile_owners_with_room()) {
        (void)stockpiles;
        owners.insert(owner);
    }
    return owners;
}

// Whether the group holds a live fobble of such an owner. Without one, the fobble nearest any of its tiles
// belongs to nobody who could take the log, so none of its logs needs the nearest-fobble search. The walk
// stops at the first such fobble: in a working world that is one of the first, and reading every record of
// a group to learn one fact cost a miss per fobble.
bool group_may_haul(ChunkGroup* group, const Owner_Set& owners) {
    return bucket_array_find(&kind_array<Fobble>(&group->entities), [&](const Fobble& fobble) {
               return fobble.entity.owner_id != 0 && !entity_is_destroyed(fobble.entity) &&
                      owners.contains(fobble.entity.owner_id);
           }).record != nullptr;
}

// The fobbles of one group as `get_closest_fobble` walks them (storage order, destroyed ones too), their
// positions side by side and filed in a grid of at most 16 × 16 cells over the box they stand in: a group's
// logs are many, and a walk over every fobble for each would cost logs × fobbles a frame. Nothing in a
// scheduling pass moves, adds or removes a fobble, so what is gathered at the group's first log holds for its
// last.
struct Group_Fobbles {
    bool gathered = false;
    std::vector<world_pos> positions;
    std::vector<Fobble*> fobbles;
    f32 origin_x = 0, origin_y = 0, cell_width = 1;
    s64 columns = 0, rows = 0;
    std::vector<u32> cell_start;  // per cell (row by row) and one past the last: where its fobbles begin
    std::vector<u32> by_cell;     // indices into `positions`, each cell's in storage order
    std::vector<u32> cell_of;     // per fobble, kept for their storage only
    std::vector<u32> next;
    // Per cell: 1 when every point of it stands nearer a worker who cannot take a log (one whose owner has
    // no free stockpile tile, an unowned or a destroyed one) than any worker who could, so that a log there
    // needs no search: its nearest worker is not one to haul it. Marked at the group's first log.
    bool marked = false;
    std::vector<u8> no_hauler_near;
    // Scratch of the marking, kept for their storage only.
    std::vector<s32> rings_to_hauler;  // per cell
    std::vector<u8> keeper;            // per cell
    std::vector<u32> frontier, next_frontier;
};

// No cell narrower than eight tiles: a log's nearest worker is then most often within a ring or two.
constexpr f32 HAUL_CELL_MIN_WIDTH = static_cast<f32>(8 * TILE_SIZE);
constexpr s64 HAUL_GRID_SIDE = 16;

s64 cell_coordinate(f32 v, f32 origin, f32 width) { return static_cast<s64>(std::floor((v - origin) / width)); }

void gather_group_fobbles(Group_Fobbles* g, ChunkGroup* group) {
    g->gathered = true;
    g->marked = false;
    g->positions.clear();
    g->fobbles.clear();
    bucket_array_for_each(&kind_array<Fobble>(&group->entities), [&](Fobble& fobble) {
        g->positions.push_back(fobble.entity.p);
        g->fobbles.push_back(&fobble);
    });
    g->columns = g->rows = 0;
    if (g->positions.empty()) return;
    f32 min_x = g->positions[0].x, max_x = min_x, min_y = g->positions[0].y, max_y = min_y;
    for (const world_pos& p : g->positions) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    }
    g->origin_x = min_x;
    g->origin_y = min_y;
    g->cell_width = std::max(HAUL_CELL_MIN_WIDTH, std::max(max_x - min_x, max_y - min_y) / static_cast<f32>(HAUL_GRID_SIDE));
    g->columns = cell_coordinate(max_x, min_x, g->cell_width) + 1;
    g->rows = cell_coordinate(max_y, min_y, g->cell_width) + 1;
    const std::size_t cells = static_cast<std::size_t>(g->columns * g->rows);
    g->cell_start.assign(cells + 1, 0);
    std::vector<u32>& cell_of = g->cell_of;
    cell_of.resize(g->positions.size());
    for (std::size_t i = 0; i < g->positions.size(); ++i) {
        const s64 x = cell_coordinate(g->positions[i].x, g->origin_x, g->cell_width);
        const s64 y = cell_coordinate(g->positions[i].y, g->origin_y, g->cell_width);
        cell_of[i] = static_cast<u32>(y * g->columns + x);
        g->cell_start[cell_of[i] + 1] += 1;
    }
    for (std::size_t c = 1; c <= cells; ++c) g->cell_start[c] += g->cell_start[c - 1];
    g->by_cell.resize(g->positions.size());
    g->next.assign(g->cell_start.begin(), g->cell_start.end() - 1);
    for (std::size_t i = 0; i < g->positions.size(); ++i) g->by_cell[g->next[cell_of[i]]++] = static_cast<u32>(i);
}

// Marks the cells of `no_hauler_near`. A worker who could haul, standing k cells away by the larger of the
// two axis steps, is at least (k - 1) cells' width from every point of a cell; a worker who cannot, in the
// cell itself, is at most its diagonal from each of them, and in a neighbouring cell at most twice that.
// So a cell holding a worker who cannot haul is passed by when the nearest cell holding one who can is 3
// or more away, and one whose neighbour holds such a worker when it is 4 or more away (the nearest is then
// strictly nearer, whatever the rounding of the distances).
void mark_cells_without_hauler(Group_Fobbles* g, const Owner_Set& owners) {
    g->marked = true;
    const std::size_t cells = static_cast<std::size_t>(g->columns * g->rows);
    g->no_hauler_near.assign(cells, 0);
    if (cells == 0) return;
    // Rings from each cell to the nearest cell with a hauler, by the larger axis step: a breadth-first
    // sweep over the grid's eight-neighbour steps from every such cell at once.
    constexpr s32 FAR = std::numeric_limits<s32>::max();
    std::vector<s32>& rings = g->rings_to_hauler;
    rings.assign(cells, FAR);
    std::vector<u32>& frontier = g->frontier;
    std::vector<u32>& next_frontier = g->next_frontier;
    frontier.clear();
    std::vector<u8>& keeper = g->keeper;  // 1: a worker who cannot haul stands in the cell
    keeper.assign(cells, 0);
    for (std::size_t i = 0; i < g->fobbles.size(); ++i) {
        const Entity& entity = g->fobbles[i]->entity;
        const bool hauler = entity.owner_id != 0 && !entity_is_destroyed(entity) && owners.contains(entity.owner_id);
        const u32 cell = g->cell_of[i];
        if (!hauler) {
            keeper[cell] = 1;
        } else if (rings[cell] != 0) {
            rings[cell] = 0;
            frontier.push_back(cell);
        }
    }
    for (s32 ring = 1; !frontier.empty(); ++ring) {
        next_frontier.clear();
        for (u32 cell : frontier) {
            const s64 cx = static_cast<s64>(cell) % g->columns;
            const s64 cy = static_cast<s64>(cell) / g->columns;
            for (s64 y = std::max<s64>(cy - 1, 0); y <= std::min<s64>(cy + 1, g->rows - 1); ++y)
                for (s64 x = std::max<s64>(cx - 1, 0); x <= std::min<s64>(cx + 1, g->columns - 1); ++x) {
                    const auto near = static_cast<u32>(y * g->columns + x);
                    if (rings[near] != FAR) continue;
                    rings[near] = ring;
                    next_frontier.push_back(near);
                }
        }
        frontier.swap(next_frontier);
    }
    for (std::size_t cell = 0; cell < cells; ++cell) {
        if (rings[cell] >= 3 && keeper[cell]) {
            g->no_hauler_near[cell] = 1;
            continue;
        }
        if (rings[cell] < 4) continue;
        const s64 cx = static_cast<s64>(cell) % g->columns;
        const s64 cy = static_cast<s64>(cell) / g->columns;
        for (s64 y = std::max<s64>(cy - 1, 0); y <= std::min<s64>(cy + 1, g->rows - 1) && !g->no_hauler_near[cell]; ++y)
            for (s64 x = std::max<s64>(cx - 1, 0); x <= std::min<s64>(cx + 1, g->columns - 1); ++x)
                if (keeper[static_cast<std::size_t>(y * g->columns + x)]) g->no_hauler_near[cell] = 1;
    }
}

// Whether the nearest worker of the log's tile may be one to haul it; false only where the marks prove not.
bool hauler_may_be_nearest(Group_Fobbles* g, ChunkGroup* group, world_tile tile, const Owner_Set& owners) {
    if (!g->gathered) gather_group_fobbles(g, group);
    if (!g->marked) mark_cells_without_hauler(g, owners);
    if (g->positions.empty()) return false;
    const world_pos corner = tile_to_world(tile);
    const s64 cx = cell_coordinate(corner.x, g->origin_x, g->cell_width);
    const s64 cy = cell_coordinate(corner.y, g->origin_y, g->cell_width);
    if (cx < 0 || cy < 0 || cx >= g->columns || cy >= g->rows) return true;
    return !g->no_hauler_near[static_cast<std::size_t>(cy * g->columns + cx)];
}

// The fobble nearest the tile's corner, the first of equals in storage order: `get_closest_fobble`'s answer.
// The cells are visited ring by ring around the corner's cell; a fobble in ring r or beyond stands more than
// r - 1 cells' width away, so once the best distance is below that no ring left can hold a nearer one or an
// equal one earlier in storage order (the margin covers the rounding of the distances).
Fobble* closest_fobble(Group_Fobbles* g, ChunkGroup* group, world_tile tile) {
    if (!g->gathered) gather_group_fobbles(g, group);
    if (g->positions.empty()) return nullptr;
    const world_pos corner = tile_to_world(tile);
    const s64 cx = cell_coordinate(corner.x, g->origin_x, g->cell_width);
    const s64 cy = cell_coordinate(corner.y, g->origin_y, g->cell_width);
    constexpr f32 MARGIN = 1.0f;
    std::size_t best = g->positions.size();
    f32 best_distance = 3.4028235e38f;
    auto visit_row = [&](s64 y, s64 x_from, s64 x_to) {
        if (y < 0 || y >= g->rows) return;
        x_from = std::max<s64>(x_from, 0);
        x_to = std::min<s64>(x_to, g->columns - 1);
        for (s64 x = x_from; x <= x_to; ++x) {
            const std::size_t cell = static_cast<std::size_t>(y * g->columns + x);
            for (u32 k = g->cell_start[cell]; k < g->cell_start[cell + 1]; ++k) {
                const u32 i = g->by_cell[k];
                const f32 d = distance(g->positions[i], corner);
                if (d < best_distance || (d == best_distance && i < best)) {
                    best_distance = d;
                    best = i;
                }
            }
        }
    };
    // The ring that reaches the grid's farthest cell.
    const s64 reach = std::max({std::abs(cx), std::abs(g->columns - 1 - cx), std::abs(cy), std::abs(g->rows - 1 - cy)});
    for (s64 r = 0; r <= reach; ++r) {
        if (best < g->positions.size() && best_distance + MARGIN < static_cast<f32>(r - 1) * g->cell_width) break;
        if (r == 0) {
            visit_row(cy, cx, cx);
            continue;
        }
        visit_row(cy - r, cx - r, cx + r);
        visit_row(cy + r, cx - r, cx + r);
        for (s64 y = std::max<s64>(cy - r + 1, 0); y <= std::min<s64>(cy + r - 1, g->rows - 1); ++y) {
            visit_row(y, cx - r, cx - r);
            visit_row(y, cx + r, cx + r);
        }
    }
    return best < g->fobbles.size() ? g->fobbles[best] : nullptr;
}

bool index_within(s64 index, std::size_t count) { return index >= 0 && static_cast<std::size_t>(index) < count; }

// Which stacks of a group's pool are logs the pass could haul, one byte per pool index, read off the pool
// in its own order. A frame walks thousands of ground slots, most of them holding stacks already reserved
// for a haul or no log at all; reading each one's stack in slot order costs a miss per slot, where the pool
// read front to back costs little, and the slot walk then reads the stack only of the few it lets through.
// Kept between calls for its storage only.
struct Pool_Logs {
    std::vector<u8> log_at;
    // Set once a haul was scheduled during the group's walk: its wake-up may change the pool (a seek may
    // reserve, split or take stacks), so the rest of that walk asks each stack itself, as without the marks.
    bool stale = false;

    void read(const ChunkGroup* group) {
        const std::vector<ItemStack>& stacks = group->item_pool.stacks;
        log_at.resize(stacks.size());
        for (std::size_t i = 0; i < stacks.size(); ++i) log_at[i] = schedulable_log(&stacks[i]) ? 1 : 0;
        stale = false;
    }
};

// The stack of one of the group's ground slots if it is a log the pass could haul, as `slot_get_stack` and
// `schedulable_log` would find it: a ground stack lies in its own group's pool, so that pool is taken
// without a search of the active groups by id, and its marks turn the others away unread.
ItemStack* schedulable_ground_log(ChunkGroup* group, const ItemSlot& slot, const Pool_Logs& logs) {
    if (slot.pool_id != group->id || logs.stale) {
        ItemStack* stack = slot_get_stack(&slot);
        return schedulable_log(stack) ? stack : nullptr;
    }
    std::vector<ItemStack>& stacks = group->item_pool.stacks;
    if (slot.stack_id == 0 || !index_within(slot.pool_index, stacks.size())) return nullptr;
    const auto index = static_cast<std::size_t>(slot.pool_index);
    if (index < logs.log_at.size() && !logs.log_at[index]) return nullptr;
    ItemStack* stack = &stacks[index];
    return stack->id == slot.stack_id && schedulable_log(stack) ? stack : nullptr;
}

// Waits that ended leave the table. A stack that is gone keeps its entry until its wait ends, at most the
// retry time: asking the item store after every stack of the table each frame would cost more than the
// entries.
void drop_finished_waits(f64 now) {
    while (!haul_wait_ends.empty() && haul_wait_ends.front().at <= now) {
        const item_id stack = haul_wait_ends.front().stack;
        std::pop_heap(haul_wait_ends.begin(), haul_wait_ends.end(), ends_later);
        haul_wait_ends.pop_back();
        const auto found = haul_waits.find(stack);
        if (found != haul_waits.end() && found->second <= now) haul_waits.erase(found);
    }
}

}  // namespace

StockpileHaulTask* stockpile_add_haul_task_unpublished(TaskManager* manager, item_id item, stockpile_id stockpile,
                                                       world_tile tile, player_id owner) {
    if (!manager || !manager->tasks || item == 0 || stockpile == 0 || owner == 0) return nullptr;
    StockpileHaulTask haul{};
    init_task_header(&haul.task, manager, owner, 0);
    haul.task.location = tile;
    haul.haul_state = HAUL_STATE::START;
    haul.itemid = item;
    haul.stockpileid = stockpile;
    StockpileHaulTask* stored = task_add_to_storage(manager, haul);
    if (!stored) return nullptr;
    task_queue_append(manager, stored->task.id);
    return stored;
}

bool stockpile_remove_haul_task_unpublished(TaskManager* manager, StockpileHaulTask* task) {
    if (!manager || !manager->tasks || !task) return false;
    return task_remove_from_storage(&task->task);
}

StockpileHaulTask* schedule_stockpile_haul_transaction(Player* player, ItemStack* stack, Stockpile* stockpile,
                                                       world_tile tile) {
    require_off_group_threads("stockpile haul scheduling");
    if (!player || !player->task_manager || !player->task_manager->tasks) return nullptr;
    if (!stack || stack->id == 0 || stack->count < 1 || item_has(stack, ITEM_STATE::DESTROYED) ||
        item_has(stack, ITEM_STATE::RESERVED))
        return nullptr;
    if (!stockpile || stockpile->owner_id != player->id || stockpile->current >= stockpile->capacity) return nullptr;
    const s64 index = stockpile_slot_index(stockpile, tile);
    if (index < 0 || index >= static_cast<s64>(stockpile->item_slots.slots.size())) return nullptr;
    if (stockpile->item_slots.slots[static_cast<std::size_t>(index)].state != ITEM_SLOT_STATE::NONE) return nullptr;

    TaskManager* manager = player->task_manager;
    StockpileHaulTask* task = stockpile_add_haul_task_unpublished(manager, stack->id, stockpile->id, tile, player->id);
    if (!task) return nullptr;
    ItemSlot reservation{};
    reservation.owner = make_stockpile_item_owner(stockpile->id);
    reservation.pos = tile;
    reservation.stack_id = 0;
    reservation.state = ITEM_SLOT_STATE::RESERVED;
    reservation.pool_index = -1;
    if (!stockpile_store_slot_in_memory(stockpile, reservation)) {
        stockpile_remove_haul_task_unpublished(manager, task);
        return nullptr;
    }
    item_state_set(&stack->state, ITEM_STATE::RESERVED);
    bump_stockpile_revision(stockpile);

    const bool stockpile_ok = stockpile_publish_update(stockpile);
    const bool item_ok = stockpile_publish_item_update(stack);
    const bool task_ok = stockpile_publish_haul_task_create(task);
    if (!stockpile_ok || !item_ok || !task_ok) {
        log(LOG_ERROR, LOG_TOPIC_TASKS,
            "stockpile.haul publication failed task=% stockpile=% item=% stockpile_ok=% item_ok=% task_ok=%",
            task->task.id, stockpile->id, stack->id, stockpile_ok, item_ok, task_ok);
    }
    const task_id made = task->task.id;
    notify_idle_fobble_of_new_task(player);
    // The wake-up may have assigned and so changed the task; it is still stored, and found again by id.
    return task_as<StockpileHaulTask>(get_task(made));
}

s64 schedule_stockpile_hauling() {
    require_off_group_threads("stockpile haul scheduling");
    s64 count = 0;
    Owner_Set owners = owners_with_room();
    if (owners.empty()) return 0;
    const f64 now = task_clock_now();
    drop_finished_waits(now);
    // Per group of the tile: 0 not asked yet, 1 may haul, 2 cannot.
    std::array<u8, 9> may_haul{};
    // Kept between calls for their storage only; gathered afresh in each.
    static std::array<Group_Fobbles, 9> group_fobbles;
    for (Group_Fobbles& fobbles : group_fobbles) fobbles.gathered = false;
    chunk_key last_key{};
    ChunkGroup* last_group = nullptr;
    static Pool_Logs logs;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        std::vector<ItemSlot>& slots = group->world_item_slots.slots;
        logs.read(group);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            ItemStack* stack = schedulable_ground_log(group, slots[i], logs);
            if (!stack) continue;
            const world_tile pos = slots[i].pos;
            // A group's logs lie mostly a few to a chunk, next to each other in the slots: the chunk's group is
            // looked up again only when the chunk changes.
            const chunk_key key = world_tile_to_chunk_key(pos);
            if (key != last_key || !last_group) {
                last_key = key;
                last_group = get_chunk_group(pos);
            }
            ChunkGroup* tile_group = last_group;
            if (!tile_group || tile_group->id >= may_haul.size()) continue;
            u8& answer = may_haul[tile_group->id];
            if (answer == 0) answer = group_may_haul(tile_group, owners) ? 1 : 2;
            if (answer == 2) continue;
            // The grid's answer is an index into an array and turns most logs away; the wait is a lookup by
            // id, asked only of the few it lets through. Neither changes anything, so their order is free.
            Group_Fobbles& fobbles = group_fobbles[tile_group->id];
            if (!hauler_may_be_nearest(&fobbles, tile_group, pos, owners)) continue;
            if (!haul_waits.empty() && stockpile_haul_is_waiting(stack->id, now)) continue;
            Fobble* worker = closest_fobble(&fobbles, tile_group, pos);
            if (!worker || entity_is_destroyed(worker->entity) || worker->entity.owner_id == 0) continue;
            if (!owners.contains(worker->entity.owner_id)) continue;
            Player* player = get_player(worker->entity.owner_id);
            if (!player || !player->task_manager) continue;
            // Only a drop-off that can be walked to from the log: a haul to one out of reach (the nearest
            // worker may be a far home's, in a group that spans several homes) fails its walk and holds its
            // stack and tile for nothing. A log with no such drop-off waits as a failed haul's does, rather
            // than costing the searches again next frame.
            if (!find_best_stockpile_for_owner(player->id, pos)) continue;
            Stockpile* stockpile = find_best_reachable_stockpile_for_owner(player->id, pos);
            if (!stockpile) {
                set_haul_wait(stack->id, now + STOCKPILE_HAUL_RETRY_SECONDS);
                continue;
            }
            const auto [tile, found] = get_next_stockpile_tile(stockpile->id);
            if (!found) continue;
            if (!schedule_stockpile_haul_transaction(player, stack, stockpile, tile)) continue;
            logs.stale = true;
            count += 1;
            if (!owner_has_free_tile(player->id)) {
                owners.erase(player->id);
                if (owners.empty()) return count;
            }
        }
    }
    return count;
}

void stockpile_release_haul_reservation(StockpileHaulTask* task) {
    if (!task || task->itemid == 0) return;
    World_Shared_Hold hold;
    set_haul_wait(task->itemid, task_clock_now() + STOCKPILE_HAUL_RETRY_SECONDS);
    Stockpile* stockpile = get_stockpile(task->stockpileid);
    const s64 index = stockpile_slot_index(stockpile, task->task.location);
    if (index < 0 || index >= static_cast<s64>(stockpile->item_slots.slots.size())) return;
    const ItemSlot& held = stockpile->item_slots.slots[static_cast<std::size_t>(index)];
    if (held.state != ITEM_SLOT_STATE::RESERVED || held.stack_id != 0) return;
    ItemSlot freed{};
    freed.owner = make_stockpile_item_owner(stockpile->id);
    freed.pos = held.pos;
    freed.index = index;
    freed.stack_id = 0;
    freed.state = ITEM_SLOT_STATE::NONE;
    freed.pool_index = -1;
    stockpile_set_slot(stockpile, freed);
}

bool stockpile_haul_is_waiting(item_id stack, f64 now) {
    const auto found = haul_waits.find(stack);
    return found != haul_waits.end() && now < found->second;
}

void reset_stockpile_haul_waits() {
    haul_waits.clear();
    haul_wait_ends.clear();
}

void install_stockpile_haul_claim() {
    task_claim_hooks.release_stockpile_haul_reservation = stockpile_release_haul_reservation;
}
