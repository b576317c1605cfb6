/*
 * Appends the scalar pieces of a JSON text to the caller's string and reports what goes wrong
 * while one is read. A read failure first goes to the thread's current capture and then, unless
 * the read is quiet, to the log. Captures form a stack through a thread-local pointer.
 */
#include "game/object/json_rule.h"
#include "game/object/json_read_failure.h"

#include "definitions/logger.h"

#include <charconv>

void json_append_tabs(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth), '\t'); }

void json_append_string(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out += hex[(c >> 4) & 0xF];
                    out += hex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Stays generic so that a float is not widened: to_chars gives the shortest text that reads back
// as the same F, so 0.1f is "0.1" and not "0.10000000149011612".
template <class F>
static void append_float(std::string& out, F value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[64];
    auto result = std::to_chars(text, text + sizeof(text), value);
    out.append(text, result.ptr);
}

void json_append_float(std::string& out, double value) { append_float(out, value); }
void json_append_float(std::string& out, float value) { append_float(out, value); }

template <class I>
static void append_integer(std::string& out, I value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof(text), value);
    out.append(text, result.ptr);
}

void json_append_integer(std::string& out, s64 value) { append_integer(out, value); }
void json_append_integer(std::string& out, u64 value) { append_integer(out, value); }

namespace {

thread_local Json_Read_Failure_Capture* current_failure_capture = nullptr;

}  // namespace

// Captures must end in reverse order of creation, on the thread that made them, because the
// destructor puts back outer_ unconditionally.
Json_Read_Failure_Capture::Json_Read_Failure_Capture() : outer_(current_failure_capture) { current_failure_capture = this; }

Json_Read_Failure_Capture::~Json_Read_Failure_Capture() { current_failure_capture = outer_; }

// Only the innermost capture records, and it keeps its first text, such as "count: needs an
// integer"; outer ones are not told.
void Json_Read_Failure_Capture::note(std::string_view member, std::string_view reason) {
    Json_Read_Failure_Capture* capture = current_failure_capture;
    if (!capture || !capture->first_.empty()) return;
    capture->first_ = member.empty() ? std::string(reason) : sprint("%: %", member, reason);
}

bool json_read_failed(const Json_Read& read, std::string_view member, std::string_view reason) {
    // Noted before the quiet check, so a capture also sees failures that log nothing.
    Json_Read_Failure_Capture::note(member, reason);
    if (read.quiet) return false;
    if (member.empty()) log(LOG_ERROR, LOG_TOPIC_CONTENT, "json.read failed document=% reason=%", read.document, reason);
    else log(LOG_ERROR, LOG_TOPIC_CONTENT, "json.read failed document=% member=% reason=%", read.document, member, reason);
    return false;
}

// Not noted as a failure, since the read carries on and can still succeed.
void json_read_null_kept(const Json_Read& read, std::string_view member) {
    if (read.quiet) return;
    if (member.empty()) log(LOG_ERROR, LOG_TOPIC_CONTENT, "json.read null document=% keeps its defaults", read.document);
    else log(LOG_ERROR, LOG_TOPIC_CONTENT, "json.read null document=% member=% keeps its default", read.document, member);
}
