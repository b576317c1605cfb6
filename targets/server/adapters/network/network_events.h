#pragma once

// The receive stage: the client host's events, serviced and handled one by one. Main thread only.

#include "definitions/types.h"

#include <enet/enet.h>

// Without a client host there is never an event.
s32 service_client_host(ENetEvent& event, f64 wait_seconds);
s32 check_client_host_events(ENetEvent& event);
// Handles one event of the client host: a connect is traced and logged, a received packet with a type
// byte is queued for the command stage (an empty one answered with ERROR 1, 1, 0), a disconnect is traced,
// drops the peer's packets queued so far and logs the peer's player out.
void process_network(ENetEvent& event);
