#include "tests/support/private_cluster.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string pg_script() { return std::string(FOBBLES_SOURCE_DIR) + "/scripts/pg"; }

// Runs scripts/pg with a command; its standard output, or empty with `ok` false when it failed.
std::string run_pg(const std::string& command, const std::filesystem::path& folder, bool& ok) {
    // A test's cluster holds nothing worth keeping: started without fsync, for speed.
    const std::string flag = command == "start" ? " --throwaway" : "";
    std::string line = "'" + pg_script() + "' " + command + " '" + folder.string() + "'" + flag + " 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (!pipe) {
        ok = false;
        return {};
    }
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ok = pclose(pipe) == 0;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace

Private_Cluster::Private_Cluster() {
    char pattern[] = "/tmp/fobbles-cluster-XXXXXX";
    if (!mkdtemp(pattern)) {
        error_ = "mkdtemp failed";
        return;
    }
    folder_ = pattern;
    bool started = false;
    std::string out = run_pg("start", folder_, started);
    if (!started) {
        error_ = out;
        return;
    }
    // The URL is the last line printed.
    std::size_t last = out.rfind('\n');
    url_ = last == std::string::npos ? out : out.substr(last + 1);
    ok_ = true;
}

Private_Cluster::~Private_Cluster() {
    if (folder_.empty()) return;
    bool stopped = false;
    run_pg("stop", folder_, stopped);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

bool Private_Cluster::stop() {
    bool stopped = false;
    error_ = run_pg("stop", folder_, stopped);
    return stopped;
}

bool Private_Cluster::stop_immediately() {
    bool stopped = false;
    error_ = run_pg("stop-immediate", folder_, stopped);
    return stopped;
}

bool Private_Cluster::start() {
    bool started = false;
    std::string out = run_pg("start", folder_, started);
    if (!started) error_ = out;
    return started;
}
