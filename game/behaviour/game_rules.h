#pragma once

// The one place that puts the game's own rules into the hook tables of the floors below them: a lower floor
// never includes a higher one, so where its step must reach a higher floor's work it calls through a table
// that this installer fills. It stands on the game's top floor because it sees every rule it installs. The
// server's start-up calls it, after the default objects, the economy's configuration, the tile chances and
// the recipes are read and before the tile map is set up; a test world calls it the same way when it starts.
// What the server does itself (the chunk lifecycle port, the economy's persistence port, the consumers of the
// frame's changes and of the commands' results, the timetable port, the world clear's steps) the server
// installs beside it.
//
// In this order:
// - what a torn-down chunk and the groups' reset free above them: each workshop's and exchange's run-time
//   state (game/chunk/tilemap_teardown_hooks.h), each creature's behaviour tree (chunk_group_reset.h);
// - the resource blocks' steps and acting rules (their warnings forgotten first), the animals' and the
//   fobbles' steps (game/chunk/chunk_group_update.h);
// - the task system's creature effects (game/entity/creature_effects.h);
// - the stockpiles' and the carriers' rules in the item store's holder table (game/item/item_holders.h);
// - the behaviour trees' leaves (game/behaviour/behaviour_tick.h);
// - the hooks through which the blocks' and the tasks' steps reach the floors above them: the announcement
//   of a felled tree's logs, the release of a stockpile haul's tile and of a withdrawal's custody, the
//   release of a paused task's tree (game/block/resource_blocks.h, game/task/task_claims.h, task_release.h).
//
// Threads: main thread, before any chunk loads and before any group thread steps; every table it fills is
// read without a lock afterwards.
void install_game_rules();

// Empties every table `install_game_rules` fills (the composites of the behaviour trees and the default
// creature effects stay, as their own resets leave them): what a test world does when it stops, so that
// the next one starts from the tables as the process began with them.
void reset_game_rules();
