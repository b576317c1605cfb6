/*
 * Aborts on a false return, so libFuzzer records the input as a crash.
 */
#include "fuzz/entries/node_packet_entry.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz_node_packet(data, size)) std::abort();
    return 0;
}
