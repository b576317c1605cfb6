#pragma once

// The handlers of the requests by which a player builds, designates work and looks at the world. Each
// acts for the caller of the request (`rpc_caller()`): the building, area, target, craft and spawn
// requests become game commands queued for the host, which validates and executes them later in the same
// command stage; chunk subscriptions and the camera save act at once. None of them replies: the client
// sees the outcome through replication. The queued lines are written whatever the queue said.

#include "engine/math/vec2.h"
#include "engine/math/vec2l.h"
#include "game/object/records/craft_order.h"
#include "game/object/ids.h"
#include "game/object/kind_codes.h"
#include "game/object/records/recipe.h"
#include "targets/server/adapters/network/rpc_dispatch.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"

void rpc_spawn_bed(world_tile tile);
// The workshop type byte as the client sent it: the host refuses a type it does not know, as it refuses NONE.
void rpc_spawn_workshop(world_tile tile, WORKSHOP_TYPE type);
void rpc_spawn_wall(world_tile tile);
void rpc_spawn_exchange(world_tile tile);
void rpc_spawn_wheats(world_tile start, world_tile end);
void rpc_gather(world_tile start, world_tile end);
void rpc_reap_wheats(world_tile start, world_tile end);
void rpc_select_tree(world_tile tile, block_id tree);
void rpc_select_ore(world_tile tile, block_id ore);
void rpc_select_hunt_target(entity_id target);
void rpc_spawn_stockpile(world_tile start, world_tile end);
void rpc_craft_order(block_id workshop_id, world_tile workshop_tile, CRAFT_ORDER_TYPE type, Rpc_Item_Kind item, s32 amount);
void rpc_remove_craft_order(block_id workshop_id, world_tile workshop_tile, craftorder_id order);
// The creature kind byte as the client sent it: the host refuses kinds it cannot spawn.
void rpc_spawn_entity(ENTITY_TYPE type, world_tile tile);
// A Fobble at the cursor tile or, when it cannot be walked, near the player's anchor; the first one a
// player ever gets also brings the starting bundle to its tile. Without any walkable tile a warning says
// so and nothing happens.
void rpc_spawn_fobble(world_tile cursor);

// Whether neither coordinate of the key reaches CHUNK_SUBSCRIPTION_KEY_LIMIT (replication/chunk_subscriptions).
bool chunk_subscription_key_in_range(chunk_key key);

void rpc_subscribe_chunk(chunk_key key);
void rpc_unsubscribe_chunk(chunk_key key);
// Saves the caller's camera; one outside the world is refused with a warning and not stored.
void rpc_save_camera_position(vec2 position);
