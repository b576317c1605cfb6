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

void format_escaped(Format_Buffer& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F) continue;
        out.append(text.substr(start, i - start));
        start = i + 1;
        switch (c) {
            case '\0': out.append("\\0"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            default: {
                const char digits[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'x', digits[c >> 4], digits[c & 0xF]};
                out.append(std::string_view(escaped, sizeof escaped));
            }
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
