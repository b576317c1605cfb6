#pragma once

// The one encoding rule: every value that crosses the wire goes as its leaf values in declaration order,
// with bases, nested records and fixed arrays flattened in place.
//
//   number, bool, enum     its bytes at its declared width (little-endian: the bytes in memory)
//   distinct type          as the type it stands for
//   wire-coded member      through its `Wire_Code` (a type descriptor: one kind-code byte)
//   pointer                nothing
//   left-out member        nothing: its first networking note is `NoNetworking`, or it has neither note and
//                          its type (one distinct step) is a record noted `NoNetworking`
//   string                 s64 byte count, then the bytes
//   std::vector<T>         s64 element count, then each element by this rule
//   record, fixed array    its members / elements in place by this rule
//
// Back-to-back plain members (adjacent in memory, also across the edges of bases, nested records and array
// elements) form a run that is appended or read with one copy; a run ends at a gap in memory, a left-out
// member or any member that is not plain bytes. Runs change no byte on the wire, but a read that fails
// fails for its whole run, so a partly read record shows exactly which runs arrived.
//
// Each record's steps are computed once, by the compiler, from its REFLECT list; at run time a record's
// writer and reader are a fixed, unrolled sequence of copies and calls. The readers validate no value.

#include "engine/reflect/reflect.h"
#include "engine/wire/packet.h"
#include "engine/wire/wire_code.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// The largest string length or array count a reader accepts; the writers apply no limit.
inline constexpr s64 WIRE_MAX_COUNT = 4096;

template <class T>
concept Wire_Raw = std::is_arithmetic_v<T> || std::is_enum_v<T>;

template <class T>
concept Wire_Record = Reflected<T> || Distinct<T>;

// Single values: the bytes of the value, size_of(T) of them.
template <Wire_Raw T>
void packet_write(Packet& packet, const T& value) {
    pw_bytes(packet, &value, sizeof(T));
}
template <Wire_Raw T>
bool packet_read(Packet& packet, T& destination) {
    return pr_bytes(packet, &destination, sizeof(T));
}

void packet_write(Packet& packet, std::string_view text);
// Reads 0 to WIRE_MAX_COUNT bytes; on any failure the string is left empty.
bool packet_read(Packet& packet, std::string& text);

template <class E>
void packet_write(Packet& packet, const std::vector<E>& array);
// The same bytes as a vector of the elements: a message may send elements it holds in any contiguous store.
template <class E>
void packet_write(Packet& packet, std::span<const E> array);
// Reads 0 to WIRE_MAX_COUNT elements. A refused count leaves the array untouched; otherwise the array takes
// the count read and its elements are read in place until the first that fails.
template <class E>
bool packet_read(Packet& packet, std::vector<E>& array);

template <Wire_Record T>
void packet_write(Packet& packet, const T& value);
template <Wire_Record T>
bool packet_read(Packet& packet, T& destination);

// One step of a record's serialiser: a run of `size` plain bytes at `offset`, or a call for the member at
// `offset` (kind code, string, array). Steps tell runs by a flag, not by a null procedure: some builds
// (sanitizers) cannot compare procedure addresses at compile time.
struct Wire_Step {
    bool is_run = false;
    u32 offset = 0;
    u32 size = 0;
    Wire_Write write = nullptr;
    Wire_Read read = nullptr;
};

struct Wire_Steps_Builder {
    static constexpr std::size_t CAPACITY = 512;
    Wire_Step steps[CAPACITY] = {};
    std::size_t count = 0;

    constexpr void push(Wire_Step step) {
        if (count == CAPACITY) throw "a record has more wire steps than Wire_Steps_Builder::CAPACITY";
        steps[count++] = step;
    }
    constexpr void run(std::size_t offset, std::size_t size) {
        if (count > 0) {
            Wire_Step& last = steps[count - 1];
            if (last.is_run && last.offset + last.size == offset) {
                last.size += static_cast<u32>(size);
                return;
            }
        }
        push({true, static_cast<u32>(offset), static_cast<u32>(size), nullptr, nullptr});
    }
    constexpr void call(std::size_t offset, Wire_Call call) {
        push({false, static_cast<u32>(offset), 0, call.write, call.read});
    }
};

template <class M>
constexpr bool wire_left_out(const M& member) {
    int decided = member.notes.decide(Networking, NoNetworking);
    if (decided != 0) return decided < 0;
    return record_notes<distinct_base_t<typename M::type>>.has(NoNetworking);
}

void wire_write_string_member(Packet& packet, const void* member);
bool wire_read_string_member(Packet& packet, void* member);

template <class E>
void wire_write_vector_member(Packet& packet, const void* member) {
    packet_write(packet, *static_cast<const std::vector<E>*>(member));
}
template <class E>
bool wire_read_vector_member(Packet& packet, void* member) {
    return packet_read(packet, *static_cast<std::vector<E>*>(member));
}

template <class T>
constexpr void wire_emit(Wire_Steps_Builder& steps, std::size_t offset, std::string_view name);

template <class T>
constexpr void wire_emit_members(Wire_Steps_Builder& steps, std::size_t offset) {
    for_each_member<T>([&]<std::size_t I>(Member_Index<I>) {
        constexpr auto& member = member_at<T, I>;
        if constexpr (!wire_left_out(member)) wire_emit<member_type_at<T, I>>(steps, offset + member.offset, member.name);
    });
}

template <class T>
constexpr void wire_emit(Wire_Steps_Builder& steps, std::size_t offset, std::string_view name) {
    if constexpr (Wire_Coded<T>) {
        steps.call(offset, Wire_Code<T>::for_member(name));
    } else if constexpr (std::is_pointer_v<T>) {
        // References to other objects never travel.
    } else if constexpr (Wire_Raw<T>) {
        steps.run(offset, sizeof(T));
    } else if constexpr (Distinct<T>) {
        wire_emit<distinct_base_t<T>>(steps, offset, name);
    } else if constexpr (Reflected<T>) {
        wire_emit_members<T>(steps, offset);
    } else if constexpr (std::is_array_v<T> || Is_Std_Array<T>::value) {
        using E = std::remove_cvref_t<decltype(std::declval<T&>()[0])>;
        constexpr std::size_t n = sizeof(T) / sizeof(E);
        for (std::size_t i = 0; i < n; ++i) wire_emit<E>(steps, offset + i * sizeof(E), name);
    } else if constexpr (std::is_same_v<T, std::string>) {
        steps.call(offset, {wire_write_string_member, wire_read_string_member});
    } else if constexpr (Is_Std_Vector<T>::value) {
        using E = typename T::value_type;
        steps.call(offset, {wire_write_vector_member<E>, wire_read_vector_member<E>});
    } else {
        static_assert(sizeof(T) == 0, "this member type has no wire form: describe it with REFLECT");
    }
}

// The serialiser of a record type, computed at compile time.
template <class T>
struct Wire_Program {
    static constexpr Wire_Steps_Builder built = [] {
        Wire_Steps_Builder steps;
        wire_emit<T>(steps, 0, {});
        return steps;
    }();
    static constexpr std::size_t size = built.count;
    static constexpr std::array<Wire_Step, size> steps = [] {
        std::array<Wire_Step, size> result{};
        for (std::size_t i = 0; i < size; ++i) result[i] = built.steps[i];
        return result;
    }();
};

// A plain type's image in memory is exactly its wire form, so a value of it is one copy of size_of(T)
// bytes: a number, bool or enum, or a record whose members all travel, back to back from offset 0 to its
// full size with no padding anywhere (a memberless record such as `Empty` is plain and sends nothing).
template <class T>
constexpr bool is_plain_type() {
    if constexpr (Wire_Raw<T>) {
        return true;
    } else if constexpr (Wire_Record<T>) {
        using P = Wire_Program<T>;
        if constexpr (P::size == 0) return std::is_empty_v<T>;
        else return P::size == 1 && P::steps[0].is_run && P::steps[0].offset == 0 && P::steps[0].size == sizeof(T);
    } else if constexpr (std::is_array_v<T> || Is_Std_Array<T>::value) {
        return is_plain_type<std::remove_cvref_t<decltype(std::declval<T&>()[0])>>();
    } else {
        return false;
    }
}

template <class T, std::size_t I>
inline void wire_write_step(Packet& packet, const u8* record) {
    constexpr Wire_Step step = Wire_Program<T>::steps[I];
    if constexpr (step.is_run) pw_bytes(packet, record + step.offset, step.size);
    else step.write(packet, record + step.offset);
}

template <class T, std::size_t I>
inline bool wire_read_step(Packet& packet, u8* record) {
    constexpr Wire_Step step = Wire_Program<T>::steps[I];
    if constexpr (step.is_run) return pr_bytes(packet, record + step.offset, step.size);
    else return step.read(packet, record + step.offset);
}

template <Wire_Record T>
void packet_write(Packet& packet, const T& value) {
    const u8* record = reinterpret_cast<const u8*>(&value);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (wire_write_step<T, I>(packet, record), ...);
    }(std::make_index_sequence<Wire_Program<T>::size>());
}

template <Wire_Record T>
bool packet_read(Packet& packet, T& destination) {
    u8* record = reinterpret_cast<u8*>(&destination);
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (wire_read_step<T, I>(packet, record) && ...);
    }(std::make_index_sequence<Wire_Program<T>::size>());
}

template <class E>
void packet_write(Packet& packet, const std::vector<E>& array) {
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no element storage to send");
    packet_write(packet, std::span<const E>(array.data(), array.size()));
}

template <class E>
void packet_write(Packet& packet, std::span<const E> array) {
    s64 count = static_cast<s64>(array.size());
    pw_bytes(packet, &count, sizeof(count));
    if constexpr (is_plain_type<E>()) {
        pw_bytes(packet, array.data(), count * static_cast<s64>(sizeof(E)));
    } else {
        for (const E& element : array) packet_write(packet, element);
    }
}

template <class E>
bool packet_read(Packet& packet, std::vector<E>& array) {
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no element storage to read into");
    s64 count = 0;
    if (!pr_bytes(packet, &count, sizeof(count))) return false;
    if (count < 0 || count > WIRE_MAX_COUNT) return packet_fail(packet);
    if (array.capacity() < static_cast<std::size_t>(count)) array.reserve(static_cast<std::size_t>(count));
    array.resize(static_cast<std::size_t>(count));
    if constexpr (is_plain_type<E>()) {
        // All elements at once when they are all there; otherwise element by element, so that the ones
        // before the missing one still arrive.
        s64 bytes = count * static_cast<s64>(sizeof(E));
        if (packet_can_read(packet, bytes)) return pr_bytes(packet, array.data(), bytes);
    }
    for (E& element : array)
        if (!packet_read(packet, element)) return false;
    return true;
}
