#pragma once

// The receive stage: the client host's events, serviced and handled one by one. Main thread only.

#include "definitions/types.h"

#include <enet/enet.h>

// Services the client host, waiting at most `wait_seconds` for an event. Without a client host there is
// never an event.
s32 service_client_host(ENetEvent& event, f64 wait_seconds);
// The same, but `other_socket` becoming readable (or hung up) ends the wait too: the call then returns 0
// without an event and sets `other_ready`, for the caller to read that socket. -1 watches nothing else.
s32 service_client_host_or_socket(ENetEvent& event, f64 wait_seconds, int other_socket, bool& other_ready);
s32 check_client_host_events(ENetEvent& event);
// Handles one event of the client host: a connect is traced and logged, a received packet with a type
// byte is queued for the command stage (an empty one answered with ERROR 1, 1, 0), a disconnect is traced,
// drops the peer's packets queued so far and logs the peer's player out.
void process_network(ENetEvent& event);
