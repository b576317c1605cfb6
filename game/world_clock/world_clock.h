#pragma once

#include "definitions/types.h"

// The world's clock in game seconds (86400 per game day). A loaded world starts at 6:00 of its first day.
struct WorldClock {
    f64 elapsed_game_seconds = 21600.0;
    f64 rate = 1.0;
};
