#pragma once

// World reset of the groups' side, on the main thread after the group threads have stopped and after the
// chunk side was reset: every group's creatures, stacks, ground, journal, events and chunk list emptied and
// the group made inactive, the creature and locator indexes emptied. Ids and the stopped threads are left.
//
// A creature that still has a behaviour tree is handed to `creature_teardown_hooks.free_creature_behaviour`,
// which the behaviour's floor fills through the game's installer (`install_game_rules`,
// game/behaviour/game_rules.h): the server at start-up, a test world when it starts. A creature with a
// tree and no hook installed would leak the tree: that stops the process ("creature % has a behaviour tree
// and no teardown installed to free it").
void reset_tilemap_chunk_group_storage();

struct Entity;

// What the floors above the groups free of a creature leaving its storage for good. Filled on the main
// thread before any group thread steps, read only by the main thread, with the groups stopped.
struct CreatureTeardownHooks {
    // Frees the creature's behaviour tree and clears its pointer (game/behaviour/fobble_behaviour.h).
    void (*free_creature_behaviour)(Entity* creature) = nullptr;
};

extern CreatureTeardownHooks creature_teardown_hooks;
