#pragma once

// The root tasks that commands and the timetable give a player: gather, sow, mine ore, reap, woodcut and
// hunt for the gameplay commands, eat and sleep for one worker of the timetable. Each builds its kind from
// the compiled initial value (woodcut and mine ask for an optional tool of their action, the others for
// none), fills the header (next task id, the player as owner, no parent, QUEUED, revision 1), the tile
// where the work is done and the kind's own members, and queues it as the player's last root.
//
// A constructor answers the stored task, valid while it stays stored, or null: for no player, a player
// without a task manager, a missing target (an eat task's food id 0 included), or a storage that refused
// the task (its id is then spent). A refusal before the storage changes nothing and takes no id. None
// checks the target's state, looks for a like task or asks whether the tile can be reached: the callers
// did. None records a change, marks a row or tells a worker: the caller records the tree right after.
//
// Threads: main thread only (checked), in the command stage, while the groups are parked.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"

struct Bed;
struct Bush;
struct Entity;
struct Fobble;
struct IronOre;
struct Player;
struct Tree;
struct Wheat;
struct EatTask;
struct GatherTask;
struct HuntTask;
struct MineOreTask;
struct ReapTask;
struct SleepTask;
struct SowTask;
struct WoodCutTask;

// At the bush's tile, for its id.
GatherTask* create_authoritative_gather_task(Player* player, const Bush* bush);
// At the tile, for the wheat of that id (any id is taken: the wheat is placed by the same command).
SowTask* create_authoritative_sow_task(Player* player, world_tile tile, block_id wheat);
// At the ore's tile, for its id.
MineOreTask* create_authoritative_mine_ore_task(Player* player, const IronOre* ore);
// At the wheat's tile, for its id.
ReapTask* create_authoritative_reap_task(Player* player, const Wheat* wheat);
// At the tree's tile, for its id.
WoodCutTask* create_authoritative_woodcut_task(Player* player, const Tree* tree);
// At the tile the prey stands on (its position rounded down, so (-1, -1) world units lie on tile (-1, -1)),
// for its id.
HuntTask* create_authoritative_hunt_task(Player* player, const Entity* prey);
// At the tile where the food lies, for the food stack and the one worker that may take it.
EatTask* create_authoritative_eat_task(Player* player, const Fobble* fobble, item_id food, world_tile tile);
// At the bed's tile, for the bed and the one worker that may take it.
SleepTask* create_authoritative_sleep_task(Player* player, const Fobble* fobble, const Bed* bed);
