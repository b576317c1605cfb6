#pragma once

// The hold on the tile map's `mutex` under which a chunk-group thread touches state that another group can
// also touch (the rule is written beside `ChunkGroup`). The first hold on a thread takes the mutex and the
// last one to end releases it, so an operation that needs the hold may be called both on its own and from
// inside a larger operation that already holds it: only the outermost one takes the mutex.

class World_Shared_Hold {
public:
    World_Shared_Hold();
    ~World_Shared_Hold();
    World_Shared_Hold(const World_Shared_Hold&) = delete;
    World_Shared_Hold& operator=(const World_Shared_Hold&) = delete;
};
