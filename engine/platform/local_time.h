#pragma once

#include "definitions/types.h"

// The machine's local calendar date and time, 24-hour clock.
struct Local_Time {
    s32 year = 0;
    s32 month = 0;  // 1 to 12
    s32 day = 0;    // 1 to 31
    s32 hour = 0;
    s32 minute = 0;
    s32 second = 0;
    s32 millisecond = 0;
};

Local_Time local_time_now();
