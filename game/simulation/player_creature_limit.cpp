#include "game/simulation/player_creature_limit.h"

#include "game/chunk/tilemap.h"
#include "game/object/entity_storage.h"

#include <unordered_map>

s64 player_creature_limit = DEFAULT_PLAYER_CREATURE_LIMIT;

namespace {

bool counts_kept = false;
std::unordered_map<player_id, s64> kept_counts;

s64 walk_player_creatures(player_id owner) {
    s64 count = 0;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&group->entities), [&](Kind& creature) {
                const Entity& entity = family_base<Entity>(creature);
                if (entity.owner_id == owner && !entity_is_destroyed(entity)) count += 1;
            });
        });
    }
    return count;
}

}  // namespace

s64 count_player_creatures(player_id owner) {
    if (!counts_kept) return walk_player_creatures(owner);
    auto [at, added] = kept_counts.try_emplace(owner, 0);
    if (added) at->second = walk_player_creatures(owner);
    return at->second;
}

void note_player_creature_spawned(player_id owner) {
    if (!counts_kept) return;
    auto at = kept_counts.find(owner);
    if (at != kept_counts.end()) at->second += 1;
}

Player_Creature_Counts::Player_Creature_Counts() {
    counts_kept = true;
    kept_counts.clear();
}

Player_Creature_Counts::~Player_Creature_Counts() {
    counts_kept = false;
    kept_counts.clear();
}
