#pragma once

// Scenario f: a world's history. Players of many addresses, each with its home chunk, are made through
// the server; a copy of that world then gets every address's share of the stockpiles' budget laid in its
// players' homes and many accounts more, stored as the server stores them. Both worlds are then measured
// in the same run, side by side: the start, the idle frame, a newcomer's login, a storm of logins after a
// restart with another player's replies timed meanwhile, and scenario b's working players.

#include "bench/load/load_options.h"

#include <string>
#include <vector>

// Runs the scenario on the cluster and prints its figures; the process's exit code.
int run_history_scenario(const Load_Options& options, const std::string& cluster_url, const std::vector<int>& harness_cpus);
