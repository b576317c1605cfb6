#pragma once

// Which chunks' blocks changed since the main thread last asked, so that indexes over the world's blocks
// (the generated-block checkpoint's) look again at those chunks only, not at every loaded block. A chunk
// is noted when a change of one of its blocks is recorded, when a block enters or leaves its storage
// through the world's insertion and removal, and when it becomes READY.
//
// Threads: a group thread notes the chunks of its own group while the groups step; the main thread and a
// thread with no group note while the groups are parked. Each group thread writes a list of its own, so
// noting takes no lock that another group takes; only the list of the threads without a group has one.

#include "game/chunk/chunk.h"

#include <vector>

void note_chunk_blocks_changed(Chunk* chunk);

// Main thread, while the groups are parked: the keys of the chunks noted since the last call, each once,
// in no particular order. A chunk removed meanwhile may be among them.
void take_chunks_with_changed_blocks(std::vector<chunk_key>* keys);

// Grows whenever a chunk record is made or taken out of the tile map (and at every reset of its chunks),
// so that an index keyed by chunks knows when to look for new or gone ones.
u64 chunk_storage_revision();
void advance_chunk_storage_revision();

// Grows whenever the tile map's whole chunk store is set up anew (start, world reset, rebuild): chunk
// records made afterwards may reuse the addresses and generation serials of gone ones, so an index keyed by
// chunks starts afresh.
u64 chunk_store_resets();
void advance_chunk_store_resets();
