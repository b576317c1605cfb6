#include "game/player/authoritative_players.h"

#include "definitions/logger.h"
#include "game/item/item_spawn.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/task/default_timetable.h"
#include "game/task/task_manager.h"

std::unordered_map<player_id, Player> authoritative_players;

namespace {

constexpr s64 STARTING_GOLD = 1000;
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

void initialize_player_timetable(Player* player) {
    if (!player) return;
    player->timetable = make_default_player_timetable();
    if (player->timetable_revision == 0) player->timetable_revision = 1;
}

void deinit_authoritative_players() {
    for (auto& [id, player] : authoritative_players) {
        if (player.task_manager) {
            deinit_task_manager(player.task_manager);
            delete player.task_manager;
            player.task_manager = nullptr;
        }
        std::vector<entity_id>().swap(player.selected_fobbles);
    }
    std::unordered_map<player_id, Player>().swap(authoritative_players);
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

bool issue_authoritative_starting_bundle(player_id id, world_tile tile) {
    Player* player = get_player(id);
    if (!player) return false;
    if (player->starting_bundle_issued) return true;

    const ItemSpawnResult gold = spawn_gold(id, tile, STARTING_GOLD);
    if (!gold.ok) return false;
    const ItemSpawnResult axe = spawn_axe(id, tile);
    if (!axe.ok) {
        if (!rollback_unpublished_item_spawn(gold, STARTING_GOLD))
            fatal_assertion("starting bundle Gold rollback failed player=% stack=%", id, gold.id);
        return false;
    }

    // Both are attempted before either result is looked at, so one refusal cannot hide the other's change.
    const bool gold_published = record_item_spawn_committed_change(gold);
    const bool axe_published = record_item_spawn_committed_change(axe);
    if (!gold_published || !axe_published)
        fatal_assertion("starting bundle publication failed player=% gold=% axe=%", id, gold.id, axe.id);

    player->starting_bundle_issued = true;
    notify_idle_fobble_of_new_task(player);
    return true;
}
