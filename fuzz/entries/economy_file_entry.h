#pragma once

// The reader of the economy file over any bytes, and the validation of whatever it reads. True when the
// outcome keeps the rule that a file is taken whole or not at all: a validated file covers every item kind
// exactly once with positive base prices. Crashes and sanitizer reports end the process.

#include <cstddef>
#include <cstdint>

bool fuzz_economy_file(const std::uint8_t* data, std::size_t size);
