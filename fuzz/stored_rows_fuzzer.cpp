/*
 * Turns a false result into an abort, which libFuzzer reports as a crash.
 */
#include "fuzz/entries/stored_rows_entry.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz_stored_rows(data, size)) std::abort();
    return 0;
}
