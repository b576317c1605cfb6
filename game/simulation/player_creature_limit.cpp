/*
 * Counts the creatures players own, by owner, by address and for the whole world, in two slots:
 * fobbles and animals. A census adds the live creatures of the active groups to the stored ones of
 * chunks not loaded yet. The stored tables are filled once and drawn down as chunks load, so that
 * a creature is counted on one side only. While a Player_Creature_Counts object lives, one census
 * answers the questions and is raised by each noted spawn; otherwise each question that needs a
 * census walks the world again.
 */
#include "game/simulation/player_creature_limit.h"

#include "game/chunk/tilemap.h"
#include "game/object/entity_storage.h"

#include <algorithm>
#include <array>
#include <type_traits>
#include <unordered_map>

s64 player_creature_limit = DEFAULT_PLAYER_CREATURE_LIMIT;

namespace {

// Fobbles, then spawned animals.
using Creature_Counts = std::array<s64, 2>;

// Must agree with slot_of_kind, or stored and live creatures of one sort would be added to
// different slots.
int slot_of(WORLD_BUDGET budget) { return budget == WORLD_BUDGET::FOBBLES ? 0 : 1; }

// A kind added to Entity_Kinds counts as an animal unless it is handled here.
template <class Kind>
int slot_of_kind() {
    return std::is_same_v<Kind, Fobble> ? 0 : 1;
}

// The owned creatures of the world by owner, and their sums; the sums of the addresses asked for so far.
struct Creature_Census {
    std::unordered_map<player_id, Creature_Counts> by_owner;
    Creature_Counts owned{};
    std::unordered_map<u32, Creature_Counts> by_address;
    // Tells a census that found nothing from one not taken yet.
    bool taken = false;
};

// The stored owned creatures of the chunks not loaded yet: by chunk, to be taken out as each comes up, and
// their sums by owner, which every census starts from.
struct Stored_Counts {
    player_id owner = 0;
    int slot = 0;
    s64 count = 0;
};
// These three tables hold the same creatures summed in different ways, so a change to one has to
// be made in all three. A chunk can have several rows for one owner and slot, since different
// animal types share slot 1.
std::unordered_map<chunk_key, std::vector<Stored_Counts>, Chunk_Key_Hash> unloaded_by_chunk;
std::unordered_map<player_id, Creature_Counts> unloaded_by_owner;
Creature_Counts unloaded_owned{};

bool census_kept = false;
Creature_Census kept_census;

Creature_Census take_census() {
    Creature_Census census;
    census.taken = true;
    // Live creatures are added on top of the stored sums, so a loaded chunk must already be out of
    // the stored tables or its creatures count twice.
    census.by_owner = unloaded_by_owner;
    census.owned = unloaded_owned;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for_each_type(Entity_Kinds{}, [&]<class Kind>() {
            const int slot = slot_of_kind<Kind>();
            bucket_array_for_each(&kind_array<Kind>(&group->entities), [&](Kind& creature) {
                const Entity& entity = family_base<Entity>(creature);
                if (entity.owner_id == 0 || entity_is_destroyed(entity)) return;
                census.by_owner[entity.owner_id][slot] += 1;
                census.owned[slot] += 1;
            });
        });
    }
    return census;
}

// Inside a scope the census taken at its first question, kept up to date by the scope's spawns; outside,
// a new one for every question.
Creature_Census& census() {
    // Static so that a reference can be returned; outside a scope the next question overwrites it.
    static Creature_Census fresh;
    if (!census_kept) {
        fresh = take_census();
        return fresh;
    }
    if (!kept_census.taken) kept_census = take_census();
    return kept_census;
}

// Uses find so that asking about a player without creatures adds no entry.
Creature_Counts owned_by(const Creature_Census& census, player_id owner) {
    auto at = census.by_owner.find(owner);
    return at == census.by_owner.end() ? Creature_Counts{} : at->second;
}

}  // namespace

WORLD_BUDGET creature_budget_of(ENTITY_TYPE type) { return type == ENTITY_TYPE::FOBBLE ? WORLD_BUDGET::FOBBLES : WORLD_BUDGET::ANIMALS; }

s64 count_player_creatures(player_id owner) {
    const Creature_Counts counts = owned_by(census(), owner);
    return counts[0] + counts[1];
}

s64 count_owned_creatures(WORLD_BUDGET budget) { return census().owned[slot_of(budget)]; }

s64 count_address_creatures(u32 address, WORLD_BUDGET budget) {
    if (address == 0) return 0;
    Creature_Census& counts = census();
    auto [at, added] = counts.by_address.try_emplace(address, Creature_Counts{});
    // The players of an address are summed only the first time it is asked for. Two players with
    // {3, 1} and {2, 4} give {5, 5}, which stays for the life of the census.
    if (added)
        for (player_id owner : players_of_address(address)) {
            const Creature_Counts owned = owned_by(counts, owner);
            at->second[0] += owned[0];
            at->second[1] += owned[1];
        }
    return at->second[slot_of(budget)];
}

void note_player_creature_spawned(player_id owner, WORLD_BUDGET budget) {
    // Outside a scope there is nothing to update, as the next question counts afresh.
    if (!census_kept || owner == 0) return;
    census();
    const int slot = slot_of(budget);
    kept_census.by_owner[owner][slot] += 1;
    kept_census.owned[slot] += 1;
    auto at = kept_census.by_address.find(player_creating_address(owner));
    // Only an address already summed is raised. One not asked for yet will be summed from
    // by_owner, which by then includes this spawn.
    if (at != kept_census.by_address.end()) at->second[slot] += 1;
}

void set_unloaded_owned_creatures(const std::vector<Stored_Owned_Creatures>& stored) {
    reset_unloaded_owned_creatures();
    for (const Stored_Owned_Creatures& creatures : stored) {
        if (creatures.owner == 0 || creatures.count <= 0) continue;
        const Chunk* chunk = get_chunk(creatures.chunk);
        // The creatures of a ready chunk are live, so the census walk finds them itself.
        if (chunk && is_chunk_ready(chunk)) continue;
        const int slot = slot_of(creature_budget_of(creatures.type));
        unloaded_by_chunk[creatures.chunk].push_back({creatures.owner, slot, creatures.count});
        unloaded_by_owner[creatures.owner][slot] += creatures.count;
        unloaded_owned[slot] += creatures.count;
    }
}

void note_chunk_creatures_loaded(const std::vector<Stored_Owned_Creatures>& brought_back) {
    for (const Stored_Owned_Creatures& creatures : brought_back) {
        if (creatures.owner == 0 || creatures.count <= 0) continue;
        auto at = unloaded_by_chunk.find(creatures.chunk);
        if (at == unloaded_by_chunk.end()) continue;
        const int slot = slot_of(creature_budget_of(creatures.type));
        s64 left = creatures.count;
        std::vector<Stored_Counts>& stored = at->second;
        // One loaded count may use up several rows. With animal rows of 2 and 3 and a count of 4,
        // the first row is emptied and erased and the second is left with 1.
        for (auto counted = stored.begin(); counted != stored.end() && left > 0;) {
            if (counted->owner != creatures.owner || counted->slot != slot) {
                ++counted;
                continue;
            }
            // The smaller of the two keeps the row from going below zero; any count beyond the
            // recorded rows is ignored.
            const s64 taken = std::min(counted->count, left);
            left -= taken;
            counted->count -= taken;
            Creature_Counts& owner = unloaded_by_owner[creatures.owner];
            owner[slot] -= taken;
            // The erase ends the life of the reference `owner`, so it must not be used below this
            // line.
            if (owner[0] == 0 && owner[1] == 0) unloaded_by_owner.erase(creatures.owner);
            unloaded_owned[slot] -= taken;
            counted = counted->count == 0 ? stored.erase(counted) : counted + 1;
        }
        if (stored.empty()) unloaded_by_chunk.erase(at);
    }
}

void reset_unloaded_owned_creatures() {
    // Swapping with an empty map also gives up the bucket memory, which clear() need not do.
    std::unordered_map<chunk_key, std::vector<Stored_Counts>, Chunk_Key_Hash>().swap(unloaded_by_chunk);
    std::unordered_map<player_id, Creature_Counts>().swap(unloaded_by_owner);
    unloaded_owned = {};
}

// Opening the scope counts nothing; the census waits for the first question or noted spawn.
Player_Creature_Counts::Player_Creature_Counts() {
    census_kept = true;
    kept_census = Creature_Census{};
}

// The flag is a single bool, not a depth, so scopes must not overlap: the first to end drops the
// census for both.
Player_Creature_Counts::~Player_Creature_Counts() {
    census_kept = false;
    kept_census = Creature_Census{};
}
