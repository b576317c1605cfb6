#pragma once

// Publish stage: DEBUG_GROUP_STATS of the active groups to every logged-in player. Main thread only.
void send_debug_group_stats();
