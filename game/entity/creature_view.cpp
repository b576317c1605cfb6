#include "game/entity/creature_view.h"

#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"

CreatureView creature_view;

namespace {

template <class Kind>
task_id task_of(const Kind& creature) {
    if constexpr (requires { creature.taskid; })
        return creature.taskid;
    else
        return 0;
}

}  // namespace

void build_creature_view() {
    require_main_thread("building the creature view");
    creature_view.entries.clear();
    creature_view.by_id.clear();
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&group->entities), [&](const Kind& creature) {
                const Entity& entity = family_base<Entity>(creature);
                creature_view.by_id.try_emplace(entity.id, creature_view.entries.size());
                creature_view.entries.push_back({entity.id, type_of<Kind>(), entity.owner_id, entity.p, entity.v,
                                                 entity.lifecycle_state, static_cast<u8>(creature.state),
                                                 entity.health, task_of(creature), group->id});
            });
        });
    }
    creature_view.builds += 1;
}

void reset_creature_view() {
    require_off_group_threads("resetting the creature view");
    std::vector<CreatureViewEntry>().swap(creature_view.entries);
    std::unordered_map<entity_id, std::size_t>().swap(creature_view.by_id);
}

const CreatureViewEntry* find_creature_in_view(entity_id id) {
    auto found = creature_view.by_id.find(id);
    return found == creature_view.by_id.end() ? nullptr : &creature_view.entries[found->second];
}
