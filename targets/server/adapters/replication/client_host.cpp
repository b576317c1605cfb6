#include "targets/server/adapters/replication/client_host.h"

#include "definitions/logger.h"
#include "engine/platform/socket_buffer.h"
#include "engine/platform/udp_bind_probe.h"
#include "targets/server/adapters/replication/client_send_queue.h"
#include "targets/server/adapters/replication/packet_senders.h"

ENetHost* client_host = nullptr;

bool start_client_host(u16 port) {
    if (enet_initialize() != 0) {
        log("An error occurred while initializing ENet.");
        return false;
    }
    ENetAddress address = {};
    address.host = ENET_HOST_ANY;
    address.port = port;
    client_host = enet_host_create(&address, CLIENT_HOST_PEERS, SERVER_CLIENT_CHANNELS, 0, 0);
    if (!client_host) {
        log(LOG_ERROR, LOG_TOPIC_NETWORK, "Could not create the server host.");
        const std::string reason = udp_bind_failure_reason(port);
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "UDP port % could not be bound: %.", port,
            reason.empty() ? std::string("the port is free now, so the host failed for another reason") : reason);
        return false;
    }
    // ENet drops a longer incoming packet before the server sees it, and refuses to send one.
    client_host->maximumPacketSize = static_cast<std::size_t>(SERVER_MAX_PACKET_BYTES);
    const s64 receive_queue = platform_socket_grow_receive_buffer(client_host->socket, CLIENT_HOST_RECEIVE_BUFFER_BYTES);
    // The kernel counts its bookkeeping in (and reports twice what it was asked): a queue below the
    // request is one the kernel's limit held back, which the operator may raise.
    if (receive_queue < CLIENT_HOST_RECEIVE_BUFFER_BYTES)
        log(LOG_NONE, LOG_TOPIC_NETWORK,
            "The client socket's receive queue is % bytes; the kernel allowed no more than that of the % asked (net.core.rmem_max).",
            receive_queue, CLIENT_HOST_RECEIVE_BUFFER_BYTES);
    // Only now is it true: the operator reads it as "clients can reach the server on this port".
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Listening for clients on UDP port %.", port);
    return true;
}

void flush_client_host() {
    if (!client_host) return;
    pump_client_send_queues();
    enet_host_flush(client_host);
}
