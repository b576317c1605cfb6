#pragma once

// The JSON rule: records written to and read from JSON by one generic rule over their member lists.
//
// Writing gives exact bytes: one tab of indent per depth, members in declaration order, the embedded header
// and family base flattened into the record (their members appear in its place, without a key), members
// left out by the member rule skipped with everything under them, enumerations by value name, type
// descriptors by struct name (null when unset, "" for a type that is not a record), references as null or
// the referenced value, NaN and infinities as null, an object without members as "{}", and no line break
// after the document.
//
// Reading starts from the destination as it is (the record's compiled default) and matches keys exactly
// against member names, those of the embedded bases included; keys without a member are passed over. Every
// member is read, also one the member rule leaves out (callers copy only the kept ones). null makes a
// reference or a type descriptor null and a float NaN; any other member keeps its value and the reader
// logs an error line. A value that does not fit its member (wrong JSON type, unknown name, integer out of
// range, a finite number beyond a float's range, fixed array of another length, a member type with no JSON
// form) fails the whole read.

#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/type_info.h"
#include "game/object/type_names.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

// The member rule: of `JsonIgnore` and `Json` the first in declaration order decides; without either, a
// member whose type (one distinct step) is a record noted `JsonIgnore` is left out.
template <class M>
constexpr bool json_left_out(const M& member) {
    int decided = member.notes.decide(Json, JsonIgnore);
    if (decided != 0) return decided < 0;
    return record_notes<distinct_base_t<typename M::type>>.has(JsonIgnore);
}

// The member filter a write or read goes by. The default is the member rule above for writing, and no
// filter at all for reading (callers copy only the kept members). A filter of another format (the
// database JSON columns) leaves members out of both: a key of a left-out member is passed over on reading
// as if the record had no such member.
struct Json_Member_Rule {
    template <class M>
    static constexpr bool write_left_out(const M& member) { return json_left_out(member); }
    template <class M>
    static constexpr bool read_left_out(const M&) { return false; }
};

void json_append_tabs(std::string& out, int depth);
void json_append_string(std::string& out, std::string_view text);
void json_append_float(std::string& out, double value);
void json_append_float(std::string& out, float value);
void json_append_integer(std::string& out, s64 value);
void json_append_integer(std::string& out, u64 value);

// Where a read is reported: the document's name goes into the reader's error lines. A quiet read writes
// none: its caller reports the whole document's outcome in a line of its own.
struct Json_Read {
    std::string_view document;
    bool quiet = false;
};
bool json_read_failed(const Json_Read& read, std::string_view member, std::string_view reason);
void json_read_null_kept(const Json_Read& read, std::string_view member);

// Flag sets are spelled as the name of a listed value that equals them, else as the names of their set
// bits joined by "|" (a bit with no name as its number), so a value with no bit set and no name of its own
// is the empty string. A plain enumeration's value without a name is written as its number.
template <Reflected_Enum E>
std::string json_enum_text(E value) {
    std::string_view name = enum_value_name(value);
    if (!name.empty()) return std::string(name);
    using U = std::underlying_type_t<E>;
    std::string text;
    U rest = static_cast<U>(value);
    for (std::size_t i = 0; i < enum_value_count<E>(); ++i) {
        U bit = static_cast<U>(Reflect_Enum<E>::values[i]);
        if (bit == 0 || (bit & (bit - 1)) != 0 || (rest & bit) == 0) continue;
        if (!text.empty()) text += '|';
        text += enum_name_at<E>(i);
        rest = static_cast<U>(rest & ~bit);
    }
    if (rest != 0) {
        if (!text.empty()) text += '|';
        text += std::to_string(static_cast<u64>(rest));
    }
    return text;
}

template <Reflected_Enum E>
bool json_enum_from_text(std::string_view text, E& value) {
    if (enum_value_from_name(text, value)) return true;
    if constexpr (!Reflect_Enum<E>::flags) {
        return false;
    } else {
        using U = std::underlying_type_t<E>;
        u64 bits = 0;
        while (!text.empty()) {
            std::size_t end = text.find('|');
            std::string_view token = text.substr(0, end);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
            E named{};
            if (enum_value_from_name(token, named)) {
                bits |= static_cast<U>(named);
                continue;
            }
            if (token.empty()) return false;
            u64 number = 0;
            for (char c : token) {
                if (c < '0' || c > '9' || number > std::numeric_limits<U>::max()) return false;
                number = number * 10 + static_cast<u64>(c - '0');
            }
            bits |= number;
        }
        if (bits > std::numeric_limits<U>::max()) return false;
        value = static_cast<E>(static_cast<U>(bits));
        return true;
    }
}

template <class Filter = Json_Member_Rule, class T>
void json_write_value(std::string& out, const T& value, int depth);

template <class Filter = Json_Member_Rule, class T>
void json_write_members(std::string& out, const T& record, int depth, bool& first) {
    for_each_member<T>([&]<std::size_t I>(Member_Index<I>) {
        constexpr auto& member = member_at<T, I>;
        if constexpr (Filter::write_left_out(member)) {
            return;
        } else if constexpr (member.base) {
            json_write_members<Filter>(out, member.of(record), depth, first);
        } else {
            if (!first) out += ',';
            first = false;
            out += '\n';
            json_append_tabs(out, depth + 1);
            json_append_string(out, member.name);
            out += ": ";
            json_write_value<Filter>(out, member.of(record), depth + 1);
        }
    });
}

template <class Filter, class T>
void json_write_value(std::string& out, const T& value, int depth) {
    if constexpr (std::is_same_v<T, const TypeInfo*>) {
        if (value == nullptr) out += "null";
        else json_append_string(out, value->is_record ? value->name : std::string_view());
    } else if constexpr (std::is_pointer_v<T>) {
        if (value == nullptr) out += "null";
        else json_write_value<Filter>(out, *value, depth);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        json_append_integer(out, static_cast<s64>(value));
    } else if constexpr (std::is_integral_v<T>) {
        json_append_integer(out, static_cast<u64>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        json_append_float(out, value);
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(Reflected_Enum<T>, "list the enumeration's values with REFLECT_ENUM or REFLECT_FLAGS");
        if (!Reflect_Enum<T>::flags && enum_value_name(value).empty())
            json_append_integer(out, static_cast<s64>(static_cast<std::underlying_type_t<T>>(value)));
        else
            json_append_string(out, json_enum_text(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        json_append_string(out, value);
    } else if constexpr (Distinct<T>) {
        json_write_value<Filter>(out, static_cast<const distinct_base_t<T>&>(value), depth);
    } else if constexpr (Reflected<T>) {
        out += '{';
        bool first = true;
        json_write_members<Filter>(out, value, depth, first);
        // A record with no member written is the empty object "{}".
        if (!first) {
            out += '\n';
            json_append_tabs(out, depth);
        }
        out += '}';
    } else if constexpr (Fixed_Array<T> || Is_Std_Vector<T>::value) {
        out += '[';
        std::size_t count = std::size(value);
        for (std::size_t i = 0; i < count; ++i) {
            out += '\n';
            json_append_tabs(out, depth + 1);
            json_write_value<Filter>(out, value[i], depth + 1);
            if (i + 1 < count) out += ',';
        }
        out += '\n';
        json_append_tabs(out, depth);
        out += ']';
    } else {
        static_assert(sizeof(T) == 0, "this member type has no JSON form: describe it or note the member JsonIgnore");
    }
}

// The record as one JSON document, at depth 0.
template <class Filter = Json_Member_Rule, Reflected T>
std::string json_write_document(const T& record) {
    std::string out;
    json_write_value<Filter>(out, record, 0);
    return out;
}

template <class Filter = Json_Member_Rule, class T>
bool json_read_value(const nlohmann::json& json, T& value, const Json_Read& read, std::string_view member);

template <class Filter = Json_Member_Rule, class T>
bool json_read_members(const nlohmann::json& object, T& record, const Json_Read& read) {
    bool ok = true;
    for_each_member<T>([&]<std::size_t I>(Member_Index<I>) {
        constexpr auto& member = member_at<T, I>;
        if (!ok) return;
        if constexpr (Filter::read_left_out(member)) {
            return;
        } else if constexpr (member.base) {
            ok = json_read_members<Filter>(object, member.of(record), read);
        } else {
            auto found = object.find(std::string(member.name));
            if (found != object.end()) ok = json_read_value<Filter>(*found, member.of(record), read, member.name);
        }
    });
    return ok;
}

template <class T>
bool json_read_integer(const nlohmann::json& json, T& value, const Json_Read& read, std::string_view member) {
    if (!json.is_number_integer()) return json_read_failed(read, member, "needs an integer");
    if (json.is_number_unsigned()) {
        u64 number = json.get<u64>();
        if (number > static_cast<u64>(std::numeric_limits<T>::max())) return json_read_failed(read, member, "is out of range");
        value = static_cast<T>(number);
    } else {
        s64 number = json.get<s64>();
        if constexpr (std::is_signed_v<T>) {
            if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max())
                return json_read_failed(read, member, "is out of range");
        } else {
            if (number < 0 || static_cast<u64>(number) > std::numeric_limits<T>::max())
                return json_read_failed(read, member, "is out of range");
        }
        value = static_cast<T>(number);
    }
    return true;
}

template <class Filter, class T>
bool json_read_value(const nlohmann::json& json, T& value, const Json_Read& read, std::string_view member) {
    if (json.is_null()) {
        if constexpr (std::is_pointer_v<T>) value = nullptr;
        else if constexpr (std::is_floating_point_v<T>) value = std::numeric_limits<T>::quiet_NaN();
        else json_read_null_kept(read, member);
        return true;
    }
    if constexpr (std::is_same_v<T, const TypeInfo*>) {
        if (!json.is_string()) return json_read_failed(read, member, "needs a type name");
        Type_Name_Lookup lookup = resolve_object_type_name(json.get_ref<const std::string&>());
        if (!lookup.found) return json_read_failed(read, member, "names no type");
        value = lookup.type;
        return true;
    } else if constexpr (std::is_pointer_v<T>) {
        return json_read_failed(read, member, "is a reference and can only be null");
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!json.is_boolean()) return json_read_failed(read, member, "needs true or false");
        value = json.get<bool>();
        return true;
    } else if constexpr (std::is_integral_v<T>) {
        return json_read_integer(json, value, read, member);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!json.is_number()) return json_read_failed(read, member, "needs a number");
        const double number = json.get<double>();
        // A finite number beyond the member's range has no value of its type to become.
        if (std::isfinite(number) && std::fabs(number) > static_cast<double>(std::numeric_limits<T>::max()))
            return json_read_failed(read, member, "is out of range");
        value = static_cast<T>(number);
        return true;
    } else if constexpr (std::is_enum_v<T>) {
        static_assert(Reflected_Enum<T>, "list the enumeration's values with REFLECT_ENUM or REFLECT_FLAGS");
        if (json.is_number_integer()) {
            std::underlying_type_t<T> number{};
            if (!json_read_integer(json, number, read, member)) return false;
            value = static_cast<T>(number);
            return true;
        }
        if (!json.is_string() || !json_enum_from_text(json.get_ref<const std::string&>(), value))
            return json_read_failed(read, member, "names no value of its enumeration");
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!json.is_string()) return json_read_failed(read, member, "needs a string");
        value = json.get<std::string>();
        return true;
    } else if constexpr (Distinct<T>) {
        return json_read_value<Filter>(json, static_cast<distinct_base_t<T>&>(value), read, member);
    } else if constexpr (Reflected<T>) {
        if (!json.is_object()) return json_read_failed(read, member, "needs an object");
        return json_read_members<Filter>(json, value, read);
    } else if constexpr (Fixed_Array<T>) {
        if (!json.is_array() || json.size() != std::size(value))
            return json_read_failed(read, member, "needs an array of its fixed length");
        for (std::size_t i = 0; i < std::size(value); ++i)
            if (!json_read_value<Filter>(json[i], value[i], read, member)) return false;
        return true;
    } else if constexpr (Is_Std_Vector<T>::value) {
        if (!json.is_array()) return json_read_failed(read, member, "needs an array");
        T elements(json.size());
        for (std::size_t i = 0; i < json.size(); ++i)
            if (!json_read_value<Filter>(json[i], elements[i], read, member)) return false;
        value = std::move(elements);
        return true;
    } else {
        return json_read_failed(read, member, "has no JSON form");
    }
}

// Parses one whole document into the record. An empty text fails without a line; text that is not one JSON
// value (trailing text included) or a value that does not fit fails with the reader's error line; a
// document that is only null leaves the record as it is, with an error line, and counts as read.
template <class Filter = Json_Member_Rule, Reflected T>
bool json_read_document(std::string_view text, T& record, const Json_Read& read) {
    if (text.empty()) return false;
    nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return json_read_failed(read, "", "the text is not one JSON value");
    if (json.is_null()) {
        json_read_null_kept(read, "");
        return true;
    }
    if (!json.is_object()) return json_read_failed(read, "", "the document is not an object");
    return json_read_members<Filter>(json, record, read);
}

template <class Filter = Json_Member_Rule, Reflected T>
bool json_read_document(std::string_view text, T& record, std::string_view document) {
    return json_read_document<Filter>(text, record, Json_Read{document});
}
