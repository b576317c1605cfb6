#include "game/player/authoritative_players.h"

#include "engine/containers/flat_id_map.h"
#include "game/chunk/thread_roles.h"
#include "game/item/item_committed_change_recorders.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

std::unordered_map<player_id, Player> authoritative_players;

namespace {

constexpr s64 SPAWN_SPIRAL_CELLS = 64;

// What the table looked like when a memo of it was taken. An insertion that does not grow the buckets leaves
// the others' order as it was, but it changes the size; so does a rehash (the buckets) and a refill (the
// announcement, or the first entry).
u64 announced_changes = 0;

struct Table_Signature {
    std::size_t size = SIZE_MAX;
    std::size_t buckets = 0;
    const void* first = nullptr;
    u64 changes_seen = UINT64_MAX;

    static Table_Signature now() {
        const void* first = authoritative_players.empty() ? nullptr : static_cast<const void*>(&*authoritative_players.begin());
        return {authoritative_players.size(), authoritative_players.bucket_count(), first, announced_changes};
    }
    bool operator==(const Table_Signature&) const = default;
};

// Each player's place in the table's walk.
struct Table_Order_Memo {
    Flat_Id_Map<u32> place;
    Table_Signature taken;
};

Table_Order_Memo order_memo;

void refresh_order_memo() {
    const Table_Signature now = Table_Signature::now();
    if (order_memo.taken == now) return;
    order_memo.place = {};
    u32 place = 0;
    for (const auto& [id, player] : authoritative_players) {
        (void)player;
        order_memo.place.try_emplace(id).first->second = place++;
    }
    order_memo.taken = now;
}

// The first player of each user name in the table's walk. Every login asks by name, and a walk costs a
// string comparison per account ever made. An account keeps the name it was made with: nothing renames a
// stored player, so the memo goes stale only with the table itself.
struct Name_Memo {
    std::unordered_map<std::string, player_id> first;
    Table_Signature taken;
};

Name_Memo name_memo;

}  // namespace

void note_authoritative_players_changed() { announced_changes += 1; }

void order_players_as_table(std::vector<player_id>& ids) {
    require_off_group_threads("ordering players as the players table");
    refresh_order_memo();
    std::vector<std::pair<u32, player_id>> placed;
    placed.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto found = order_memo.place.find(ids[i]);
        if (found != order_memo.place.end()) {
            placed.emplace_back(found->second, ids[i]);
            continue;
        }
        // A player the memo does not know means a change nobody announced: the memo is taken again and
        // the ids placed anew, so that no player is ever dropped for it.
        if (order_memo.taken.changes_seen == announced_changes && authoritative_players.count(ids[i]) != 0) {
            order_memo.taken.changes_seen = announced_changes - 1;
            refresh_order_memo();
            placed.clear();
            i = static_cast<std::size_t>(-1);
        }
    }
    std::sort(placed.begin(), placed.end());
    placed.erase(std::unique(placed.begin(), placed.end()), placed.end());
    ids.clear();
    for (const auto& [place, id] : placed) ids.push_back(id);
}

void init_player_defaults(Player* player) { *player = Player{}; }

Player* get_player(player_id id) {
    auto found = authoritative_players.find(id);
    return found == authoritative_players.end() ? nullptr : &found->second;
}

Player* get_player(std::string_view username) {
    require_off_group_threads("finding a player by name");
    const Table_Signature now = Table_Signature::now();
    if (!(name_memo.taken == now)) {
        name_memo.first.clear();
        for (const auto& [id, player] : authoritative_players) name_memo.first.try_emplace(player.username, id);
        name_memo.taken = now;
    }
    const auto found = name_memo.first.find(std::string(username));
    if (found == name_memo.first.end()) return nullptr;
    Player* player = get_player(found->second);
    if (player && player->username == username) return player;
    // A name changed in place after all: the walk, as without the memo.
    for (auto& [id, stored] : authoritative_players)
        if (stored.username == username) return &stored;
    return nullptr;
}

vec2l player_spawn_offset(s64 n) {
    const vec2l directions[] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
    s64 remaining = n % SPAWN_SPIRAL_CELLS;
    vec2l cell{0, 0};
    for (s64 leg = 0; remaining > 0; ++leg) {
        const s64 length = leg / 2 + 1;
        const vec2l step = directions[leg % 4];
        for (s64 i = 0; i < length && remaining > 0; ++i, --remaining) cell = cell + step;
    }
    return cell;
}
