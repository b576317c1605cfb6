#include "game/entity/creature_view.h"

#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"

#include <algorithm>

CreatureView creature_view;

namespace {

template <class Kind>
task_id task_of(const Kind& creature) {
    if constexpr (requires { creature.taskid; })
        return creature.taskid;
    else
        return 0;
}

std::size_t cell_of(entity_id id, std::size_t mask) {
    const u64 mixed = static_cast<u64>(id) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(mixed ^ (mixed >> 29)) & mask;
}

// Fills the id table for the entries, keeping the first entry of each id.
void index_entries(CreatureView* view) {
    std::size_t size = 16;
    while (size < view->entries.size() * 2) size *= 2;
    // Sized to the creatures of this build: at a steady count the storage is reused, and it shrinks with the world.
    if (view->cells.size() == size) std::fill(view->cells.begin(), view->cells.end(), 0u);
    else view->cells.assign(size, 0u);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < view->entries.size(); ++i) {
        const entity_id id = view->entries[i].id;
        std::size_t cell = cell_of(id, mask);
        bool seen = false;
        while (view->cells[cell] != 0 && !seen) {
            seen = view->entries[view->cells[cell] - 1].id == id;
            cell = (cell + 1) & mask;
        }
        if (!seen) view->cells[cell] = static_cast<u32>(i + 1);
    }
}

}  // namespace

void build_creature_view() {
    require_main_thread("building the creature view");
    // The entries are written over in place. From frame to frame the creatures are mostly the same ones in
    // the same order, and then the id table of the last build still holds: it is filled again only when an
    // id at some position, or the count, changed.
    std::vector<CreatureViewEntry>& entries = creature_view.entries;
    const std::size_t before = entries.size();
    std::size_t count = 0;
    bool same_ids = true;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&group->entities), [&](const Kind& creature) {
                const Entity& entity = family_base<Entity>(creature);
                const CreatureViewEntry entry{entity.id, type_of<Kind>(), entity.owner_id, entity.p, entity.v,
                                              entity.lifecycle_state, static_cast<u8>(creature.state),
                                              entity.health, task_of(creature), group->id};
                if (count < before) {
                    same_ids = same_ids && entries[count].id == entry.id;
                    entries[count] = entry;
                } else {
                    entries.push_back(entry);
                }
                count += 1;
            });
        });
    }
    entries.resize(count);
    if (!same_ids || count != before || creature_view.cells.empty()) index_entries(&creature_view);
    creature_view.builds += 1;
}

void reset_creature_view() {
    require_off_group_threads("resetting the creature view");
    std::vector<CreatureViewEntry>().swap(creature_view.entries);
    std::vector<u32>().swap(creature_view.cells);
}

const CreatureViewEntry* find_creature_in_view(entity_id id) {
    if (creature_view.cells.empty()) return nullptr;
    const std::size_t mask = creature_view.cells.size() - 1;
    for (std::size_t cell = cell_of(id, mask); creature_view.cells[cell] != 0; cell = (cell + 1) & mask) {
        const CreatureViewEntry& entry = creature_view.entries[creature_view.cells[cell] - 1];
        if (entry.id == id) return &entry;
    }
    return nullptr;
}
