#include "game/player/authoritative_players.h"

#include "game/item/item_committed_change_recorders.h"

std::unordered_map<player_id, Player> authoritative_players;

namespace {

constexpr s64 SPAWN_SPIRAL_CELLS = 64;

}  // namespace

void init_player_defaults(Player* player) { *player = Player{}; }

Player* get_player(player_id id) {
    auto found = authoritative_players.find(id);
    return found == authoritative_players.end() ? nullptr : &found->second;
}

Player* get_player(std::string_view username) {
    for (auto& [id, player] : authoritative_players)
        if (player.username == username) return &player;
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
