#pragma once

// Whether a player's fobbles can get to an exchange at all, and the end of exchange tasks that none of them
// can. A deposit or withdrawal is carried out by a fobble walking to the exchange; a task no fobble of its
// owner can reach is never assigned, yet holds its claim (a deposit's stacks RESERVED, a withdrawal's custody
// reserved) and is stored and loaded again at every start. So a request for such an exchange is refused, and
// a task whose exchange has become unreachable for all of its owner's fobbles is cancelled, which gives its
// claim back.
//
// Threads: the tests of reach and the cancellations run on the main thread while the groups are parked; a
// seek on any thread only asks for a check (`request_exchange_task_reach_check`), which the main thread makes
// after the groups' step.

#include "game/object/ids.h"
#include "engine/math/vec2l.h"

// Whether some live fobble of the player stands in a chunk from which a route over generated chunks leads to
// the tile's chunk (the route test of work seeking). False for a player without fobbles. Main thread, groups
// parked.
bool player_fobbles_reach(player_id owner, world_tile tile);

// While one lives, answers of `player_fobbles_reach` are kept by player and target chunk: a burst of
// requests to one exchange costs one set of route searches (the command drain opens one; nothing the
// commands do moves a fobble).
class Fobble_Reach_Memo {
public:
    Fobble_Reach_Memo();
    ~Fobble_Reach_Memo();
    Fobble_Reach_Memo(const Fobble_Reach_Memo&) = delete;
    Fobble_Reach_Memo& operator=(const Fobble_Reach_Memo&) = delete;
};

// Asks, from any thread, that the exchange task be checked: a fobble of its owner found no route to it.
void request_exchange_task_reach_check(task_id id);

// Main thread, groups parked: each task asked about that is still a QUEUED exchange deposit or withdrawal,
// whose exchange stands in a loaded chunk, and which no fobble of its owner can reach, is cancelled with the
// reason "exchange unreachable". An exchange in a chunk not loaded now may be reached once it is, so its
// tasks wait. Every answer is found anew, so an id asked about before a world's reset is harmless. Returns
// how many were cancelled.
s64 cancel_unreachable_exchange_tasks();
