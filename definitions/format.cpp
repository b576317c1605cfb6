#include "definitions/format.h"

#include <cmath>
#include <cstring>

void Format_Buffer::append(std::string_view text) {
    if (text.empty()) return;
    if (size_ + text.size() > capacity_) {
        std::size_t capacity = capacity_ ? capacity_ * 2 : 128;
        while (capacity < size_ + text.size()) capacity *= 2;
        char* data = arena_.allocate_array<char>(capacity);
        if (size_) std::memcpy(data, data_, size_);
        data_ = data;
        capacity_ = capacity;
    }
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at `at` (1 to 4), or 0 when the bytes there
// are not one: a stray continuation byte, a lead byte without its continuations, an overlong form, a
// surrogate or a code point above U+10FFFF.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead >= 0xE1 && lead <= 0xEC) length = 3;
    else if (lead == 0xED) length = 3, high = 0x9F;
    else if (lead >= 0xEE && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[at + i]);
        if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return 0;
    }
    return length;
}

void append_hex_escape(Format_Buffer& out, unsigned char c) {
    const char digits[] = "0123456789abcdef";
    const char escaped[] = {'\\', 'x', digits[c >> 4], digits[c & 0xF]};
    out.append(std::string_view(escaped, sizeof escaped));
}

}  // namespace

namespace {

// Whether any of the eight bytes is one the escaping looks at: a control byte (below 0x20, or 0x7F) or a
// byte of 0x80 and up. Long texts (a statement's SQL in its log line) are mostly plain, and are passed over
// eight bytes at a time.
bool word_needs_a_look(u64 word) {
    constexpr u64 ONES = 0x0101010101010101ull;
    constexpr u64 HIGHS = 0x8080808080808080ull;
    const u64 below_space = (word - ONES * 0x20) & ~word;
    const u64 del = word ^ (ONES * 0x7F);
    const u64 is_del = (del - ONES) & ~del;
    return ((below_space | is_del | word) & HIGHS) != 0;
}

}  // namespace

void format_escaped(Format_Buffer& out, std::string_view text) {
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (i + 8 <= text.size()) {
            u64 word;
            std::memcpy(&word, text.data() + i, sizeof word);
            if (!word_needs_a_look(word)) {
                i += 8;
                continue;
            }
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Well-formed UTF-8 stays as it is; a byte that is not part of it is shown like a control byte.
            const std::size_t length = utf8_sequence_length(text, i);
            if (length > 0) {
                i += length;
                continue;
            }
            out.append(text.substr(start, i - start));
            append_hex_escape(out, c);
            start = ++i;
            continue;
        }
        if (c >= 0x20 && c != 0x7F) {
            ++i;
            continue;
        }
        out.append(text.substr(start, i - start));
        start = ++i;
        switch (c) {
            case '\0': out.append("\\0"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            default: append_hex_escape(out, c);
        }
    }
    out.append(text.substr(start));
}

void format_value(Format_Buffer& out, std::string_view value) {
    if (out.escapes_control_bytes()) format_escaped(out, value);
    else out.append(value);
}

void format_value(Format_Buffer& out, const char* value) { format_value(out, value ? std::string_view(value) : "(null)"); }

void format_value(Format_Buffer& out, char value) { format_value(out, std::string_view(&value, 1)); }

void format_value(Format_Buffer& out, bool value) { out.append(value ? "true" : "false"); }

template <class F>
static void format_float(Format_Buffer& out, F value) {
    if (std::isnan(value)) return out.append("nan");
    if (std::isinf(value)) return out.append(value < 0 ? "-inf" : "inf");
    char text[64];
    auto result = std::to_chars(text, text + sizeof(text), value);
    out.append(std::string_view(text, result.ptr - text));
}

void format_value(Format_Buffer& out, double value) { format_float(out, value); }
void format_value(Format_Buffer& out, float value) { format_float(out, value); }

void format_value(Format_Buffer& out, const void* value) {
    if (!value) return out.append("null");
    char digits[32];
    auto result = std::to_chars(digits, digits + sizeof(digits), reinterpret_cast<std::uintptr_t>(value), 16);
    std::size_t count = static_cast<std::size_t>(result.ptr - digits);
    // Groups of four digits counted from the right keep long addresses readable in log lines.
    char text[48];
    std::size_t length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0 && (count - i) % 4 == 0) text[length++] = '_';
        text[length++] = digits[i];
    }
    out.append(std::string_view(text, length));
}

void format_signed(Format_Buffer& out, long long value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof(text), value);
    out.append(std::string_view(text, result.ptr - text));
}

void format_unsigned(Format_Buffer& out, unsigned long long value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof(text), value);
    out.append(std::string_view(text, result.ptr - text));
}

void format_args(Format_Buffer& out, std::string_view format, const Format_Arg* args, std::size_t count) {
    std::size_t next = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || next >= count) continue;
        out.append(format.substr(start, i - start));
        args[next].print(out, args[next].value);
        ++next;
        start = i + 1;
    }
    out.append(format.substr(start));
}
