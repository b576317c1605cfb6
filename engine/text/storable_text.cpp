#include "engine/text/storable_text.h"

namespace {

// The length of a UTF-8 sequence that starts with this byte, 0 for a byte that cannot start one.
int utf8_sequence_length(u8 lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

s64 storable_text_characters(std::string_view text) {
    s64 characters = 0;
    for (std::size_t i = 0; i < text.size();) {
        u8 lead = static_cast<u8>(text[i]);
        if (lead == 0) return -1;
        int length = utf8_sequence_length(lead);
        if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) return -1;
        u32 code = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (int k = 1; k < length; ++k) {
            u8 next = static_cast<u8>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) return -1;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return -1;
        }
        i += static_cast<std::size_t>(length);
        characters += 1;
    }
    return characters;
}
