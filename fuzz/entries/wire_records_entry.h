#pragma once

// Every reader of the wire rule over the same bytes: each record kind and family base, strings and
// arrays. True when no reader claimed more bytes than it was given; crashes and sanitizer reports (a read
// past the input among them) end the process.

#include <cstddef>
#include <cstdint>

bool fuzz_wire_records(const std::uint8_t* data, std::size_t size);
