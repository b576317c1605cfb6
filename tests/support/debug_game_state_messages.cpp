/*
 * Writes the debug game-state query and reads its fixed-size reply. After the type byte the reply
 * holds four lists, each an s64 count followed by room for a fixed number of entries. One reader
 * walks them front to back, so they must be read in wire order, and they share one flag that
 * records whether the unused bytes were zero.
 */
#include "tests/support/debug_game_state_messages.h"

namespace client_packet {
Bytes debug_query_game_state(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by, std::uint64_t owner) {
    return Wire_Writer().u8(client_wire::DEBUG_QUERY_GAME_STATE).s64(ax).s64(ay).s64(bx).s64(by).u64(owner).bytes();
}
}  // namespace client_packet

namespace {

// Reads `capacity` entries of `entry_bytes` each; the first `count` by `read_one`, the rest must be zero.
template <class Entry, class Read_One>
bool read_list(Wire_Reader& reader, std::int64_t capacity, std::size_t entry_bytes, std::vector<Entry>& out,
               bool& padding_zero, Read_One read_one) {
    const std::int64_t count = reader.s64();
    // The count comes off the wire, so it is checked against the capacity before any entry is
    // read.
    if (reader.failed() || count < 0 || count > capacity) return false;
    for (std::int64_t i = 0; i < capacity; ++i) {
        if (i < count) {
            out.push_back(read_one(reader));
        } else {
            // Unused entries are still consumed, which leaves the reader at the next list's count.
            for (std::uint8_t byte : reader.take(entry_bytes)) padding_zero = padding_zero && byte == 0;
        }
    }
    return !reader.failed();
}

}  // namespace

std::optional<Debug_Game_State> read_debug_game_state(const Bytes& packet) {
    // The size is 1 type byte plus, for each list, 8 count bytes and its entries: 1 + (8 + 64*24)
    // + (8 + 64*48) + (8 + 16*16) + (8 + 4*24) = 4993.
    if (packet.size() != DEBUG_GAME_STATE_REPLY_BYTES || packet[0] != client_wire::DEBUG_GAME_STATE_SNAPSHOT) return std::nullopt;
    Wire_Reader reader(packet, 1);
    Debug_Game_State state;
    bool& zero = state.padding_zero;
    bool ok = read_list(reader, 64, 24, state.wheats, zero, [](Wire_Reader& r) {
        Debug_Wheat w;
        w.x = r.s64();
        w.y = r.s64();
        w.state = r.s64();
        return w;
    });
    ok = ok && read_list(reader, 64, 48, state.items, zero, [&zero](Wire_Reader& r) {
        Debug_Item item;
        item.owner = r.u64();
        item.count = r.s64();
        const Bytes name = r.take(32);
        // Text after the first zero is dropped but clears the flag: the bytes a, b, 0, c give the
        // name "ab" and padding_zero false.
        bool ended = false;
        for (std::uint8_t byte : name) {
            if (byte == 0) ended = true;
            else if (ended) zero = false;
            else item.name.push_back(static_cast<char>(byte));
        }
        // A name that fills all 32 bytes has no end: the reply keeps the last byte zero.
        if (!ended) zero = false;
        return item;
    });
    ok = ok && read_list(reader, 16, 16, state.fobbles, zero, [](Wire_Reader& r) {
        Debug_Fobble f;
        f.id = r.u64();
        f.state = r.s64();
        return f;
    });
    ok = ok && read_list(reader, 4, 24, state.exchanges, zero, [](Wire_Reader& r) {
        Debug_Exchange e;
        e.id = r.u64();
        e.x = r.s64();
        e.y = r.s64();
        return e;
    });
    if (!ok || !reader.at_end()) return std::nullopt;
    return state;
}
