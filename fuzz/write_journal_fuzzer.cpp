/*
 * A failed check aborts, so libFuzzer keeps the input as a crash.
 */
#include "fuzz/entries/write_journal_entry.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz_write_journal(data, size)) std::abort();
    return 0;
}
