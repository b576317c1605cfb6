#include "targets/server/adapters/network/network_events.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/wire/packet_type.h"
#include "engine/wire/wire_rule.h"
#include "engine/platform/clock.h"
#include "engine/platform/socket_wait.h"
#include "targets/server/adapters/network/client_handshakes.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "targets/server/adapters/network/player_login.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/client_send_queue.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/adapters/replication/packet_trace.h"

#include <cstring>
#include <string>

s32 service_client_host(ENetEvent& event, f64 wait_seconds) {
    bool other_ready = false;
    return service_client_host_or_socket(event, wait_seconds, -1, other_ready);
}

s32 service_client_host_or_socket(ENetEvent& event, f64 wait_seconds, int other_socket, bool& other_ready) {
    other_ready = false;
    if (!client_host) return 0;
    // What the last service's acknowledgements made room for goes out with this one.
    pump_client_send_queues();
    // The wait is on the sockets themselves, to the microsecond: ENet would wait in whole milliseconds of
    // its own clock, holding the caller up to a millisecond past its deadline, and could watch no other
    // socket. ENet then reads what came, and sends what is due, without waiting.
    const f64 deadline = clock_seconds() + wait_seconds;
    for (;;) {
        const f64 left = deadline - clock_seconds();
        const u32 ready = left > 0.0 ? platform_sockets_wait_readable(client_host->socket, other_socket, left) : 0;
        if ((ready & SOCKET_WAIT_SECOND) != 0) {
            other_ready = true;
            return 0;
        }
        const f64 read_from = clock_seconds();
        const enet_uint32 received_before = client_host->totalReceivedPackets;
        const s32 result = enet_host_service(client_host, &event, 0);
        // Connects that came with this service hold peers from now on, counted or refused at once. The
        // lifetimes are judged only when this service handed out no event and read fewer datagrams than
        // one service may: then every datagram that had come before it began has been read, and the answer
        // of every handshake completed in time has completed it, however long the process was held up
        // (a stop, a slow frame) before it read them.
        const bool all_read = result == 0 && client_host->totalReceivedPackets - received_before < CLIENT_HOST_DATAGRAMS_PER_SERVICE;
        check_client_handshakes(clock_seconds(), all_read ? read_from : -1.0);
        // A datagram that made no event (an acknowledgement) leaves the rest of the wait to wait.
        if (result != 0 || deadline - clock_seconds() <= 0.0) return result;
    }
}

s32 check_client_host_events(ENetEvent& event) {
    if (!client_host) return 0;
    return enet_host_check_events(client_host, &event);
}

void process_network(ENetEvent& event) {
    ENetPeer* peer = event.peer;
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT: {
        log_connection("CONNECT", peer);
        client_outbox_connection_changed(peer);
        if (const CLIENT_CONNECT_VERDICT verdict = client_connection_admitted(peer, clock_seconds());
            verdict != CLIENT_CONNECT_VERDICT::ADMITTED) {
            // Before it can send a login: the slot is free again at once, for a client of another address.
            log_connection("DISCONNECT", peer);
            enet_peer_disconnect_now(peer, connect_refusal_data(verdict));
            break;
        }
        client_connected(peer, clock_seconds());
        char* host = context().temporary_storage.allocate_array<char>(64);
        std::memset(host, 0, 64);
        enet_address_get_host_ip(&peer->address, host, 64);
        log(LOG_NONE, LOG_TOPIC_NETWORK, "A new client connected from %:%", std::string_view(host, strnlen(host, 64)), peer->address.port);
        break;
    }
    case ENET_EVENT_TYPE_RECEIVE: {
        ENetPacket* packet = event.packet;
        // A connection being closed for what it sent has nothing more handled; one past its rate has the
        // packet refused unread (and is closed when it stays past it).
        if (client_closing(peer) || !client_request_admitted(peer, clock_seconds())) {
            enet_packet_destroy(packet);
            break;
        }
        log_packet("IN", peer, event.channelID, packet->data, static_cast<s64>(packet->dataLength));
        Packet reader;
        packet_reader_init(reader, packet->data, static_cast<s64>(packet->dataLength));
        u8 type = 0;
        if (packet_read_checked(reader, type)) {
            queue_server_packet(peer, packet->data, static_cast<s64>(packet->dataLength));
        } else {
            if (note_client_refusal(peer, CLIENT_REFUSAL::MALFORMED_PACKET, clock_seconds()))
                log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropping malformed network packet.");
            send_protocol_error(peer, ERROR_CODE::MALFORMED_REQUEST, PACKET_TYPE::NONE);
        }
        // The queued copy does not refer to the ENet packet.
        enet_packet_destroy(packet);
        break;
    }
    case ENET_EVENT_TYPE_DISCONNECT:
        log_connection("DISCONNECT", peer);
        client_outbox_connection_changed(peer);
        drop_queued_server_packets(peer);
        handle_logout_request(peer);
        client_disconnected(peer);
        break;
    case ENET_EVENT_TYPE_NONE:
        break;
    }
}
