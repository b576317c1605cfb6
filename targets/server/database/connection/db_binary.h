#pragma once

// PostgreSQL's binary forms of the values the row code sends and reads: integers and floats travel most
// significant byte first.

#include "definitions/types.h"
#include "targets/server/database/connection/libpq_compat.h"

#include <charconv>
#include <cstring>
#include <string>

// One int8 parameter in binary form (type OID 20, length 8, format 1).
struct DbInt8 {
    char bytes[8];
    DbInt8() : DbInt8(0) {}
    explicit DbInt8(s64 value) { set(value); }
    void set(s64 value) {
        u64 bits = static_cast<u64>(value);
        for (int i = 7; i >= 0; --i) {
            bytes[i] = static_cast<char>(bits & 0xff);
            bits >>= 8;
        }
    }
};

inline constexpr Oid DB_INT8_OID = 20;
inline constexpr Oid DB_FLOAT4_OID = 700;

// Binary int8 parameters over the given values, laid out as libpq takes them.
template <int Count>
struct DbInt8Params {
    DbInt8 storage[Count];
    Oid types[Count];
    const char* values[Count];
    int lengths[Count];
    int formats[Count];

    explicit DbInt8Params(const s64 (&numbers)[Count]) {
        for (int i = 0; i < Count; ++i) {
            storage[i].set(numbers[i]);
            types[i] = DB_INT8_OID;
            values[i] = storage[i].bytes;
            lengths[i] = 8;
            formats[i] = 1;
        }
    }
    DbInt8Params(const DbInt8Params&) = delete;
    DbInt8Params& operator=(const DbInt8Params&) = delete;
};

inline u64 db_binary_bits(const char* bytes, int count) {
    u64 bits = 0;
    for (int i = 0; i < count; ++i) bits = (bits << 8) | static_cast<u8>(bytes[i]);
    return bits;
}

// A cell of a binary result; false (value untouched) for NULL or a cell of another width.
inline bool db_binary_cell(const PGresult* result, int row, int column, int width, u64& bits) {
    if (column < 0 || PQgetisnull(result, row, column) || PQgetlength(result, row, column) != width) return false;
    bits = db_binary_bits(PQgetvalue(result, row, column), width);
    return true;
}

inline bool db_binary_int4(const PGresult* result, int row, int column, s32& value) {
    u64 bits = 0;
    if (!db_binary_cell(result, row, column, 4, bits)) return false;
    value = static_cast<s32>(static_cast<u32>(bits));
    return true;
}

inline bool db_binary_float4(const PGresult* result, int row, int column, f32& value) {
    u64 bits = 0;
    if (!db_binary_cell(result, row, column, 4, bits)) return false;
    u32 narrow = static_cast<u32>(bits);
    std::memcpy(&value, &narrow, sizeof value);
    return true;
}

inline bool db_binary_bool(const PGresult* result, int row, int column, bool& value) {
    u64 bits = 0;
    if (!db_binary_cell(result, row, column, 1, bits)) return false;
    value = bits != 0;
    return true;
}

// The shortest text that reads back as the same float, independent of the process locale ("0.5", "nan").
inline std::string db_float_text(f32 value) {
    char text[32];
    auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}
