#pragma once

// Whether a walker could get from one chunk to another over generated chunks, answered by a lookup: the READY
// chunks and the borders between them that share a portal (game/navigation/chunk_route.h) fall into connected
// parts, each with a label of its own, and two chunks are joined exactly when both are READY and carry one
// label. It is the answer of the chunk search (`generated_chunk_route_exists`) without its search, for the
// callers that ask it of many pairs: a seek asks it of every piece of work it looks at.
//
// The labels are kept current from the walk rule's changes: when the READY chunks' revision
// (`ready_walk_rule_revision`) moved, the chunks whose navigation epoch moved, and those added or removed,
// have their four borders looked at again, and the labels are worked out anew only when a border opened or
// closed or a chunk came or went.
//
// Threads: the labels change only off the group threads (the main thread, while the groups are parked), which
// brings them up to date when asked; `refresh_chunk_components` does so before the groups step, and the group
// threads then read them without a lock, as the structure of READY chunks cannot change before they are parked
// again. A group thread that finds them behind the world (a world changed with no frame between, as a test
// may) asks the chunk search instead.

#include "game/chunk/chunk.h"

// Whether a route over READY chunks joins a to b: a READY chunk reaches itself, whatever its tiles.
bool chunks_joined(chunk_key a, chunk_key b);

// Brings the labels up to the world; nothing when they are. Off the group threads (checked).
void refresh_chunk_components();

// How often the labels were worked out anew since start-up, for tests and benchmarks.
s64 chunk_component_relabels();

// Forgets the labels (world reset, tests): the next ask works them out from nothing.
void forget_chunk_components();
