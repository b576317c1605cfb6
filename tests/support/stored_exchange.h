#pragma once

// Writes a finished exchange and the stacks in its custody straight to a database between two runs of the
// server, through the server's own row writers: a market needs goods in custody before any order can be
// placed, and no request puts them there.

#include "game/object/type_info.h"
#include "tests/support/chunk_snapshot_reader.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

// A stack in the exchange's custody, or lying on the ground of the exchange's chunk at `ground`.
struct Stored_Stack {
    std::uint64_t owner = 0;
    const TypeInfo* kind = nullptr;
    std::int32_t count = 0;
    std::optional<Wire_Tile> ground;
};

// The exchange `exchange` of `owner` on `tile` and the stacks, given ids from `first_stack` on. Failures are
// reported as fatal test failures.
void write_stored_exchange(const std::string& url, std::uint64_t exchange, std::uint64_t first_stack,
                           std::uint64_t owner, Wire_Tile tile, std::initializer_list<Stored_Stack> stacks);
