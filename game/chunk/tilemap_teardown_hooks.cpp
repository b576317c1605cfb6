#include "game/chunk/tilemap_teardown_hooks.h"

// Filled on the main thread before any chunk loads; read-only while other threads run.
TilemapTeardownHooks tilemap_teardown_hooks;
