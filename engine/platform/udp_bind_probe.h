#pragma once

// Why a UDP port cannot be bound. ENet reports a failed host creation without the reason, and whatever
// ENet did after the failed bind may have changed errno; so the bind is tried once more on a socket of our
// own, the way ENet binds (IPv4, every local address), and the system's reason for that failure is taken.

#include "definitions/types.h"

#include <string>

// The system's text for the failure to bind UDP port `port` on every local address (for example "Address
// already in use"), or the empty string when the probe could bind it (the port came free meanwhile).
std::string udp_bind_failure_reason(u16 port);
