#pragma once

// How a failed expectation prints a committed world change: one definition for every test world that compares
// them, so that a file that sees two of those worlds sees it once.

#include "definitions/format.h"
#include "game/object/records/committed_world_change.h"

#include <ostream>

inline void PrintTo(const CommittedWorldChange& value, std::ostream* os) { *os << sprint("%", value); }
