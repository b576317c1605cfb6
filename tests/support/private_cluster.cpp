#include "tests/support/private_cluster.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string pg_script() { return FOBBLES_SOURCE_DIR "/scripts/pg"; }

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

// The temporary folder of its own that scripts/pg made for the folder's cluster, or empty. The script puts
// a throwaway cluster there when the database's own user cannot reach the folder (a root's temporary
// folders are its alone) and names the place in the folder's "location"; the folder going does not take
// that place with it.
std::filesystem::path throwaway_place(const std::filesystem::path& folder) {
    std::ifstream location(folder / "location");
    std::string cluster;
    if (!std::getline(location, cluster) || cluster.empty()) return {};
    const std::filesystem::path parent = std::filesystem::path(cluster).parent_path();
    if (parent.filename().string().rfind("fobbles-pg.", 0) != 0) return {};
    return parent;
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
    // A cluster still running keeps its files: taking them from under it would leave a server without its
    // data folder.
    if (const std::filesystem::path place = throwaway_place(folder_); stopped && !place.empty())
        std::filesystem::remove_all(place, ignored);
    std::filesystem::remove_all(folder_, ignored);
}

std::filesystem::path Private_Cluster::cluster_place() const {
    const std::filesystem::path place = throwaway_place(folder_);
    return place.empty() ? folder_ : place;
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
