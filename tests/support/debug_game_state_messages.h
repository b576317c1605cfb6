#pragma once

// The debug game-state query as a client writes it and its fixed-size reply as a client reads it, made
// from the wire layout alone (never from the server's record), so that a layout fault on the server cannot
// hide behind the same fault here.

#include "tests/support/test_client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace client_packet {
// DEBUG_QUERY_GAME_STATE: corner A, corner B (each x, y as s64) and the owner id (u64).
Bytes debug_query_game_state(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by, std::uint64_t owner);
}  // namespace client_packet

inline constexpr std::size_t DEBUG_GAME_STATE_REPLY_BYTES = 4993;

struct Debug_Wheat {
    std::int64_t x = 0, y = 0, state = 0;
    bool operator==(const Debug_Wheat&) const = default;
};
struct Debug_Item {
    std::uint64_t owner = 0;
    std::int64_t count = 0;
    std::string name;  // up to the first zero of its 32 bytes
    bool operator==(const Debug_Item&) const = default;
};
struct Debug_Fobble {
    std::uint64_t id = 0;
    std::int64_t state = 0;
    bool operator==(const Debug_Fobble&) const = default;
};
struct Debug_Exchange {
    std::uint64_t id = 0;
    std::int64_t x = 0, y = 0;
    bool operator==(const Debug_Exchange&) const = default;
};

// The used entries of each list. `padding_zero` tells whether every byte past the used entries (and past
// each item name's text) is zero, as the reply promises.
struct Debug_Game_State {
    std::vector<Debug_Wheat> wheats;
    std::vector<Debug_Item> items;
    std::vector<Debug_Fobble> fobbles;
    std::vector<Debug_Exchange> exchanges;
    bool padding_zero = true;
};

// Nothing unless the packet is DEBUG_GAME_STATE_SNAPSHOT, exactly 4993 bytes long, with every count
// within its list's capacity (64, 64, 16, 4).
std::optional<Debug_Game_State> read_debug_game_state(const Bytes& packet);
