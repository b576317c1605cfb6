/*
 * Turns a false result from the check into an abort.
 */
#include "fuzz/entries/client_packet_entry.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzz_client_world(data, size)) std::abort();
    return 0;
}
