/*
 * Serves the caller's timetable: reading builds a new snapshot for every request and sends it
 * straight to the caller's peer, while changing only queues a command.
 */
#include "targets/server/adapters/network/rpc_timetable_handlers.h"

#include "game/simulation/authoritative_submit.h"
#include "game/task/default_timetable.h"
#include "targets/server/adapters/network/rpc_dispatch.h"
#include "targets/server/adapters/replication/server_events.h"
#include "targets/server/runtime_state.h"

void rpc_get_player_timetable() {
    const Client_Context& caller = rpc_caller();
    Player_Timetable_Snapshot_Event::send(caller.peer,
                                          player_timetable_snapshot(caller.player, server_world_clock_seconds()));
}

// The player comes from the caller's context, not from a request argument.
void rpc_set_player_timetable(PlayerTimetable timetable) { submit_set_player_timetable(rpc_caller().id, timetable); }
