#include "engine/platform/command_line.h"

#include <fstream>
#include <iterator>

std::vector<std::string> platform_command_line() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    if (!file) return {};
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Every argument, the empty one included, is followed by one zero byte.
    std::vector<std::string> arguments;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\0') continue;
        arguments.emplace_back(text, start, i - start);
        start = i + 1;
    }
    return arguments;
}
