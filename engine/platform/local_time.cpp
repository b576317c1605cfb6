/*
 * Takes one reading of the system's wall clock and splits it into local calendar fields.
 */
#include "engine/platform/local_time.h"

#include <time.h>

Local_Time local_time_now() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    localtime_r(&now.tv_sec, &parts);
    Local_Time result;
    // `tm` counts years from 1900 and months from 0.
    result.year = parts.tm_year + 1900;
    result.month = parts.tm_mon + 1;
    result.day = parts.tm_mday;
    result.hour = parts.tm_hour;
    result.minute = parts.tm_min;
    result.second = parts.tm_sec;
    result.millisecond = s32(now.tv_nsec / 1000000);
    return result;
}
