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
// fails for its whole run, so a partly read record shows exactly which runs arrived. The runs between two
// calls check that their bytes are there once for all of them; only when the bytes are not all there are
// they read one by one, so that a short packet fills the same runs as before.
//
// A writer first adds up the exact size of what it writes (fixed per record type, plus string lengths
// and array counts), makes room for it once, and then writes straight into that room through a pointer
// of its own: no write checks for room, and the packet is touched only before and after.
//
// Each record's steps are computed once, by the compiler, from its REFLECT list; at run time a record's
// writer and reader are a fixed, unrolled sequence of copies and calls. The readers validate no value.

#include "engine/reflect/reflect.h"
#include "engine/wire/packet.h"
#include "engine/wire/wire_code.h"

#include <algorithm>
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

// Writes a string into room already made; returns the end of what it wrote.
inline u8* wire_put_string(u8* out, std::string_view text) {
    const s64 count = static_cast<s64>(text.size());
    std::memcpy(out, &count, sizeof(count));
    wire_copy(out + sizeof(count), text.data(), text.size());
    return out + sizeof(count) + text.size();
}

inline void packet_write(Packet& packet, std::string_view text) {
    const s64 bytes = static_cast<s64>(sizeof(s64) + text.size());
    pw_reserve(packet, bytes);
    wire_put_string(packet.data + packet.count, text);
    packet.count += bytes;
}

// Runs a reader over the packet's unread bytes, then moves the cursor past what it read and marks the
// packet failed when it failed. A packet that can no longer be read gives the reader no bytes.
template <class Read>
inline bool wire_read_packet(Packet& packet, Read&& read) {
    const bool readable = packet_can_read(packet, 0);
    Wire_Input reader;
    if (readable) reader = {packet.data + packet.cursor, packet.data + packet.capacity};
    const bool ok = read(reader);
    if (readable) packet.cursor = reader.in - packet.data;
    if (!ok) packet.failed = true;
    return ok;
}

// Reads 0 to WIRE_MAX_COUNT bytes; on any failure the string is left empty. A refused count leaves the
// reader just behind it.
//
// The readers of strings and arrays, and the member procedures that call them, are always inlined into the
// record reader that uses them: as calls of their own they take the reader's address, which keeps the read
// position in memory for the whole record (stored and loaded again around every copy into a string or an
// element, since such a copy may write anywhere as far as the compiler knows), and every call saves and
// restores the registers of a loop. A record type that holds an array of itself cannot be read this way
// (the compiler refuses the endless inlining), and none does. The loop over the elements of an array of
// strings or of records with strings or arrays is the exception (`wire_read_elements`).

// Gives the string its new length. Out of line and cold, as `wire_resize_array` below.
[[gnu::noinline, gnu::cold]] inline void wire_resize_string(std::string& text, std::size_t count) { text.resize(count); }

[[gnu::always_inline]] inline bool wire_read_string(Wire_Input& reader, std::string& text) {
    s64 count = 0;
    // One unsigned comparison refuses a negative count, one over the limit and one longer than what is left.
    if (!wire_take(reader, &count, sizeof(count)) ||
        static_cast<u64>(count) > static_cast<u64>(std::min<s64>(WIRE_MAX_COUNT, reader.end - reader.in))) {
        text.clear();
        return false;
    }
    // Over the string's own bytes: a string read again and again (a reused record) keeps its storage and
    // takes a copy, not a general replace; one that already has the length is not even resized (the
    // library's resize is a call of its own).
    if (text.size() != static_cast<std::size_t>(count)) [[unlikely]]
        wire_resize_string(text, static_cast<std::size_t>(count));
    wire_copy(text.data(), reader.in, static_cast<std::size_t>(count));
    reader.in += count;
    return true;
}

inline bool packet_read(Packet& packet, std::string& text) {
    return wire_read_packet(packet, [&](Wire_Input& reader) { return wire_read_string(reader, text); });
}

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
// A call writes `size` bytes, or, where `sized` is set (strings and arrays), as many as `size_of` says.
using Wire_Size = s64 (*)(const void* member);
struct Wire_Step {
    bool is_run = false;
    u32 offset = 0;
    u32 size = 0;
    Wire_Put put = nullptr;
    Wire_Read read = nullptr;
    bool sized = false;
    Wire_Size size_of = nullptr;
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
        push({true, static_cast<u32>(offset), static_cast<u32>(size), nullptr, nullptr, false, nullptr});
    }
    constexpr void call(std::size_t offset, Wire_Call call) {
        push({false, static_cast<u32>(offset), call.bytes, call.put, call.read, false, nullptr});
    }
    constexpr void call(std::size_t offset, Wire_Put put, Wire_Read read, Wire_Size size_of) {
        push({false, static_cast<u32>(offset), 0, put, read, true, size_of});
    }
};

template <class M>
constexpr bool wire_left_out(const M& member) {
    int decided = member.notes.decide(Networking, NoNetworking);
    if (decided != 0) return decided < 0;
    return record_notes<distinct_base_t<typename M::type>>.has(NoNetworking);
}

inline u8* wire_put_string_member(u8* out, const void* member) {
    return wire_put_string(out, *static_cast<const std::string*>(member));
}
[[gnu::always_inline]] inline bool wire_read_string_member(Wire_Input& reader, void* member) {
    return wire_read_string(reader, *static_cast<std::string*>(member));
}
inline s64 wire_string_member_size(const void* member) {
    return static_cast<s64>(sizeof(s64) + static_cast<const std::string*>(member)->size());
}

// The writers below the public ones write into room made by the outermost writer, which made room for
// exactly `wire_size` bytes at once, and return the end of what they wrote. A packet grows by the same
// doublings either way, but no byte is copied from block to block as it grows.
template <Wire_Record T>
u8* wire_put_record(u8* out, const T& value);
template <class E>
u8* wire_put_array(u8* out, std::span<const E> array);

// The number of bytes the value's writer appends.
template <class T>
s64 wire_size(const T& value);
template <class E>
s64 wire_array_size(std::span<const E> array);

template <class E>
u8* wire_put_vector_member(u8* out, const void* member) {
    const std::vector<E>& array = *static_cast<const std::vector<E>*>(member);
    return wire_put_array(out, std::span<const E>(array.data(), array.size()));
}
template <class E>
s64 wire_vector_member_size(const void* member) {
    const std::vector<E>& array = *static_cast<const std::vector<E>*>(member);
    return wire_array_size(std::span<const E>(array.data(), array.size()));
}
template <class E>
bool wire_read_array(Wire_Input& reader, std::vector<E>& array);
template <class E>
[[gnu::always_inline]] inline bool wire_read_vector_member(Wire_Input& reader, void* member) {
    return wire_read_array(reader, *static_cast<std::vector<E>*>(member));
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
        steps.call(offset, wire_put_string_member, wire_read_string_member, wire_string_member_size);
    } else if constexpr (Is_Std_Vector<T>::value) {
        using E = typename T::value_type;
        steps.call(offset, wire_put_vector_member<E>, wire_read_vector_member<E>, wire_vector_member_size<E>);
    } else {
        static_assert(sizeof(T) == 0, "this member type has no wire form: describe it with REFLECT");
    }
}

// A stretch of a record's steps: one call, or back-to-back runs with their total size.
struct Wire_Segment {
    bool is_runs = false;
    u32 first = 0;
    u32 count = 0;
    u32 bytes = 0;
};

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
    // The steps cut into segments: each call alone, and each stretch of runs between calls together, so
    // that a stretch checks the room or the bytes it needs once, however many runs it holds.
    static constexpr std::size_t segment_count = [] {
        std::size_t count = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (!steps[i].is_run || i == 0 || !steps[i - 1].is_run) count += 1;
        }
        return count;
    }();
    static constexpr std::array<Wire_Segment, segment_count> segments = [] {
        std::array<Wire_Segment, segment_count> result{};
        std::size_t count = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (steps[i].is_run && i > 0 && steps[i - 1].is_run) {
                result[count - 1].count += 1;
                result[count - 1].bytes += steps[i].size;
            } else {
                result[count++] = {steps[i].is_run, static_cast<u32>(i), 1, steps[i].size};
            }
        }
        return result;
    }();
    // Records of runs alone are read as one stretch: a dynamic array of them checks the bytes of all its
    // elements at once.
    static constexpr bool runs_only = segment_count == 1 && segments[0].is_runs;
    static constexpr s64 run_only_bytes = runs_only ? segments[0].bytes : 0;
    // Where each run lies within its stretch's bytes.
    static constexpr std::array<u32, size> run_starts = [] {
        std::array<u32, size> result{};
        u32 at = 0;
        for (std::size_t i = 0; i < size; ++i) {
            if (!steps[i].is_run) {
                at = 0;
                continue;
            }
            result[i] = at;
            at += steps[i].size;
        }
        return result;
    }();
    // The bytes every value of the record writes: its runs and kind codes. Strings and arrays add theirs.
    static constexpr s64 fixed_bytes = [] {
        s64 bytes = 0;
        for (std::size_t i = 0; i < size; ++i) bytes += steps[i].size;
        return bytes;
    }();
    // Records without strings or arrays write the same number of bytes every time: an array of them is
    // sized by its count alone.
    static constexpr bool fixed_size = [] {
        for (std::size_t i = 0; i < size; ++i)
            if (steps[i].sized) return false;
        return true;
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

// The runs of a stretch, into room made or from bytes checked for all of them: each a copy of a fixed
// size at a fixed place from `out` or `in`, and the packet's count or cursor moves once after them (a
// copy through a byte pointer could change the packet as far as the compiler knows, so the packet is
// not read between the copies).
template <class T, std::size_t First, std::size_t... I>
inline void wire_write_runs(u8* out, const u8* record, std::index_sequence<I...>) {
    using P = Wire_Program<T>;
    (std::memcpy(out + (P::run_starts[First + I] - P::run_starts[First]), record + P::steps[First + I].offset,
                 P::steps[First + I].size),
     ...);
}
template <class T, std::size_t First, std::size_t... I>
inline void wire_read_runs(const u8* in, u8* record, std::index_sequence<I...>) {
    using P = Wire_Program<T>;
    (std::memcpy(record + P::steps[First + I].offset, in + (P::run_starts[First + I] - P::run_starts[First]),
                 P::steps[First + I].size),
     ...);
}
// The runs of a stretch one by one, each checked: where the stretch is not all there, the runs before the
// missing bytes still arrive.
template <class T, std::size_t First, std::size_t... I>
inline bool wire_read_runs_one_by_one(Wire_Input& reader, u8* record, std::index_sequence<I...>) {
    return (wire_take(reader, record + Wire_Program<T>::steps[First + I].offset, Wire_Program<T>::steps[First + I].size) &&
            ...);
}

template <class T, std::size_t S>
inline u8* wire_put_segment(u8* out, const u8* record) {
    constexpr Wire_Segment segment = Wire_Program<T>::segments[S];
    if constexpr (segment.is_runs) {
        wire_write_runs<T, segment.first>(out, record, std::make_index_sequence<segment.count>());
        return out + segment.bytes;
    } else {
        constexpr Wire_Step step = Wire_Program<T>::steps[segment.first];
        return step.put(out, record + step.offset);
    }
}

template <class T, std::size_t S>
inline bool wire_read_segment(Wire_Input& reader, u8* record) {
    constexpr Wire_Segment segment = Wire_Program<T>::segments[S];
    if constexpr (segment.is_runs) {
        if (reader.end - reader.in >= static_cast<s64>(segment.bytes)) {
            wire_read_runs<T, segment.first>(reader.in, record, std::make_index_sequence<segment.count>());
            reader.in += segment.bytes;
            return true;
        }
        return wire_read_runs_one_by_one<T, segment.first>(reader, record, std::make_index_sequence<segment.count>());
    } else {
        constexpr Wire_Step step = Wire_Program<T>::steps[segment.first];
        // The call gets a copy of the position: a procedure that is not inlined (a kind code's) then takes
        // the copy's address, not the reader's, so the reader stays in registers for the rest of the record.
        Wire_Input call = reader;
        const bool ok = step.read(call, record + step.offset);
        reader = call;
        return ok;
    }
}

template <Wire_Record T>
u8* wire_put_record(u8* out, const T& value) {
    const u8* record = reinterpret_cast<const u8*>(&value);
    [&]<std::size_t... S>(std::index_sequence<S...>) {
        ((out = wire_put_segment<T, S>(out, record)), ...);
    }(std::make_index_sequence<Wire_Program<T>::segment_count>());
    return out;
}

// One element of an array, by the rule for its type.
template <class E>
inline u8* wire_put(u8* out, const E& value) {
    if constexpr (Wire_Raw<E>) {
        std::memcpy(out, &value, sizeof(E));
        return out + sizeof(E);
    } else if constexpr (std::is_same_v<E, std::string>) {
        return wire_put_string(out, value);
    } else if constexpr (Is_Std_Vector<E>::value) {
        return wire_put_array(out, std::span<const typename E::value_type>(value.data(), value.size()));
    } else if constexpr (Wire_Record<E>) {
        return wire_put_record(out, value);
    } else {
        static_assert(sizeof(E) == 0, "this element type has no wire form: describe it with REFLECT");
    }
}

template <class E>
u8* wire_put_array(u8* out, std::span<const E> array) {
    const s64 count = static_cast<s64>(array.size());
    std::memcpy(out, &count, sizeof(count));
    out += sizeof(count);
    if constexpr (is_plain_type<E>()) {
        if (count > 0) std::memcpy(out, array.data(), array.size() * sizeof(E));
        return out + array.size() * sizeof(E);
    } else {
#pragma GCC unroll 4
        for (const E& element : array) out = wire_put(out, element);
        return out;
    }
}

template <class T, std::size_t I>
inline s64 wire_step_size(const u8* record) {
    constexpr Wire_Step step = Wire_Program<T>::steps[I];
    if constexpr (step.sized) return step.size_of(record + step.offset);
    else return 0;
}

template <class E>
s64 wire_array_size(std::span<const E> array) {
    const s64 count = static_cast<s64>(array.size());
    if constexpr (is_plain_type<E>()) {
        return static_cast<s64>(sizeof(s64)) + count * static_cast<s64>(sizeof(E));
    } else {
        if constexpr (Wire_Record<E> && !Wire_Raw<E>) {
            if constexpr (Wire_Program<E>::fixed_size)
                return static_cast<s64>(sizeof(s64)) + count * Wire_Program<E>::fixed_bytes;
        }
        s64 bytes = sizeof(s64);
        for (const E& element : array) bytes += wire_size(element);
        return bytes;
    }
}

template <class T>
s64 wire_size(const T& value) {
    if constexpr (Wire_Raw<T>) {
        return sizeof(T);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return static_cast<s64>(sizeof(s64) + value.size());
    } else if constexpr (Is_Std_Vector<T>::value) {
        return wire_array_size(std::span<const typename T::value_type>(value.data(), value.size()));
    } else if constexpr (Wire_Record<T>) {
        using P = Wire_Program<T>;
        if constexpr (P::fixed_size) {
            return P::fixed_bytes;
        } else {
            const u8* record = reinterpret_cast<const u8*>(&value);
            return [&]<std::size_t... I>(std::index_sequence<I...>) {
                return P::fixed_bytes + (s64{0} + ... + wire_step_size<T, I>(record));
            }(std::make_index_sequence<P::size>());
        }
    } else {
        static_assert(sizeof(T) == 0, "this type has no wire form: describe it with REFLECT");
    }
}

template <Wire_Record T>
void packet_write(Packet& packet, const T& value) {
    const s64 bytes = wire_size(value);
    // A record that sends nothing leaves the packet as it is, so room is made only for bytes to come.
    if (bytes == 0) return;
    pw_reserve(packet, bytes);
    wire_put_record(packet.data + packet.count, value);
    packet.count += bytes;
}

template <Wire_Record T>
bool wire_read_record(Wire_Input& reader, T& destination) {
    u8* record = reinterpret_cast<u8*>(&destination);
    return [&]<std::size_t... S>(std::index_sequence<S...>) {
        return (wire_read_segment<T, S>(reader, record) && ...);
    }(std::make_index_sequence<Wire_Program<T>::segment_count>());
}

template <Wire_Record T>
bool packet_read(Packet& packet, T& destination) {
    // A record that sends nothing reads nothing, from any packet.
    if constexpr (Wire_Program<T>::segment_count == 0) return true;
    else return wire_read_packet(packet, [&](Wire_Input& reader) { return wire_read_record(reader, destination); });
}

// Whether elements of E are records of runs alone (plain ones aside, which go as one copy).
template <class E>
constexpr bool is_runs_only_record() {
    if constexpr (Wire_Record<E> && !Wire_Raw<E>) return Wire_Program<E>::runs_only;
    else return false;
}

template <class E>
void packet_write(Packet& packet, const std::vector<E>& array) {
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no element storage to send");
    packet_write(packet, std::span<const E>(array.data(), array.size()));
}

template <class E>
void packet_write(Packet& packet, std::span<const E> array) {
    const s64 bytes = wire_array_size(array);
    pw_reserve(packet, bytes);
    wire_put_array(packet.data + packet.count, array);
    packet.count += bytes;
}

// One element of an array, by the rule for its type.
template <class E>
inline bool wire_read(Wire_Input& reader, E& destination) {
    if constexpr (Wire_Raw<E>) {
        return wire_take(reader, &destination, sizeof(E));
    } else if constexpr (std::is_same_v<E, std::string>) {
        return wire_read_string(reader, destination);
    } else if constexpr (Is_Std_Vector<E>::value) {
        return wire_read_array(reader, destination);
    } else if constexpr (Wire_Record<E>) {
        return wire_read_record(reader, destination);
    } else {
        static_assert(sizeof(E) == 0, "this element type has no wire form: describe it with REFLECT");
    }
}

// Elements that are read by calls of their own (strings, records with strings or arrays) are read by a
// procedure of their own, which takes the read position by value and hands it back: inlined into a record
// reader, the loop would share the record's registers, and its calls (a string that must grow) would push
// the read position into memory for the whole loop.
struct Wire_Elements_Read {
    const u8* in;
    bool ok;
};
template <class E>
[[gnu::noinline]] Wire_Elements_Read wire_read_elements_at(const u8* in, const u8* end, E* first, E* last) {
    Wire_Input reader{in, end};
    for (E* element = first; element != last; ++element)
        if (!wire_read(reader, *element)) return {reader.in, false};
    return {reader.in, true};
}
template <class E>
[[gnu::always_inline]] inline bool wire_read_elements(Wire_Input& reader, E* first, E* last) {
    const Wire_Elements_Read read = wire_read_elements_at(reader.in, reader.end, first, last);
    reader.in = read.in;
    return read.ok;
}

// Gives the array exactly `count` elements. Out of line and cold: a record read again and again (a reused
// message) finds its arrays at the count already, and a call here would make the record reader keep its
// read position in memory across it.
template <class E>
[[gnu::noinline, gnu::cold]] void wire_resize_array(std::vector<E>& array, std::size_t count) {
    // Reserving first gives the array the count and no more: a resize alone may take room for twice it.
    if (array.capacity() < count) array.reserve(count);
    array.resize(count);
}

template <class E>
[[gnu::always_inline]] inline bool wire_read_array(Wire_Input& reader, std::vector<E>& array) {
    static_assert(!std::is_same_v<E, bool>, "std::vector<bool> has no element storage to read into");
    s64 count = 0;
    if (!wire_take(reader, &count, sizeof(count))) return false;
    // One unsigned comparison refuses a negative count and one over the limit.
    if (static_cast<u64>(count) > static_cast<u64>(WIRE_MAX_COUNT)) return false;
    if (array.size() != static_cast<std::size_t>(count)) [[unlikely]]
        wire_resize_array(array, static_cast<std::size_t>(count));
    E* const elements = array.data();
    const s64 left = reader.end - reader.in;
    if constexpr (is_plain_type<E>()) {
        // All elements at once when they are all there; otherwise element by element, so that the ones
        // before the missing one still arrive.
        const s64 bytes = count * static_cast<s64>(sizeof(E));
        if (left >= bytes) {
            if (bytes > 0) std::memcpy(elements, reader.in, static_cast<std::size_t>(bytes));
            reader.in += bytes;
            return true;
        }
    } else if constexpr (is_runs_only_record<E>()) {
        // The same: all elements checked at once when they are all there. The loop counts elements rather
        // than comparing addresses (which would divide by the element size to unroll).
        using P = Wire_Program<E>;
        if (left >= count * P::run_only_bytes) {
            const u8* in = reader.in;
            u8* element = reinterpret_cast<u8*>(elements);
#pragma GCC unroll 4
            for (s64 i = 0; i < count; ++i) {
                wire_read_runs<E, 0>(in, element, std::make_index_sequence<P::size>());
                in += P::run_only_bytes;
                element += sizeof(E);
            }
            reader.in = in;
            return true;
        }
    }
    if constexpr (is_plain_type<E>() || is_runs_only_record<E>()) {
        for (s64 i = 0; i < count; ++i)
            if (!wire_read(reader, elements[i])) return false;
        return true;
    } else {
        return wire_read_elements(reader, elements, elements + count);
    }
}

template <class E>
bool packet_read(Packet& packet, std::vector<E>& array) {
    return wire_read_packet(packet, [&](Wire_Input& reader) { return wire_read_array(reader, array); });
}
