#include "targets/server/database/rows/db_discrete_fingerprint.h"

#include "game/object/kind_storage.h"
#include "game/object/kinds.h"
#include "game/object/specialization_json.h"
#include "targets/server/database/rows/db_block_rows.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

constexpr u64 FNV_OFFSET = 14695981039346656037ull;
constexpr u64 FNV_PRIME = 1099511628211ull;

u64 hash_bytes(u64 hash, std::string_view bytes) {
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= FNV_PRIME;
    }
    return hash;
}

u64 hash_field(u64 hash, std::string_view text) {
    hash = hash_bytes(hash, text);
    hash ^= 0x1f;
    return hash * FNV_PRIME;
}

// One word into the hash: a multiply and a fold. A walking creature is fingerprinted every frame, and
// taking its values a byte at a time was most of that.
constexpr u64 hash_word(u64 hash, u64 word) {
    hash = (hash ^ word) * 0x9E3779B97F4A7C15ull;
    return hash ^ (hash >> 31);
}

// A value of fixed width: one word when it fits in one, its bytes otherwise. Every field is taken whole or
// followed by a separator, so that neighbouring fields cannot run into each other.
template <class T>
u64 hash_value(u64 hash, const T& value) {
    if constexpr (sizeof(T) <= sizeof(u64) && std::is_trivially_copyable_v<T>) {
        u64 word = 0;
        std::memcpy(&word, &value, sizeof(T));
        return hash_word(hash, word);
    } else {
        char bytes[sizeof(T)];
        std::memcpy(bytes, &value, sizeof(T));
        return hash_field(hash, std::string_view(bytes, sizeof(T)));
    }
}

// A member's name as one word, worked out by the compiler.
constexpr u64 name_word(std::string_view name) {
    u64 hash = FNV_OFFSET;
    for (char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= FNV_PRIME;
    }
    return hash;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
}

// The end of the string that opens at `at` (one past its closing quote), or npos when it does not close.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// The end of the value that starts at `at`: the first ',' or '}' outside strings and nested brackets, or
// npos when the text ends first.
std::size_t value_end(std::string_view text, std::size_t at) {
    int depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            std::size_t end = string_end(text, i);
            if (end == std::string_view::npos) return end;
            i = end - 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0) return c == '}' ? i : std::string_view::npos;
            --depth;
        } else if (c == ',' && depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

bool is_continuous(std::string_view quoted_key) {
    if (quoted_key.size() < 2) return false;
    std::string_view key = quoted_key.substr(1, quoted_key.size() - 2);
    return std::find(DB_CONTINUOUS_MEMBERS.begin(), DB_CONTINUOUS_MEMBERS.end(), key) != DB_CONTINUOUS_MEMBERS.end();
}

// The kept members of a top-level object; false for text that is no such object, which is then taken
// whole by the caller.
bool hash_object_members(std::string_view json, u64& hash) {
    std::size_t at = skip_space(json, 0);
    if (at >= json.size() || json[at] != '{') return false;
    at = skip_space(json, at + 1);
    if (at < json.size() && json[at] == '}') return skip_space(json, at + 1) == json.size();
    while (at < json.size()) {
        if (json[at] != '"') return false;
        std::size_t key_end = string_end(json, at);
        if (key_end == std::string_view::npos) return false;
        std::string_view key = json.substr(at, key_end - at);
        std::size_t colon = skip_space(json, key_end);
        if (colon >= json.size() || json[colon] != ':') return false;
        std::size_t end = value_end(json, colon + 1);
        if (end == std::string_view::npos) return false;
        if (!is_continuous(key)) hash = hash_field(hash, json.substr(at, end - at));
        if (json[end] == '}') return skip_space(json, end + 1) == json.size();
        at = skip_space(json, end + 1);
    }
    return false;
}

u64 never_zero(u64 hash) { return hash == 0 ? 1 : hash; }

constexpr bool is_continuous_name(std::string_view name) {
    return std::find(DB_CONTINUOUS_MEMBERS.begin(), DB_CONTINUOUS_MEMBERS.end(), name) != DB_CONTINUOUS_MEMBERS.end();
}

// The creature's `data` text is a function of the members its filter keeps, so hashing those members'
// values tells the same rows apart as hashing the text, without writing it: a walking animal is looked at
// every frame, and the text and its parse were most of the flush's time then. A value of equal text but other
// bits (a negative zero) at worst costs one more write.
template <class Filter, class T>
u64 hash_member_value(u64 hash, const T& value);

template <class Filter, class T>
u64 hash_members(u64 hash, const T& record, bool top_level) {
    for_each_member<T>([&]<std::size_t I>(Member_Index<I>) {
        constexpr auto& member = member_at<T, I>;
        if constexpr (Filter::write_left_out(member)) {
            return;
        } else if constexpr (member.base) {
            hash = hash_members<Filter>(hash, member.of(record), top_level);
        } else {
            constexpr bool CONTINUOUS = is_continuous_name(member.name);
            if (top_level && CONTINUOUS) return;
            constexpr u64 NAME = name_word(member.name);
            hash = hash_word(hash, NAME);
            hash = hash_member_value<Filter>(hash, member.of(record));
        }
    });
    return hash;
}

template <class Filter, class T>
u64 hash_member_value(u64 hash, const T& value) {
    if constexpr (std::is_same_v<T, const TypeInfo*>) {
        return value == nullptr ? hash_field(hash, "null") : hash_field(hash, value->is_record ? value->name : std::string_view());
    } else if constexpr (std::is_pointer_v<T>) {
        return value == nullptr ? hash_field(hash, "null") : hash_member_value<Filter>(hash, *value);
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        return hash_value(hash, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return hash_field(hash, value);
    } else if constexpr (Distinct<T>) {
        return hash_member_value<Filter>(hash, static_cast<const distinct_base_t<T>&>(value));
    } else if constexpr (Reflected<T>) {
        return hash_field(hash_members<Filter>(hash_field(hash, "{"), value, false), "}");
    } else if constexpr (Fixed_Array<T> || Is_Std_Vector<T>::value) {
        const std::size_t count = std::size(value);
        hash = hash_value(hash, count);
        for (std::size_t i = 0; i < count; ++i) hash = hash_member_value<Filter>(hash, value[i]);
        return hash;
    } else {
        static_assert(sizeof(T) == 0, "this member type has no stored form");
    }
}

// The specialization members of the kind the header names; nothing for a kind outside the family.
u64 hash_entity_specialization(u64 hash, const Entity* entity) {
    for_each_type_until(Entity_Kinds{}, [&]<class Kind>() {
        if (entity->entity_type != type_of<Kind>()) return false;
        hash = hash_members<Entity_Specialization_Filter>(hash, *reinterpret_cast<const Kind*>(entity), true);
        return true;
    });
    return hash;
}

}  // namespace

u64 db_json_discrete_fingerprint(std::string_view json, u64 seed) {
    u64 hash = seed;
    if (!hash_object_members(json, hash)) hash = hash_field(seed, json);
    return never_zero(hash);
}

u64 db_entity_discrete_fingerprint(const Entity* entity) {
    if (!entity) return 0;
    u64 hash = FNV_OFFSET;
    hash = hash_value(hash, entity->entity_type);
    hash = hash_value(hash, entity->owner_id);
    hash = hash_value(hash, entity->health);
    return never_zero(hash_entity_specialization(hash, entity));
}

u64 db_block_discrete_fingerprint(const Block* block) {
    if (!block) return 0;
    u64 hash = FNV_OFFSET;
    hash = hash_value(hash, block->block_type);
    hash = hash_value(hash, block->owner_id);
    hash = hash_value(hash, block->pos.x);
    hash = hash_value(hash, block->pos.y);
    hash = hash_value(hash, block->health);
    hash = hash_value(hash, block->state);
    hash = hash_value(hash, block->build_progress);
    hash = hash_field(hash, block_needed_materials_to_json(block));
    return db_json_discrete_fingerprint(block_specialization_to_json(block), hash);
}
