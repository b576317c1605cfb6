#pragma once

#include "definitions/types.h"
#include "engine/reflect/reflect.h"

// A signed 128-bit integer: the low half, then the signed high half.
struct S128 {
    u64 low = 0;
    s64 high = 0;
};
REFLECT(S128, MEMBER(low), MEMBER(high));
