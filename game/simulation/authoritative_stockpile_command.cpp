#include "game/simulation/authoritative_stockpile_command.h"

#include "game/chunk/chunk_claims.h"
#include "game/chunk/tilemap.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/player_stockpile_limit.h"
#include "game/stockpile/stockpile_world.h"

#include <algorithm>

AuthoritativeCommandResult execute_authoritative_create_stockpile(const QueuedPlayerCommand& queued) {
    using enum AuthoritativeCommandError;
    auto failure = [&](AuthoritativeCommandError error) { return make_command_failure_result(queued, error); };
    const AreaCommand& area = queued.command.spawn_stockpile;

    if (queued.actor == 0) return failure(INVALID_ACTOR);
    if (!get_player(queued.actor)) return failure(MISSING_PLAYER);
    // Same chunk first: only then are the corners close enough for any arithmetic on them to be safe.
    if (!area_command_allowed(area.start, area.end)) return failure(INVALID_AREA);
    const world_tile low{std::min(area.start.x, area.end.x), std::min(area.start.y, area.end.y)};
    const world_tile high{std::max(area.start.x, area.end.x), std::max(area.start.y, area.end.y)};
    if (low.x >= high.x || low.y >= high.y) return failure(INVALID_AREA);
    // Both corners of what the stockpile covers; one chunk holds them, but each is asked as the rule says.
    const Chunk* first = get_chunk(low);
    const Chunk* last = get_chunk(world_tile{high.x - 1, high.y - 1});
    if (!first || !last) return failure(MISSING_CHUNK);
    if (!is_chunk_ready(first) || !is_chunk_ready(last)) return failure(CHUNK_NOT_READY);

    // A stockpile past the owner's bound, or over a tile of one of the owner's own, is one the stockpile
    // code would not make either.
    if (player_stockpile_room(queued.actor, low, high) != STOCKPILE_ROOM::FREE) return failure(STOCKPILE_CREATION_FAILED);
    const Stockpile* stockpile = create_stockpile_in_world(queued.actor, low, high);
    if (!stockpile) return failure(STOCKPILE_CREATION_FAILED);
    return make_command_success_result(queued, stockpile->id, 1);
}
