#pragma once

// A default-object file's text as the start-up reads it into its kind's default object: the input's first
// byte picks the kind (every block, item, creature, order and task kind, then the ten object record types,
// in that order, modulo their number) and the rest is the file. The reading is the one `load_cdo` does:
// the document into a fresh record, then its kept members over the kind's compiled default.
//
// True when what must hold held: a default object the reader took writes out as a file that reads back
// into the same default object. Crashes and sanitizer reports end the process.

#include <cstddef>
#include <cstdint>

bool fuzz_cdo_file(const std::uint8_t* data, std::size_t size);
