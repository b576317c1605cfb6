#pragma once

// The recipe file's text as the start-up reads it: the JSON document, then every definition through the
// catalogue's validation in file order. The catalogue the process had is put back after each input.
//
// True when what must hold held: every recipe the catalogue took has one to sixteen inputs and outputs, each
// row an item kind with a positive amount, an item kind as its primary output and a listed workshop type;
// and a refused definition left the catalogue as it was. Crashes and sanitizer reports end the process.

#include <cstddef>
#include <cstdint>

bool fuzz_recipe_file(const std::uint8_t* data, std::size_t size);
