#pragma once

// The ENet host of the clients: the one transport every packet of the server goes in and out through.
// Main thread only.

#include "definitions/types.h"

#include <enet/enet.h>

#include <cstddef>

// Created by `start_client_host` (from `init`), flushed with the last frame's output and then serviced by
// the receive stage, destroyed by `shutdown_server`; null outside that span.
extern ENetHost* client_host;

// Clients the server serves at once, and the channels of each.
constexpr std::size_t SERVER_MAX_CLIENTS = 32;
constexpr std::size_t SERVER_CLIENT_CHANNELS = 2;
// The peers of the client host: the sessions, and room for handshakes. ENet takes a peer for every connect
// when it arrives, and a sender of forged addresses never completes one, so the table must hold what such
// senders can start within a handshake's lifetime (CLIENT_HANDSHAKE_LIFETIME_SECONDS): 4063 peers past
// the sessions, of which CLIENT_HANDSHAKE_RESERVE_PEERS are kept free, about 475 connects a second from as
// many addresses as fill it at their share; past that the oldest handshakes go first. The most ENet
// allows; a connection made past SERVER_MAX_CLIENTS is refused at once.
constexpr std::size_t CLIENT_HOST_PEERS = 4095;
// What may wait in the client host's socket to be read. 32 clients acknowledge what they are sent; when a
// frame runs long (a flush of a burst to every client), their acknowledgements queue up meanwhile. With
// ENet's own 256 KiB (about 600 small datagrams, as the kernel counts them) the queue overflowed within a
// few such frames, the dropped acknowledgements made ENet send the same again, and at last drop the
// clients as gone; 4 MiB held the load harness's fullest world without a datagram lost. The kernel caps
// it at its own limit (net.core.rmem_max).
constexpr s64 CLIENT_HOST_RECEIVE_BUFFER_BYTES = 4 << 20;

// Initialises ENet and creates the client host on the port, its receive queue grown to
// CLIENT_HOST_RECEIVE_BUFFER_BYTES as far as the kernel allows. False, after its error line, when either fails.
bool start_client_host(u16 port);

// Hands every packet queued on the client host to the network now, after what waits for room in ENet has
// been handed over as far as it may (nothing without a host).
void flush_client_host();
