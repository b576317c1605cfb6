/*
 * Turns connection events and raw packets into text for the log file. A packet line joins a time
 * and frame stamp, the peer's text and a label decoded from at most the first three bytes; at the
 * highest verbosity a hex dump follows in the same buffer, so both leave in one log call. The peer
 * text and label are built first, as views that the line then copies in.
 */
#include "targets/server/adapters/replication/packet_trace.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/log_file.h"
#include "engine/platform/clock.h"
#include "engine/wire/packet.h"
#include "engine/wire/packet_type.h"
#include "engine/wire/replication_head.h"
#include "game/object/kind_codes.h"
#include "targets/server/runtime_state.h"

#include <cstring>

namespace {

// The name of a byte's value in its enumeration, "(enum out of range: N)" when it names none.
template <class E>
std::string_view enum_label(u8 byte) {
    return tprint("%", static_cast<E>(byte));
}

template <>
std::string_view enum_label<OBJECT_TYPE>(u8 byte) {
    // An unnamed value comes back as an empty name, so the fallback text is built here: a byte 250
    // without a name gives "(enum out of range: 250)".
    std::string_view name = enum_value_name(static_cast<OBJECT_TYPE>(byte));
    return name.empty() ? tprint("(enum out of range: %)", byte) : name;
}

}  // namespace

void log_connection(std::string_view event, const ENetPeer* peer) {
    if (!log_file_is_open()) return;
    log(LOG_TO_FILE_ONLY, "[% frame=%] % peer=(%)\n", clock_seconds(), server_runtime_state.frame_counter, event,
        log_peer_string(peer));
}

void log_packet_line(std::string_view direction, const ENetPeer* peer, u8 channel, const void* data, s64 count) {
    if (!log_file_is_open()) return;
    Context& ctx = context();
    // Tested before any text is built, so an unwanted line takes no temporary storage.
    if (ctx.log_level < VERBOSE || !log_line_wanted(LOG_TO_FILE_ONLY, 0)) return;
    Format_Buffer text(ctx.temporary_storage);
    text.append(tprint("[% frame=%] % peer=(%) channel=% bytes=% packet=%\n", clock_seconds(), server_runtime_state.frame_counter,
                       direction, log_peer_string(peer), channel, count, log_packet_label(data, count)));
    if (ctx.log_level >= VERY_VERBOSE) log_append_hex(text, data, count);
    log_message(text.view(), LOG_TO_FILE_ONLY, 0);
}

std::string_view log_peer_string(const ENetPeer* peer) {
    if (!peer) return "peer=null";
    char* host = context().temporary_storage.allocate_array<char>(64);
    std::memset(host, 0, 64);
    // On failure the buffer stays zeroed and the host text is empty.
    enet_address_get_host_ip(&peer->address, host, 64);
    // `strnlen` stops at 64 even without a terminator. The user data is printed as an address
    // only; the record behind it is not read.
    return tprint("%:% outgoing=% incoming=% connect=% data=%", std::string_view(host, strnlen(host, 64)), peer->address.port,
                  peer->outgoingPeerID, peer->incomingPeerID, peer->connectID, static_cast<const void*>(peer->data));
}

std::string_view log_packet_label(const void* data, s64 count) {
    Packet reader;
    packet_reader_init(reader, data, count);
    u8 type = 0;
    // Each checked read moves the reader on by one byte and fails once the bytes run out, so a
    // short packet ends in a label instead of a read past its end.
    if (!packet_read_checked(reader, type)) return "Malformed";
    u8 first = 0;
    u8 second = 0;
    switch (static_cast<PACKET_TYPE>(type)) {
    case PACKET_TYPE::ERROR:
        if (!packet_read_checked(reader, first) || !packet_read_checked(reader, second)) return "ERROR/Malformed";
        return tprint("ERROR/%/%", enum_label<ERROR_CODE>(first), enum_label<PACKET_TYPE>(second));
    case PACKET_TYPE::LOGIN_REPLY:
        if (!packet_read_checked(reader, first)) return "LOGIN_REPLY/Malformed";
        return tprint("LOGIN_REPLY/%", enum_label<LOGIN_RESULT>(first));
    case PACKET_TYPE::REPLICATION:
        if (!packet_read_checked(reader, first)) return "REPLICATION/Malformed";
        // With the object byte gone the label still keeps what was read: two bytes give the
        // replication type alone.
        if (!packet_read_checked(reader, second)) return tprint("REPLICATION/%", enum_label<REPLICATION_TYPE>(first));
        return tprint("REPLICATION/%/%", enum_label<REPLICATION_TYPE>(first), enum_label<OBJECT_TYPE>(second));
    default:
        return enum_label<PACKET_TYPE>(type);
    }
}

void log_append_hex(Format_Buffer& out, const void* data, s64 count) {
    if (!data || count < 1) return out.append("hex=\n");
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    const u8* bytes = static_cast<const u8*>(data);
    out.append("hex=");
    for (s64 i = 0; i < count; ++i) {
        // The separator goes before a byte, never after it, so no line ends in a blank. With 33
        // bytes, index 32 starts a second "hex=" line and the final newline closes it.
        if (i > 0) {
            if (i % 32 == 0) out.append("\nhex=");
            else out.push(' ');
        }
        // High half first: 0xA7 gives 10 and 7, so "A7". The pair has no terminator, hence the
        // explicit length 2.
        char pair[2] = {DIGITS[bytes[i] >> 4], DIGITS[bytes[i] & 0x0F]};
        out.append(std::string_view(pair, 2));
    }
    out.push('\n');
}
