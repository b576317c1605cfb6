#pragma once

// A liege-and-vassal contract between two players, with up to sixteen terms. Both records are plain (no
// padding, no pointers), so a contract crosses the wire as its raw bytes: 4664 for a contract, 288 for a
// term.

#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/ids.h"

#include <algorithm>
#include <iterator>
#include <string_view>

using player_contract_id = u64;

enum class CONTRACT_STATUS : s64 { NONE = 0, PENDING = 1, ACTIVE = 2, REJECTED = 3, BROKEN = 4, EXPIRED = 5, SUPERSEDED = 6 };
REFLECT_ENUM(CONTRACT_STATUS, NONE, PENDING, ACTIVE, REJECTED, BROKEN, EXPIRED, SUPERSEDED);

enum class CONTRACT_TERM_KIND : s64 {
    NONE = 0,
    TRIBUTE = 1,
    DURATION = 2,
    BREAK_PENALTY = 3,
    OBLIGATION = 4,
    RIGHT = 5,
    NOTE = 6,
    RENEWAL = 7,
};
REFLECT_ENUM(CONTRACT_TERM_KIND, NONE, TRIBUTE, DURATION, BREAK_PENALTY, OBLIGATION, RIGHT, NOTE, RENEWAL);

inline constexpr int CONTRACT_TERM_TEXT_BYTES = 256;
inline constexpr int CONTRACT_TERM_SLOTS = 16;

struct PlayerContractTerm {
    CONTRACT_TERM_KIND kind = CONTRACT_TERM_KIND::NONE;
    s64 value_a = 0;
    s64 value_b = 0;
    s64 text_length = 0;  // bytes of `text` in use
    u8 text[CONTRACT_TERM_TEXT_BYTES] = {};
};
REFLECT(PlayerContractTerm, MEMBER(kind), MEMBER(value_a), MEMBER(value_b), MEMBER(text_length), MEMBER(text));

struct PlayerContract {
    player_contract_id id = 0;
    player_id liege_id = 0;
    player_id vassal_id = 0;
    player_id proposed_by = 0;
    CONTRACT_STATUS status = CONTRACT_STATUS::NONE;
    player_contract_id supersedes_contract_id = 0;  // 0 when none
    s64 term_count = 0;                             // rows of `terms` in use
    PlayerContractTerm terms[CONTRACT_TERM_SLOTS] = {};
};
REFLECT(PlayerContract, MEMBER(id), MEMBER(liege_id), MEMBER(vassal_id), MEMBER(proposed_by), MEMBER(status),
        MEMBER(supersedes_contract_id), MEMBER(term_count), MEMBER(terms));

static_assert(sizeof(PlayerContractTerm) == 288);
static_assert(sizeof(PlayerContract) == 4664);

// The term's text in use: the first `text_length` bytes, the length held to 0..256 so that a stray count
// never reads past the array.
inline std::string_view player_contract_term_text(const PlayerContractTerm& term) {
    const s64 length = std::clamp<s64>(term.text_length, 0, CONTRACT_TERM_TEXT_BYTES);
    return std::string_view(reinterpret_cast<const char*>(term.text), static_cast<std::size_t>(length));
}

// Sets a term's text: the 256 bytes zeroed, then at most 256 bytes of `text` copied and counted. A longer
// text keeps its first 256 bytes. Nothing for null.
inline void player_contract_set_term_text(PlayerContractTerm* term, std::string_view text) {
    if (!term) return;
    std::fill(std::begin(term->text), std::end(term->text), u8{0});
    const std::size_t n = std::min<std::size_t>(text.size(), CONTRACT_TERM_TEXT_BYTES);
    if (n > 0) std::copy_n(reinterpret_cast<const u8*>(text.data()), n, term->text);
    term->text_length = static_cast<s64>(n);
}
