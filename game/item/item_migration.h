#pragma once

// Loose item stacks whose tile lies in a chunk of another group move to that group's pool, on the main
// thread before the groups step.

struct ChunkGroup;

void migrate_items_out(ChunkGroup* group);
