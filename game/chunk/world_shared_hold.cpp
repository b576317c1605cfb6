#include "game/chunk/world_shared_hold.h"

#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"

namespace {

thread_local int hold_depth = 0;

}  // namespace

bool world_shared_hold_is_held() { return hold_depth > 0; }

World_Shared_Hold::World_Shared_Hold() {
    if (hold_depth == 0) world_tilemap.mutex.lock();
    hold_depth += 1;
}

World_Shared_Hold::~World_Shared_Hold() {
    hold_depth -= 1;
    if (hold_depth == 0) world_tilemap.mutex.unlock();
}
