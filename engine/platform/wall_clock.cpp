/*
 * Converts system time and database microseconds to a 128-bit femtosecond count, which S128
 * carries as two 64-bit halves. Both sources are first shifted to the common epoch, then split by
 * the same packing function.
 */
#include "engine/platform/wall_clock.h"

#include <ctime>

namespace {

// Seconds from the wall clock's epoch (1969-07-20 20:17:39 UTC) to the Unix epoch, and to 2000-01-01.
constexpr s64 EPOCH_TO_UNIX_SECONDS = 14182941;
constexpr s64 UNIX_TO_2000_SECONDS = 946684800;
constexpr __int128 FEMTOSECONDS_PER_SECOND = 1000000000000000;
constexpr __int128 FEMTOSECONDS_PER_MICROSECOND = 1000000000;
constexpr __int128 FEMTOSECONDS_PER_NANOSECOND = 1000000;

}  // namespace

__int128 wall_clock_femtoseconds(S128 time) {
    // Minus one femtosecond is high -1 and low 2^64 - 1; joining the halves as unsigned keeps
    // those bits unchanged.
    const unsigned __int128 bits = (static_cast<unsigned __int128>(static_cast<u64>(time.high)) << 64) | time.low;
    return static_cast<__int128>(bits);
}

S128 wall_clock_from_femtoseconds(__int128 femtoseconds) {
    const unsigned __int128 bits = static_cast<unsigned __int128>(femtoseconds);
    return {static_cast<u64>(bits), static_cast<s64>(static_cast<u64>(bits >> 64))};
}

S128 wall_clock_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const __int128 seconds = static_cast<__int128>(now.tv_sec) + EPOCH_TO_UNIX_SECONDS;
    return wall_clock_from_femtoseconds(seconds * FEMTOSECONDS_PER_SECOND + now.tv_nsec * FEMTOSECONDS_PER_NANOSECOND);
}

S128 wall_clock_from_postgres_microseconds(s64 microseconds) {
    // The two offsets add up to 960867741 seconds, about 9.6e23 femtoseconds, which only a 128-bit
    // product can hold.
    const __int128 base = static_cast<__int128>(EPOCH_TO_UNIX_SECONDS + UNIX_TO_2000_SECONDS) * FEMTOSECONDS_PER_SECOND;
    return wall_clock_from_femtoseconds(base + static_cast<__int128>(microseconds) * FEMTOSECONDS_PER_MICROSECOND);
}
