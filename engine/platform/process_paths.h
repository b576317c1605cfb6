#pragma once

#include <optional>
#include <string>

// The running executable's full path, read from /proc/self/exe; the empty text when the system
// cannot give it.
std::string platform_executable_path();

// The current working directory; nothing when the system cannot give it (for example when the
// folder has been removed).
std::optional<std::string> platform_working_directory();
