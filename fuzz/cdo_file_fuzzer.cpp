/*
 * Aborts when the check returns false, so libFuzzer reports a crash.
 */
#include "fuzz/entries/cdo_file_entry.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz_cdo_file(data, size)) std::abort();
    return 0;
}
