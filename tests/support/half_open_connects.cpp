/*
 * Opens one UDP socket for each local address, sends hand-built ENet connects from them to a
 * server on loopback, and picks the disconnects out of what comes back. The constructor fills
 * sockets_, and every index taken by the other methods is a position in it. After start the caller
 * has to keep calling pump, since nothing is sent in the background. Direct send_one calls share
 * the connect ids and the sent total with the stream, but do not move its turn or its count.
 */
#include "tests/support/half_open_connects.h"

#include <enet/enet.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace {

// ENet's CONNECT datagram: the protocol header with the time it was sent, then the connect command, as
// enet_host_connect would send it for a host of 2 channels. Every field in network order.
std::vector<std::uint8_t> connect_datagram(std::uint32_t connect_id) {
    ENetProtocolHeader header = {};
    // The maximum peer id marks a sender that has no peer on the server yet. The flag tells the
    // receiver that sentTime follows; without it those two bytes would be read as the start of a
    // command.
    header.peerID = ENET_HOST_TO_NET_16(static_cast<enet_uint16>(static_cast<unsigned>(ENET_PROTOCOL_MAXIMUM_PEER_ID) |
                                                                 static_cast<unsigned>(ENET_PROTOCOL_HEADER_FLAG_SENT_TIME)));
    header.sentTime = ENET_HOST_TO_NET_16(static_cast<enet_uint16>(enet_time_get() & 0xFFFF));
    ENetProtocolConnect connect = {};
    connect.header.command =
        static_cast<enet_uint8>(static_cast<unsigned>(ENET_PROTOCOL_COMMAND_CONNECT) | static_cast<unsigned>(ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE));
    // 0xFF stands for the connection itself rather than one of its channels.
    connect.header.channelID = 0xFF;
    connect.header.reliableSequenceNumber = ENET_HOST_TO_NET_16(1);
    connect.outgoingPeerID = ENET_HOST_TO_NET_16(0);
    // 0xFF in both session fields means that no session id has been agreed yet.
    connect.incomingSessionID = 0xFF;
    connect.outgoingSessionID = 0xFF;
    connect.mtu = ENET_HOST_TO_NET_32(ENET_HOST_DEFAULT_MTU);
    connect.windowSize = ENET_HOST_TO_NET_32(ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE);
    connect.channelCount = ENET_HOST_TO_NET_32(2);
    connect.incomingBandwidth = 0;
    connect.outgoingBandwidth = 0;
    connect.packetThrottleInterval = ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_INTERVAL);
    connect.packetThrottleAcceleration = ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_ACCELERATION);
    connect.packetThrottleDeceleration = ENET_HOST_TO_NET_32(ENET_PEER_PACKET_THROTTLE_DECELERATION);
    // Not swapped: ENet only compares this id and sends it back, so its byte order does not
    // matter.
    connect.connectID = connect_id;
    connect.data = 0;
    // ENet packs these structs, so the copies laid end to end are the wire format: 4 bytes of
    // header and 48 of command, 52 in all.
    std::vector<std::uint8_t> bytes(sizeof header + sizeof connect);
    std::memcpy(bytes.data(), &header, sizeof header);
    std::memcpy(bytes.data() + sizeof header, &connect, sizeof connect);
    return bytes;
}

}  // namespace

Half_Open_Connects::Half_Open_Connects(const std::vector<std::string>& local_hosts, std::uint16_t server_port)
    : server_port_(server_port) {
    // One failure makes ok() false for good, yet the loop goes on with the other hosts. sockets_
    // then has no gap for the failed one: if the second of three fails, index 1 is the third host,
    // so check ok() before relying on indices.
    ok_ = !local_hosts.empty();
    for (const std::string& host : local_hosts) {
        const int socket_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (socket_fd < 0) {
            ok_ = false;
            continue;
        }
        sockaddr_in local = {};
        local.sin_family = AF_INET;
        // Port 0 lets the system pick a free port.
        local.sin_port = 0;
        if (::inet_pton(AF_INET, host.c_str(), &local.sin_addr) != 1 ||
            ::bind(socket_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(socket_fd);
            ok_ = false;
            continue;
        }
        sockets_.push_back(socket_fd);
    }
}

Half_Open_Connects::~Half_Open_Connects() {
    for (const int socket_fd : sockets_) ::close(socket_fd);
}

bool Half_Open_Connects::send_one(std::size_t index) {
    if (index >= sockets_.size()) return false;
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(server_port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The id is used up even when the send fails, so a retry goes out under a new one.
    const std::vector<std::uint8_t> datagram = connect_datagram(next_connect_id_++);
    const ssize_t sent =
        ::sendto(sockets_[index], datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    if (sent != static_cast<ssize_t>(datagram.size())) return false;
    sent_ += 1;
    return true;
}

void Half_Open_Connects::start(double per_second) {
    per_second_ = per_second;
    // Count and start time are reset together because pump compares the two. The turn among the
    // addresses carries on from where it was.
    stream_sent_ = 0;
    stream_start_ = std::chrono::steady_clock::now();
}

std::size_t Half_Open_Connects::pump() {
    if (per_second_ <= 0 || sockets_.empty()) return 0;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - stream_start_).count();
    // Counted from the start of the stream rather than from the last call, so rounding down never
    // adds up to a drift. At 32 a second, 0.5 s makes 16 due; with 10 already gone, this call
    // makes 6.
    const auto due = static_cast<std::uint64_t>(elapsed * per_second_);
    std::size_t sent = 0;
    // A sender held up (a loaded machine) catches up, as a flood would.
    while (stream_sent_ < due) {
        (void)send_one(next_address_);
        next_address_ = (next_address_ + 1) % sockets_.size();
        // Counts a failed send too, so the loop always reaches due; sent_ counts only those that
        // went out.
        stream_sent_ += 1;
        sent += 1;
    }
    return sent;
}

std::vector<std::uint32_t> Half_Open_Connects::read_disconnects(std::size_t index) {
    std::vector<std::uint32_t> found;
    if (index >= sockets_.size()) return found;
    std::uint8_t datagram[1500];
    for (;;) {
        const ssize_t got = ::recv(sockets_[index], datagram, sizeof datagram, MSG_DONTWAIT);
        // With MSG_DONTWAIT an empty queue gives -1, which is the usual way out.
        if (got <= 0) break;
        const auto length = static_cast<std::size_t>(got);
        if (length < 2) continue;
        // The first two bytes, high byte first, hold the peer id together with the header flags.
        const unsigned peer_id = (static_cast<unsigned>(datagram[0]) << 8) | datagram[1];
        // The commands of a compressed datagram cannot be walked as they stand, so it is skipped.
        if ((peer_id & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) != 0) continue;
        // The header is 4 bytes with a sent time and 2 without.
        std::size_t at = (peer_id & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) != 0 ? 4 : 2;
        // The commands one after the other; none that the server sends a handshake carries a payload.
        while (at + sizeof(ENetProtocolCommandHeader) <= length) {
            const std::uint8_t command = datagram[at] & ENET_PROTOCOL_COMMAND_MASK;
            const std::size_t size = enet_protocol_command_size(command);
            // An unknown command has size 0 and would keep the loop on the same byte; a cut-off
            // one would be read past the end.
            if (size == 0 || at + size > length) break;
            if (command == ENET_PROTOCOL_COMMAND_DISCONNECT) {
                ENetProtocolDisconnect disconnect;
                // Copied out because the command may start at an odd offset in the buffer.
                std::memcpy(&disconnect, datagram + at, sizeof disconnect);
                found.push_back(ENET_NET_TO_HOST_32(disconnect.data));
            }
            at += size;
        }
    }
    return found;
}

std::vector<std::string> Half_Open_Connects::loopback_hosts(std::size_t count, int first_third) {
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < count; ++i)
        hosts.push_back("127.0." + std::to_string(first_third + static_cast<int>(i / 250)) + "." + std::to_string(1 + i % 250));
    return hosts;
}
