#pragma once

// The project's one ENet test client: it plays a game client towards a server under test, in this process
// (over loopback to the server's own client host) or towards the real binary.
//
//   Test_Client client;
//   ASSERT_TRUE(client.connect(port));
//   client.send(client_packet::login_request("ada"));
//   ASSERT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY));
//   Login_Reply reply = *read_login_reply(client.of_type(client_wire::LOGIN_REPLY)[0]);
//
// Every packet the server sends is kept in arrival order. Its bytes are written and read here with little
// writers and readers of its own, made from the wire layouts and never from the server's packet code, so
// that an encoding fault on the server cannot hide behind the same fault in the test.
//
// Every wait services the client's host and then calls the caller's step, if any: in-process tests pass
// the server's receive stage (or a whole frame), so that both ends make progress on one thread. Without a
// step the client's service waits a little for traffic. Every wait is bounded; its bound matters only
// when something is broken.

#include <enet/enet.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The first byte of every packet of the client protocol, as a client knows them.
namespace client_wire {
constexpr std::uint8_t NONE = 0;
constexpr std::uint8_t ERROR = 1;
constexpr std::uint8_t LOGIN_REQUEST = 2;
constexpr std::uint8_t LOGIN_REPLY = 3;
constexpr std::uint8_t REPLICATION = 4;
constexpr std::uint8_t INPUT = 5;
constexpr std::uint8_t DEBUG_GROUP_STATS = 6;
constexpr std::uint8_t DEBUG_QUERY_GAME_STATE = 7;
constexpr std::uint8_t DEBUG_GAME_STATE_SNAPSHOT = 8;
constexpr std::uint8_t RPC = 9;
constexpr std::uint8_t RPC_EVENT = 10;

// The login results of LOGIN_REPLY.
constexpr std::uint8_t LOGIN_OK = 1;
constexpr std::uint8_t LOGIN_UNKNOWN_ACCOUNT = 2;
constexpr std::uint8_t LOGIN_ALREADY_LOGGED_IN = 3;
constexpr std::uint8_t LOGIN_ALREADY_AUTHENTICATED = 4;

// The one error code of the ERROR packet.
constexpr std::uint8_t MALFORMED_REQUEST = 1;
}  // namespace client_wire

using Bytes = std::vector<std::uint8_t>;

// Appends values little-endian at their width, as the client protocol lays them out.
class Wire_Writer {
public:
    Wire_Writer& u8(std::uint8_t value);
    Wire_Writer& u16(std::uint16_t value);
    Wire_Writer& u32(std::uint32_t value);
    Wire_Writer& u64(std::uint64_t value);
    Wire_Writer& s32(std::int32_t value) { return u32(static_cast<std::uint32_t>(value)); }
    Wire_Writer& s64(std::int64_t value) { return u64(static_cast<std::uint64_t>(value)); }
    Wire_Writer& f32(float value);
    Wire_Writer& f64(double value);
    // A string: its byte count as s64, then the bytes, no terminator.
    Wire_Writer& string(std::string_view text);
    Wire_Writer& raw(const Bytes& bytes);
    Wire_Writer& raw(std::string_view bytes);

    const Bytes& bytes() const { return bytes_; }
    operator const Bytes&() const { return bytes_; }

private:
    Bytes bytes_;
};

// Reads values little-endian from received bytes. A read past the end fails, and so does every read
// after it; a failed read gives 0.
class Wire_Reader {
public:
    explicit Wire_Reader(const Bytes& bytes, std::size_t at = 0) : bytes_(&bytes), at_(at) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int32_t s32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t s64() { return static_cast<std::int64_t>(u64()); }
    float f32();
    double f64();
    std::string string();
    Bytes take(std::size_t count);
    Bytes rest();

    bool failed() const { return failed_; }
    std::size_t position() const { return at_; }
    std::size_t remaining() const { return failed_ ? 0 : bytes_->size() - at_; }
    bool at_end() const { return remaining() == 0; }

private:
    bool have(std::size_t count);

    const Bytes* bytes_;
    std::size_t at_;
    bool failed_ = false;
};

// The ids of the requests the tests send by name.
namespace client_rpc {
constexpr std::uint16_t SUBSCRIBE_CHUNK = 36;
}  // namespace client_rpc

// Requests as a client builds them.
namespace client_packet {
// LOGIN_REQUEST: the user name as a string.
Bytes login_request(std::string_view user_name);
// RPC: the request's id and its arguments, already laid out.
Bytes rpc(std::uint16_t id, const Bytes& arguments = {});
}  // namespace client_packet

struct Received_Packet {
    Bytes bytes;
    std::uint8_t channel = 0;

    // The packet's type byte; NONE for an empty packet.
    std::uint8_t type() const { return bytes.empty() ? client_wire::NONE : bytes[0]; }
};

// The ERROR packet: exactly three bytes.
struct Error_Packet {
    std::uint8_t code = 0;
    std::uint8_t offending_type = 0;
};
std::optional<Error_Packet> read_error(const Received_Packet& packet);

// LOGIN_REPLY: two bytes, or eighteen with the player and the camera when the result is OK.
struct Login_Reply {
    std::uint8_t result = 0;
    std::uint64_t player_id = 0;
    float camera_x = 0;
    float camera_y = 0;
};
std::optional<Login_Reply> read_login_reply(const Received_Packet& packet);

// RPC_EVENT: the event's id, then its arguments.
struct Rpc_Event {
    std::uint16_t id = 0;
    Bytes arguments;
};
std::optional<Rpc_Event> read_rpc_event(const Received_Packet& packet);

// The head of a replication message and the body after it.
struct Replication_Message {
    std::uint8_t replication_type = 0;
    std::uint8_t object_type = 0;
    Bytes body;
};
std::optional<Replication_Message> read_replication(const Received_Packet& packet);

class Test_Client {
public:
    // What a wait calls after each service of the client, e.g. the server's receive stage.
    using Step = std::function<void()>;

    Test_Client();
    // A client whose packets leave from `local_host` (another loopback address such as "127.0.0.2"), so
    // that the server sees a second address.
    explicit Test_Client(const char* local_host);
    // Destroys the host without telling the server; the server notices by ENet's time-out.
    ~Test_Client();
    Test_Client(const Test_Client&) = delete;
    Test_Client& operator=(const Test_Client&) = delete;

    // Connects to the server on 127.0.0.1 and waits until the connection is made.
    bool connect(std::uint16_t port, const Step& step = {}, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Queues the bytes, whatever they are (none, or malformed ones too), reliable on the channel, and
    // flushes them out.
    bool send(const Bytes& bytes, std::uint8_t channel = 0);

    // Waits until `done` holds, servicing and stepping between the tests. True when it held in time.
    bool wait_until(const std::function<bool()>& done, const Step& step = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until at least `count` packets of the type (or of any type, for `any_type`) have arrived.
    bool wait_for_type(std::uint8_t type, std::size_t count = 1, const Step& step = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool wait_for_packets(std::size_t count, const Step& step = {}, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sends a login request under the name and waits for the LOGIN_REPLY that answers it, the first after
    // those already received. An empty reply (result NONE) when none came in time or it was unreadable.
    Login_Reply log_in(std::string_view name, const Step& step = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits until ENet has every reliable send of this client acknowledged by the server.
    bool wait_for_sends_acknowledged(const Step& step = {}, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Waits for the server to end the connection.
    bool wait_for_disconnect(const Step& step = {}, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Handles whatever has already arrived, without waiting.
    void service_once();

    // Ends the connection the polite way and waits for the server to confirm it.
    bool disconnect(const Step& step = {}, std::chrono::milliseconds timeout = std::chrono::seconds(20));

    bool connected() const { return connected_; }
    bool disconnected() const { return disconnected_; }
    // The data the server gave with its disconnect.
    std::uint32_t disconnect_data() const { return disconnect_data_; }

    // Every packet received, in arrival order.
    const std::vector<Received_Packet>& packets() const { return packets_; }
    std::vector<Received_Packet> of_type(std::uint8_t type) const;
    std::size_t count_of_type(std::uint8_t type) const;
    void clear_packets() { packets_.clear(); }

    ENetHost* host() const { return host_; }
    ENetPeer* peer() const { return peer_; }
    // The client's own address as the server sees it: its port on 127.0.0.1.
    std::uint16_t local_port() const;

private:
    // Services the host once, waiting at most `wait_ms` for the first event.
    void service(std::uint32_t wait_ms);
    void handle(ENetEvent& event);

    ENetHost* host_ = nullptr;
    ENetPeer* peer_ = nullptr;
    bool connected_ = false;
    bool disconnected_ = false;
    std::uint32_t disconnect_data_ = 0;
    std::vector<Received_Packet> packets_;
};
