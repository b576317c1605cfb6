#include "game/player/user_name.h"

#include "engine/text/storable_text.h"

namespace {

// The code point that starts at `at` of text already known to be valid UTF-8; `at` moves past it.
u32 next_code_point(std::string_view text, std::size_t& at) {
    const u8 lead = static_cast<u8>(text[at]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    u32 code = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (int k = 1; k < length; ++k) code = (code << 6) | (static_cast<u8>(text[at + static_cast<std::size_t>(k)]) & 0x3F);
    at += static_cast<std::size_t>(length);
    return code;
}

bool is_control(u32 code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Characters that break a line or turn the text around them: a name holding one shows, in a log or a
// client's list, as something else than it is.
bool is_layout_mark(u32 code) {
    return code == 0x2028 || code == 0x2029 || code == 0x061C || code == 0x200E || code == 0x200F ||
           (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// The spaces of every width, and the marks of no width that show as nothing.
bool is_blank(u32 code) {
    return code == 0x20 || code == 0xA0 || code == 0x1680 || (code >= 0x2000 && code <= 0x200B) || code == 0x202F ||
           code == 0x205F || code == 0x2060 || code == 0x3000 || code == 0xFEFF;
}

}  // namespace

bool user_name_usable(std::string_view name) {
    if (name.empty() || name.size() > USER_NAME_MAX_BYTES) return false;
    if (storable_text_characters(name) < 0) return false;
    bool only_blanks = true;
    for (std::size_t at = 0; at < name.size();) {
        const u32 code = next_code_point(name, at);
        if (is_control(code) || is_layout_mark(code)) return false;
        if (!is_blank(code)) only_blanks = false;
    }
    return !only_blanks;
}

std::string user_name_for_log(std::string_view name) {
    constexpr std::size_t SHOWN = 32;
    static constexpr char HEX[] = "0123456789abcdef";
    std::string shown;
    for (std::size_t i = 0; i < name.size() && i < SHOWN; ++i) {
        const u8 byte = static_cast<u8>(name[i]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown.push_back(static_cast<char>(byte));
            continue;
        }
        shown += "\\x";
        shown.push_back(HEX[byte >> 4]);
        shown.push_back(HEX[byte & 0xF]);
    }
    if (name.size() > SHOWN) shown += "... (" + std::to_string(name.size()) + " bytes)";
    return shown;
}
