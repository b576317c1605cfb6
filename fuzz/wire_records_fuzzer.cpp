/*
 * Aborts when a check fails, since libFuzzer ignores a plain false.
 */
#include "fuzz/entries/wire_records_entry.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz_wire_records(data, size)) std::abort();
    return 0;
}
