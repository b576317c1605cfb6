#include "game/simulation/player_creature_limit.h"

#include "game/chunk/tilemap.h"
#include "game/object/entity_storage.h"
#include "game/player/world_budgets.h"

#include <unordered_map>

s64 player_creature_limit = DEFAULT_PLAYER_CREATURE_LIMIT;

namespace {

// The owned creatures of the world by owner, and their sum; the sums of the addresses asked for so far.
struct Creature_Census {
    std::unordered_map<player_id, s64> by_owner;
    s64 owned = 0;
    std::unordered_map<u32, s64> by_address;
    bool taken = false;
};

bool census_kept = false;
Creature_Census kept_census;

Creature_Census take_census() {
    Creature_Census census;
    census.taken = true;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&group->entities), [&](Kind& creature) {
                const Entity& entity = family_base<Entity>(creature);
                if (entity.owner_id == 0 || entity_is_destroyed(entity)) return;
                census.by_owner[entity.owner_id] += 1;
                census.owned += 1;
            });
        });
    }
    return census;
}

// Inside a scope the census taken at its first question, kept up to date by the scope's spawns; outside,
// a new one for every question.
Creature_Census& census() {
    static Creature_Census fresh;
    if (!census_kept) {
        fresh = take_census();
        return fresh;
    }
    if (!kept_census.taken) kept_census = take_census();
    return kept_census;
}

s64 owned_by(const Creature_Census& census, player_id owner) {
    auto at = census.by_owner.find(owner);
    return at == census.by_owner.end() ? 0 : at->second;
}

}  // namespace

s64 count_player_creatures(player_id owner) { return owned_by(census(), owner); }

s64 count_owned_creatures() { return census().owned; }

s64 count_address_creatures(u32 address) {
    if (address == 0) return 0;
    Creature_Census& counts = census();
    auto [at, added] = counts.by_address.try_emplace(address, 0);
    if (added)
        for (player_id owner : players_of_address(address)) at->second += owned_by(counts, owner);
    return at->second;
}

void note_player_creature_spawned(player_id owner) {
    if (!census_kept || owner == 0) return;
    census();
    kept_census.by_owner[owner] += 1;
    kept_census.owned += 1;
    auto at = kept_census.by_address.find(player_creating_address(owner));
    if (at != kept_census.by_address.end()) at->second += 1;
}

Player_Creature_Counts::Player_Creature_Counts() {
    census_kept = true;
    kept_census = Creature_Census{};
}

Player_Creature_Counts::~Player_Creature_Counts() {
    census_kept = false;
    kept_census = Creature_Census{};
}
