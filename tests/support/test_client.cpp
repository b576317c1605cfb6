/*
 * Lays out and parses client packets byte by byte, and drives one ENet host with a single
 * connection to the server. Outgoing bytes are built by the writer and sent reliably; incoming
 * ENet events pass through one handler, which updates the connection flags and appends packets to
 * a list. The waits share one loop that tests a condition over that state, services the host and
 * calls the caller's step. Nothing arrives unless a wait or service call runs, and sending needs a
 * peer from an earlier connect.
 */
#include "tests/support/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

Wire_Writer& Wire_Writer::u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
}

Wire_Writer& Wire_Writer::u16(std::uint16_t value) {
    // Lowest byte first: 0x1234 is appended as 0x34, then 0x12.
    for (int i = 0; i < 2; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

Wire_Writer& Wire_Writer::u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

Wire_Writer& Wire_Writer::u64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
}

Wire_Writer& Wire_Writer::f32(float value) {
    std::uint32_t bits;
    // Copies the bit pattern and converts nothing: 1.0f becomes 0x3F800000 and goes out as 00 00
    // 80 3F.
    std::memcpy(&bits, &value, sizeof bits);
    return u32(bits);
}

Wire_Writer& Wire_Writer::f64(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return u64(bits);
}

Wire_Writer& Wire_Writer::string(std::string_view text) {
    // The count is in bytes, not characters. "ada" takes eleven bytes: 03 and seven zeros, then
    // the three letters.
    s64(static_cast<std::int64_t>(text.size()));
    return raw(text);
}

Wire_Writer& Wire_Writer::raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Wire_Writer& Wire_Writer::raw(std::string_view bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

bool Wire_Reader::have(std::size_t count) {
    // Subtracting, where at_ + count could wrap around, keeps a huge count from passing. This
    // relies on at_ not lying beyond the end, so the position given to the constructor must be
    // within the bytes. Once failed_ is set, even a request for zero bytes fails.
    if (failed_ || count > bytes_->size() - at_) failed_ = true;
    return !failed_;
}

std::uint8_t Wire_Reader::u8() {
    if (!have(1)) return 0;
    return (*bytes_)[at_++];
}

std::uint16_t Wire_Reader::u16() {
    if (!have(2)) return 0;
    std::uint16_t value = 0;
    for (int i = 0; i < 2; ++i) value |= static_cast<std::uint16_t>((*bytes_)[at_++] << (8 * i));
    return value;
}

std::uint32_t Wire_Reader::u32() {
    if (!have(4)) return 0;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>((*bytes_)[at_++]) << (8 * i);
    return value;
}

std::uint64_t Wire_Reader::u64() {
    if (!have(8)) return 0;
    std::uint64_t value = 0;
    // Each byte is widened before the shift; left as an int it could not be shifted by 32 bits or
    // more.
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>((*bytes_)[at_++]) << (8 * i);
    return value;
}

float Wire_Reader::f32() {
    std::uint32_t bits = u32();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

double Wire_Reader::f64() {
    std::uint64_t bits = u64();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::string Wire_Reader::string() {
    std::int64_t count = s64();
    // A negative count short-circuits past have(), so the failure is recorded by hand below. If
    // the count itself could not be read it is 0 here, and have(0) still reports the earlier
    // failure.
    if (count < 0 || !have(static_cast<std::size_t>(count))) {
        failed_ = true;
        return {};
    }
    std::string text(reinterpret_cast<const char*>(bytes_->data() + at_), static_cast<std::size_t>(count));
    at_ += static_cast<std::size_t>(count);
    return text;
}

// Takes all the bytes or none: a short buffer gives an empty result and leaves the position alone.
// An empty result also comes from a count of zero, so only failed() tells the two apart.
Bytes Wire_Reader::take(std::size_t count) {
    if (!have(count)) return {};
    Bytes part(bytes_->begin() + static_cast<std::ptrdiff_t>(at_), bytes_->begin() + static_cast<std::ptrdiff_t>(at_ + count));
    at_ += count;
    return part;
}

Bytes Wire_Reader::rest() { return take(remaining()); }

namespace client_packet {

Bytes login_request(std::string_view user_name) { return Wire_Writer().u8(client_wire::LOGIN_REQUEST).string(user_name); }

Bytes rpc(std::uint16_t id, const Bytes& arguments) { return Wire_Writer().u8(client_wire::RPC).u16(id).raw(arguments); }

}  // namespace client_packet

std::optional<Error_Packet> read_error(const Received_Packet& packet) {
    // The exact size is checked first, which makes the two direct indexes below valid.
    if (packet.type() != client_wire::ERROR || packet.bytes.size() != 3) return std::nullopt;
    return Error_Packet{packet.bytes[1], packet.bytes[2]};
}

std::optional<Login_Reply> read_login_reply(const Received_Packet& packet) {
    if (packet.type() != client_wire::LOGIN_REPLY) return std::nullopt;
    Wire_Reader reader(packet.bytes, 1);
    Login_Reply reply;
    reply.result = reader.u8();
    // Only an OK result is followed by more fields: 1 type byte, 1 result, 8 for the player and 4
    // for each camera coordinate make 18.
    if (reply.result == client_wire::LOGIN_OK) {
        reply.player_id = reader.u64();
        reply.camera_x = reader.f32();
        reply.camera_y = reader.f32();
    }
    // Rejects both short and overlong replies: an OK reply of 17 bytes fails in camera_y, one of
    // 19 leaves a byte over. Both tests are needed, because at_end() is also true after a failed
    // read.
    if (reader.failed() || !reader.at_end()) return std::nullopt;
    return reply;
}

std::optional<Rpc_Event> read_rpc_event(const Received_Packet& packet) {
    if (packet.type() != client_wire::RPC_EVENT) return std::nullopt;
    Wire_Reader reader(packet.bytes, 1);
    Rpc_Event event;
    event.id = reader.u16();
    // An event without arguments is valid and gives an empty list; only a missing id makes the
    // read fail.
    event.arguments = reader.rest();
    if (reader.failed()) return std::nullopt;
    return event;
}

std::optional<Replication_Message> read_replication(const Received_Packet& packet) {
    if (packet.type() != client_wire::REPLICATION) return std::nullopt;
    Wire_Reader reader(packet.bytes, 1);
    Replication_Message message;
    message.replication_type = reader.u8();
    message.object_type = reader.u8();
    message.body = reader.rest();
    if (reader.failed()) return std::nullopt;
    return message;
}

Test_Client::Test_Client() {
    // Process-wide set-up that ENet asks for before any host; repeating it is harmless on this platform.
    if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
    // Room for one peer with two channels, and no bandwidth limit in either direction.
    host_ = enet_host_create(nullptr, 1, 2, 0, 0);
    if (!host_) throw std::runtime_error("the test client could not create its ENet host");
}

Test_Client::Test_Client(const char* local_host) {
    if (enet_initialize() != 0) throw std::runtime_error("enet_initialize failed");
    ENetAddress local = {};
    if (enet_address_set_host(&local, local_host) != 0) throw std::runtime_error("the test client's local address is not one");
    // Port 0 lets the system choose a free port, so several clients can share one local address.
    local.port = 0;
    host_ = enet_host_create(&local, 1, 2, 0, 0);
    if (!host_) throw std::runtime_error("the test client could not create its ENet host");
}

Test_Client::~Test_Client() {
    if (host_) enet_host_destroy(host_);
}

bool Test_Client::connect(std::uint16_t port, const Step& step, std::chrono::milliseconds timeout) {
    ENetAddress address = {};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = port;
    peer_ = enet_host_connect(host_, &address, 2, 0);
    if (!peer_) return false;
    // enet_host_connect only starts the handshake; the connect event arrives through servicing.
    // ENet reports a failed attempt as a disconnect, so waiting for either flag ends early on
    // failure, and connected_ then decides the result.
    return wait_until([this] { return connected_ || disconnected_; }, step, timeout) && connected_;
}

bool Test_Client::send(const Bytes& bytes, std::uint8_t channel) {
    if (!peer_) return false;
    // ENet copies the data into the packet with these flags, so the caller's bytes need not
    // outlive the call.
    ENetPacket* packet = enet_packet_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    if (!packet) return false;
    // A successful send hands the packet to ENet; after a failed one it is still ours to destroy.
    if (enet_peer_send(peer_, channel, packet) != 0) {
        enet_packet_destroy(packet);
        return false;
    }
    enet_host_flush(host_);
    return true;
}

void Test_Client::handle(ENetEvent& event) {
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT:
        connected_ = true;
        break;
    case ENET_EVENT_TYPE_DISCONNECT:
        connected_ = false;
        disconnected_ = true;
        disconnect_data_ = event.data;
        // ENet has reset the peer by the time this event is delivered. Dropping the pointer makes
        // later sends return false.
        peer_ = nullptr;
        break;
    case ENET_EVENT_TYPE_RECEIVE: {
        Received_Packet received;
        received.channel = event.channelID;
        // The bytes are copied out first, because a received packet belongs to the receiver and is
        // destroyed just below.
        received.bytes.assign(event.packet->data, event.packet->data + event.packet->dataLength);
        packets_.push_back(std::move(received));
        enet_packet_destroy(event.packet);
        break;
    }
    case ENET_EVENT_TYPE_NONE:
        break;
    }
}

void Test_Client::service(std::uint32_t wait_ms) {
    ENetEvent event;
    // The first call may wait; the rest only take what has arrived already.
    int result = enet_host_service(host_, &event, wait_ms);
    while (result > 0) {
        handle(event);
        result = enet_host_service(host_, &event, 0);
    }
}

// Dispatches events ENet has already queued, which does no socket work, and then services the
// socket without waiting.
void Test_Client::service_once() {
    ENetEvent event;
    while (enet_host_check_events(host_, &event) > 0) handle(event);
    service(0);
}

bool Test_Client::wait_until(const std::function<bool()>& done, const Step& step, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tested ahead of the deadline, so a condition that already holds succeeds even with a
        // zero timeout, and the last step's effect is still seen.
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // With a step the server end runs in this thread and does its own waiting; without one the
        // client waits for traffic here.
        service(step ? 0 : 5);
        if (step) step();
    }
}

bool Test_Client::wait_for_type(std::uint8_t type, std::size_t count, const Step& step, std::chrono::milliseconds timeout) {
    // Counts what is already in the list too, so packets from before the call satisfy it unless
    // they were cleared.
    return wait_until([&] { return count_of_type(type) >= count; }, step, timeout);
}

bool Test_Client::wait_for_packets(std::size_t count, const Step& step, std::chrono::milliseconds timeout) {
    return wait_until([&] { return packets_.size() >= count; }, step, timeout);
}

bool Test_Client::wait_for_sends_acknowledged(const Step& step, std::chrono::milliseconds timeout) {
    return wait_until(
        [this] {
            // Covers commands not yet sent, commands sent but unacknowledged, and bytes in flight.
            // Without a peer this stays false and the wait runs to its timeout.
            return peer_ && enet_list_empty(&peer_->outgoingCommands) && enet_list_empty(&peer_->sentReliableCommands) &&
                   peer_->reliableDataInTransit == 0;
        },
        step, timeout);
}

bool Test_Client::wait_for_disconnect(const Step& step, std::chrono::milliseconds timeout) {
    return wait_until([this] { return disconnected_; }, step, timeout);
}

bool Test_Client::disconnect(const Step& step, std::chrono::milliseconds timeout) {
    // With no peer there is nothing to end: true if an earlier connection has ended, false if none
    // was ever started.
    if (!peer_) return disconnected_;
    enet_peer_disconnect(peer_, 0);
    return wait_for_disconnect(step, timeout);
}

Login_Reply Test_Client::log_in(std::string_view name, const Step& step, std::chrono::milliseconds timeout) {
    // The old count is also the index of the new reply: with two replies already kept, the wait is
    // for three and replies[2] is read.
    const std::size_t before = count_of_type(client_wire::LOGIN_REPLY);
    if (!send(client_packet::login_request(name))) return {};
    if (!wait_for_type(client_wire::LOGIN_REPLY, before + 1, step, timeout)) return {};
    const std::vector<Received_Packet> replies = of_type(client_wire::LOGIN_REPLY);
    return read_login_reply(replies[before]).value_or(Login_Reply{});
}

std::vector<Received_Packet> Test_Client::of_type(std::uint8_t type) const {
    std::vector<Received_Packet> found;
    for (const Received_Packet& packet : packets_) {
        if (packet.type() == type) found.push_back(packet);
    }
    return found;
}

std::size_t Test_Client::count_of_type(std::uint8_t type) const {
    std::size_t count = 0;
    for (const Received_Packet& packet : packets_) count += packet.type() == type;
    return count;
}

std::uint16_t Test_Client::local_port() const {
    // The host has no address of its own: the system picked its port at the first send.
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    // Gives 0 if the socket cannot be asked. The port comes back in network byte order, hence the
    // ntohs below.
    if (::getsockname(host_->socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}
