#pragma once

// The requests that let a client drive the server for testing (reset the world and its database, set the
// world clock, read any player's state) need nothing but a login, so they answer only on a server started
// with debug requests on. Main thread only.

#include <enet/enet.h>

#include <string_view>

// Whether the debug request named `request_name` from the peer may run. When debug requests are off the
// request is to be dropped unread; the first one refused on a connection logs a Warning naming the request
// and the sender ("player <id>" when the peer is logged in, its address otherwise), later ones on that
// connection nothing.
bool debug_requests_allowed(ENetPeer* peer, std::string_view request_name);
