/*
 * Keeps the stockpiles by id and answers by owner, by chunk and by room without a walk over the
 * whole table. Storing and erasing go through one pair of steps, filing and unfiling, which change
 * the owner list, the chunk lists and the room index together. Grid and count changes reach only
 * the room index, through `stockpile_room_changed`. The owner, chunk and room reads first compare
 * sizes and refile the table when they differ; the first-free hint and the room update do not, and
 * take an unfiled stockpile as unknown.
 */
#include "game/stockpile/stockpile_table.h"

#include "game/chunk/chunk_geometry.h"
#include "game/stockpile/stockpile_grid.h"

#include <algorithm>

std::unordered_map<stockpile_id, Stockpile> authoritative_stockpiles;
std::unordered_map<player_id, std::vector<stockpile_id>> stockpiles_by_owner;
stockpile_id next_stockpile_id = 1;

namespace {

// What the room index knows of one stockpile.
struct Stockpile_Room {
    // The owner the room was counted under, so that unfiling takes it off the same owner's count.
    player_id owner = 0;
    s64 first_free = -1;  // grid index of the first free slot; -1 none
    bool room = false;    // below capacity with a free slot
};

// One entry for each filed stockpile, with or without room: its size is what
// `stockpile_indexes_follow_table` compares with the table's.
std::unordered_map<stockpile_id, Stockpile_Room> rooms;
// Owner → how many of its stockpiles have room; owners with none are not in it.
std::unordered_map<player_id, s64> owners_with_room;
std::unordered_map<chunk_key, std::vector<stockpile_id>, Chunk_Key_Hash> stockpiles_by_chunk;

void remove_id(std::vector<stockpile_id>& ids, stockpile_id id) { ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end()); }

// Calls `each` with every chunk the rectangle covers; none for a rectangle without grid slots.
template <class Each>
void for_each_covered_chunk(const Stockpile& stockpile, Each each) {
    if (stockpile_width(&stockpile) <= 0 || stockpile_height(&stockpile) <= 0) return;
    if (!stockpile_grid_within_command_bound(&stockpile)) return;
    const chunk_key first = world_tile_to_chunk_key(stockpile.start);
    // `end` is exclusive: a rectangle with x from 0 to 4 covers tiles 0 to 3. Without the -1, one
    // that stops on a chunk border would also be filed under the chunk beyond it.
    const chunk_key last = world_tile_to_chunk_key(world_tile(stockpile.end.x - 1, stockpile.end.y - 1));
    for (s64 y = first.y; y <= last.y; ++y)
        for (s64 x = first.x; x <= last.x; ++x) each(chunk_key(x, y));
}

s64 walk_first_free(const Stockpile& stockpile) {
    const std::vector<ItemSlot>& slots = stockpile.item_slots.slots;
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i].state == ITEM_SLOT_STATE::NONE) return static_cast<s64>(i);
    return -1;
}

// The first free slot as `get_next_stockpile_tile` would find it: a grid not built yet is built first, and then
// has every slot free when the rectangle has any.
s64 effective_first_free(const Stockpile& stockpile, s64 first_free) {
    if (!stockpile.item_slots.slots.empty()) return first_free;
    // An unbuilt grid gives -1 in the walk, which would read as full; a rectangle that can have
    // slots gets index 0 instead.
    const bool buildable = stockpile_grid_within_command_bound(&stockpile) && stockpile_width(&stockpile) > 0 &&
                           stockpile_height(&stockpile) > 0;
    return buildable ? 0 : -1;
}

void set_room(Stockpile_Room& entry, const Stockpile& stockpile, s64 first_free) {
    // Written before the early return below, since the first free slot can move while the
    // stockpile still has room.
    entry.first_free = effective_first_free(stockpile, first_free);
    const bool room = stockpile.current < stockpile.capacity && entry.first_free >= 0;
    // The owner's count moves only when room is gained or lost, so repeated recounts do not add
    // up. With capacity 10, going from 9 to 10 takes one off the count; a further call at 10
    // changes nothing.
    if (room == entry.room) return;
    entry.room = room;
    if (room) {
        owners_with_room[entry.owner] += 1;
        return;
    }
    auto counted = owners_with_room.find(entry.owner);
    if (counted == owners_with_room.end()) return;
    if (--counted->second <= 0) owners_with_room.erase(counted);
}

void file_stockpile(const Stockpile& stockpile) {
    stockpiles_by_owner[stockpile.owner_id].push_back(stockpile.id);
    for_each_covered_chunk(stockpile, [&](chunk_key key) { stockpiles_by_chunk[key].push_back(stockpile.id); });
    Stockpile_Room& entry = rooms[stockpile.id];
    // Starts without room, so `set_room` counts the owner once if there is any. An entry still
    // counted must be unfiled first, or its old count would stay.
    entry = Stockpile_Room{};
    entry.owner = stockpile.owner_id;
    set_room(entry, stockpile, walk_first_free(stockpile));
}

void unfile_stockpile(const Stockpile& stockpile) {
    // The lists are found by the owner and rectangle the stockpile has now, so neither may change
    // while it is filed; `store_stockpile` unfiles the old record before it is overwritten.
    const stockpile_id id = stockpile.id;
    if (auto listed = stockpiles_by_owner.find(stockpile.owner_id); listed != stockpiles_by_owner.end()) {
        remove_id(listed->second, id);
        if (listed->second.empty()) stockpiles_by_owner.erase(listed);
    }
    for_each_covered_chunk(stockpile, [&](chunk_key key) {
        auto listed = stockpiles_by_chunk.find(key);
        if (listed == stockpiles_by_chunk.end()) return;
        remove_id(listed->second, id);
        if (listed->second.empty()) stockpiles_by_chunk.erase(listed);
    });
    if (auto entry = rooms.find(id); entry != rooms.end()) {
        if (entry->second.room) {
            auto counted = owners_with_room.find(entry->second.owner);
            if (counted != owners_with_room.end() && --counted->second <= 0) owners_with_room.erase(counted);
        }
        rooms.erase(entry);
    }
}

void clear_indexes() {
    std::unordered_map<player_id, std::vector<stockpile_id>>().swap(stockpiles_by_owner);
    std::unordered_map<chunk_key, std::vector<stockpile_id>, Chunk_Key_Hash>().swap(stockpiles_by_chunk);
    std::unordered_map<stockpile_id, Stockpile_Room>().swap(rooms);
    std::unordered_map<player_id, s64>().swap(owners_with_room);
}

}  // namespace

Stockpile* store_stockpile(Stockpile stockpile) {
    // Needed before the insert: if id 7 was taken out by hand, filing it again would list it
    // twice, and the sizes would then agree, so no later read would notice.
    stockpile_indexes_follow_table();
    const stockpile_id id = stockpile.id;
    // A replaced entry may have had another owner or rectangle: its filing goes with it.
    if (const Stockpile* replaced = get_stockpile(id)) unfile_stockpile(*replaced);
    auto [at, added] = authoritative_stockpiles.insert_or_assign(id, std::move(stockpile));
    (void)added;
    file_stockpile(at->second);
    return &at->second;
}

bool erase_stockpile(stockpile_id id) {
    stockpile_indexes_follow_table();
    const Stockpile* stockpile = get_stockpile(id);
    if (!stockpile) return false;
    unfile_stockpile(*stockpile);
    authoritative_stockpiles.erase(id);
    return true;
}

const std::vector<stockpile_id>& stockpiles_of_owner(player_id owner) {
    // A lasting empty list to refer to, so that asking after an owner without stockpiles adds no
    // entry.
    static const std::vector<stockpile_id> none;
    stockpile_indexes_follow_table();
    auto listed = stockpiles_by_owner.find(owner);
    return listed == stockpiles_by_owner.end() ? none : listed->second;
}

const std::vector<stockpile_id>& stockpiles_in_chunk(chunk_key key) {
    static const std::vector<stockpile_id> none;
    stockpile_indexes_follow_table();
    auto listed = stockpiles_by_chunk.find(key);
    return listed == stockpiles_by_chunk.end() ? none : listed->second;
}

const std::unordered_map<player_id, s64>& stockpile_owners_with_room() {
    stockpile_indexes_follow_table();
    return owners_with_room;
}

bool owner_has_stockpile_room(player_id owner) {
    stockpile_indexes_follow_table();
    return owners_with_room.contains(owner);
}

s64 stockpile_first_free_slot_hint(const Stockpile* stockpile) {
    if (!stockpile) return -1;
    auto entry = rooms.find(stockpile->id);
    return entry == rooms.end() ? -1 : entry->second.first_free;
}

void stockpile_room_changed(const Stockpile* stockpile, s64 first_free) {
    if (!stockpile) return;
    auto entry = rooms.find(stockpile->id);
    // A working copy may carry the id of a stored stockpile; only the stored entry itself may
    // change the index.
    if (entry == rooms.end() || get_stockpile(stockpile->id) != stockpile) return;
    set_room(entry->second, *stockpile, first_free < -1 ? walk_first_free(*stockpile) : first_free);
}

void stockpile_indexes_follow_table() {
    if (rooms.size() == authoritative_stockpiles.size()) return;
    clear_indexes();
    for (const auto& [id, stockpile] : authoritative_stockpiles) {
        (void)id;
        file_stockpile(stockpile);
    }
}

Stockpile* get_stockpile(stockpile_id id) {
    auto found = authoritative_stockpiles.find(id);
    return found == authoritative_stockpiles.end() ? nullptr : &found->second;
}

void remember_stockpile_id(stockpile_id id) {
    if (id >= next_stockpile_id) next_stockpile_id = id + 1;
}

void reset_authoritative_stockpiles() {
    std::unordered_map<stockpile_id, Stockpile>().swap(authoritative_stockpiles);
    clear_indexes();
}

void bump_stockpile_revision(Stockpile* stockpile) {
    if (!stockpile) return;
    stockpile->revision += 1;
    if (stockpile->revision == 0) stockpile->revision = 1;
}
