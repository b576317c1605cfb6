#pragma once

#include <string>
#include <vector>

// The process's command-line arguments, the program's own path first, read from /proc/self/cmdline so
// that start-up code can read them without `main` passing them along. Empty when the system cannot give them.
std::vector<std::string> platform_command_line();
