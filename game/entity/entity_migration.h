#pragma once

// Creatures that walked into a chunk of another group move to that group's storage, on the main thread
// before the groups step.

struct ChunkGroup;

// Moves the group's live creatures whose position lies in a chunk of another active group into that group.
void migrate_entities_out(ChunkGroup* group);
