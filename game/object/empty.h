#pragma once

#include "engine/reflect/reflect.h"

// The type that stands for the absence of a kind: every code-to-type map yields it for code 0 and for
// codes past the last kind. It has no members and sends no bytes.
struct Empty {};
REFLECT(Empty);
