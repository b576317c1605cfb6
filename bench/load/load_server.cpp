/*
 * Observes a running server from outside, through the text its log files gain and through /proc.
 * mark_logs stores a byte offset per file, logs_since returns what came after it, and
 * read_log_figures turns that text into rates, stage times and event counts, so a mark has to be
 * taken before the stretch to be measured. The CPU readings are totals since a process or thread
 * began; the use over a window is the difference of two of them. Waiting goes through pump_for,
 * which keeps the console drained and notices when the server ends.
 */
#include "bench/load/load_server.h"

#include "tests/support/server_run.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

// Reads from a byte offset to the end of the file. Binary mode keeps offsets and file sizes in the
// same unit. A file that cannot be opened, or that has nothing after the offset, gives an empty
// string.
std::string read_from(const fs::path& path, std::uintmax_t offset) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::ostringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    // A line still being written is left for a later read.
    const std::size_t last = out.rfind('\n');
    // "a\nbc" is cut to "a\n", and text without any newline to nothing, so the parser is not
    // handed half a number.
    out.resize(last == std::string::npos ? 0 : last + 1);
    return out;
}

// The number after `key` in the line, or -1.
double number_after(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) return -1;
    try {
        // stod stops at the first character that is not part of the number, so what follows within
        // the 32 characters does no harm. Since -1 also stands for failure, this suits only values
        // that are never negative.
        return std::stod(line.substr(at + key.size(), 32));
    } catch (...) {
        return -1;
    }
}

// The entries of a "metrics avg:" line: " label=average (n=count)" over and over.
void add_metrics_line(const std::string& line, std::map<std::string, Stage_Time>& stages) {
    std::size_t at = line.find("metrics avg:");
    if (at == std::string::npos) return;
    at += std::string("metrics avg:").size();
    for (;;) {
        const std::size_t count_at = line.find(" (n=", at);
        if (count_at == std::string::npos) return;
        // Searching backwards from the count finds the '=' before the average, so a label may
        // itself contain one. For " a.cpp:tick:12=0.5 (n=40)" the label is "a.cpp:tick:12", the
        // average 0.5 and the count 40.
        const std::size_t equals = line.rfind('=', count_at);
        const std::size_t close = line.find(')', count_at);
        // An '=' before the current position belongs to an earlier entry; the rest of the line is
        // then given up.
        if (equals == std::string::npos || equals < at || close == std::string::npos) return;
        const std::string label = line.substr(at + 1, equals - at - 1);
        try {
            const double average = std::stod(line.substr(equals + 1, count_at - equals - 1));
            const long long count = std::stoll(line.substr(count_at + 4, close - count_at - 4));
            // "file:site:line" or "file:site:line:extra": the site's name is the second field.
            const std::size_t first = label.find(':');
            const std::size_t second = first == std::string::npos ? std::string::npos : label.find(':', first + 1);
            // "a.cpp:tick:12" becomes "tick"; a label with fewer than two colons is kept whole.
            const std::string site = second == std::string::npos ? label : label.substr(first + 1, second - first - 1);
            Stage_Time& stage = stages[site];
            // Averages of different lines cannot be added, so each is turned back into a total:
            // 0.5 ms over 40 runs adds 20 ms. Both numbers are parsed before the map is touched,
            // so an unreadable entry is skipped without leaving a trace.
            stage.total_ms += average * static_cast<double>(count);
            stage.samples += count;
        } catch (...) {
        }
        // Continues at the blank in front of the next entry, which the label's start at + 1 steps
        // over.
        at = close + 1;
    }
}

}  // namespace

Log_Mark mark_logs(const Temporary_Game_Root& root) {
    Log_Mark mark;
    for (const fs::path& file : log_files_of(root)) {
        std::error_code error;
        const std::uintmax_t size = fs::file_size(file, error);
        // Only whole lines count as written; the rest is read after the mark.
        const std::string text = error ? std::string() : read_from(file, 0);
        // A file of 100 bytes whose last 20 are an unfinished line is marked at 80. The size is
        // taken before the text is read, so the smaller value leaves anything written in between
        // for later. A file whose size cannot be had is marked 0 and later read whole.
        mark.sizes[file] = error ? 0 : std::min<std::uintmax_t>(size, text.size());
    }
    return mark;
}

std::string logs_since(const Temporary_Game_Root& root, const Log_Mark& mark) {
    std::vector<fs::path> files = log_files_of(root);
    // read_log_figures compares each heartbeat with the one before it, so the order in which the
    // files are joined matters. Each piece ends with a newline, so lines of two files do not run
    // together.
    std::sort(files.begin(), files.end());
    std::string text;
    for (const fs::path& file : files) {
        const auto known = mark.sizes.find(file);
        text += read_from(file, known == mark.sizes.end() ? 0 : known->second);
    }
    return text;
}

// Goes through the text once and counts each line under the first test it passes, so the order of
// the branches matters. The last heartbeat seen is carried along to measure gaps and to date
// disconnections.
Log_Figures read_log_figures(const std::string& text) {
    Log_Figures figures;
    // A frame of -1 means no heartbeat yet; heartbeats with an unreadable frame or time are
    // skipped before they can be stored.
    double first_frame = -1, first_time = 0, last_frame = -1, last_time = 0;
    const std::string ending = " disconnected.";
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("heartbeat frame=") != std::string::npos) {
            const double frame = number_after(line, "heartbeat frame=");
            const double time = number_after(line, " t=");
            if (frame < 0 || time < 0) continue;
            // Frame 100 at 5.0 s followed by frame 110 at 6.0 s means 100 ms a frame. Requiring a
            // higher frame number avoids a division by zero.
            if (last_frame >= 0 && frame > last_frame)
                figures.longest_heartbeat_mean_ms = std::max(figures.longest_heartbeat_mean_ms, (time - last_time) * 1000 / (frame - last_frame));
            if (first_frame < 0) {
                first_frame = frame;
                first_time = time;
            }
            last_frame = frame;
            last_time = time;
        } else if (line.find("metrics avg:") != std::string::npos) {
            add_metrics_line(line, figures.stages);
        } else if (line.find("task.start ") != std::string::npos) {
            figures.task_starts += 1;
        } else if (line.find("task.complete ") != std::string::npos) {
            figures.task_completions += 1;
            // A haul is counted twice on purpose of the figures: among all completions and on its
            // own.
            if (line.find(" type=StockpileHaul") != std::string::npos) figures.haul_completions += 1;
        } else if (line.find("walk path failed") != std::string::npos) {
            figures.walk_failures += 1;
        } else if (line.find("hunt path failed") != std::string::npos) {
            figures.hunt_failures += 1;
        } else if (line.find("[Server SpawnFobble] request:") != std::string::npos) {
            figures.fobble_spawns += 1;
        } else if (const std::size_t name = line.find(" load"); name != std::string::npos && line.size() >= ending.size() &&
                                                                   line.compare(line.size() - ending.size(), ending.size(), ending) == 0) {
            figures.player_disconnections += 1;
            // Takes the text from "load" up to the ending: "[x] load3 disconnected." gives
            // "load3". The time is that of the last heartbeat, or 0 if none came before this line.
            figures.disconnections.push_back({line.substr(name + 1, line.size() - ending.size() - name - 1), last_time});
        }
    }
    if (last_frame >= 0) figures.last_heartbeat_time = last_time;
    // A rate needs two heartbeats at different times; otherwise frames and seconds stay 0 and
    // frames_per_second returns 0. Frame 100 at 5 s and frame 700 at 35 s give 600 frames in 30 s,
    // so 20 a second.
    if (first_frame >= 0 && last_time > first_time) {
        figures.frames = last_frame - first_frame;
        figures.seconds = last_time - first_time;
    }
    return figures;
}

namespace {

// The name and the user and system ticks of a /proc stat file.
bool read_stat(const fs::path& path, std::string& name, double& seconds) {
    std::ifstream stat(path);
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t open = line.find('(');
    // The name may itself contain blanks and parentheses, so it runs from the first '(' to the
    // last ')', and the fields are counted only after it.
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    name = line.substr(open + 1, close - open - 1);
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // After the name: the state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) utime = std::stoll(field);
        if (number == 15) stime = std::stoll(field);
    }
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return true;
}

}  // namespace

double process_cpu_seconds(pid_t pid) {
    std::string name;
    double seconds = 0;
    return read_stat("/proc/" + std::to_string(pid) + "/stat", name, seconds) ? seconds : -1;
}

std::vector<Thread_Cpu> thread_cpu(pid_t pid) {
    std::vector<Thread_Cpu> threads;
    std::error_code error;
    // With the error code, a process that is already gone gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        Thread_Cpu thread;
        try {
            thread.tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        } catch (...) {
            continue;
        }
        // A thread can end between the listing and this read; it is then left out.
        if (read_stat(entry.path() / "stat", thread.name, thread.seconds)) threads.push_back(thread);
    }
    // The directory has no promised order. The main thread's id equals the process id and so
    // normally sorts first, where print_load_result looks for it.
    std::sort(threads.begin(), threads.end(), [](const Thread_Cpu& a, const Thread_Cpu& b) { return a.tid < b.tid; });
    return threads;
}

Memory memory_of(pid_t pid) {
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // stoll skips the padding before the number and stops at the unit behind it. A line that
        // is absent leaves its field at -1.
        if (line.rfind("VmRSS:", 0) == 0) memory.rss_kb = std::stoll(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) memory.peak_rss_kb = std::stoll(line.substr(6));
    }
    return memory;
}

bool pin_calling_thread(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // other_cpus with nothing to exclude yields all online cores, which also lifts an earlier,
    // narrower pinning.
    const std::vector<int> all = cpus.empty() ? other_cpus({}) : cpus;
    for (const int cpu : all) CPU_SET(cpu, &set);
    // A pid of 0 means the calling thread alone; threads already running keep their own affinity.
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Takes the cores as numbered from 0 up to the online count: with 4 online, {1, 2} gives {0, 3}.
std::vector<int> other_cpus(const std::vector<int>& cpus) {
    std::vector<int> others;
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    for (int cpu = 0; cpu < count; ++cpu)
        if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) others.push_back(cpu);
    return others;
}

std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double harness_cpu_seconds() {
    rusage usage{};
    // RUSAGE_SELF adds up all threads of this process but not its children, so a server started as
    // a child is not counted in.
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    // The state letter stands two places after the name's closing parenthesis. A zombie, Z, still
    // has its /proc entry until its parent collects it, so the entry's existence alone proves
    // nothing.
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The time is spent in steps of 50 ms with a check after each, so an end is noticed early. A
// duration of zero or less returns true without any check.
bool pump_for(Server_Process& server, std::chrono::duration<double> seconds) {
    const auto until = std::chrono::steady_clock::now() + seconds;
    while (std::chrono::steady_clock::now() < until) {
        server.pump(50ms);
        if (!alive(server.pid())) return false;
    }
    return true;
}

bool wait_for_log(Server_Process& server, const Temporary_Game_Root& root, const Log_Mark& mark, const std::string& text,
                  std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        // Each round reads everything since the mark again, so text is found once its line is
        // complete, whichever round that falls in. The search comes before the pump, so text
        // already logged counts even if the server has ended since.
        if (logs_since(root, mark).find(text) != std::string::npos) return true;
        if (!pump_for(server, 100ms)) return false;
    }
    return false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    // The steady clock does not jump when the system time is set, so differences stay valid.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}


// Failures go into the error code, which is not passed on: a file that cannot be copied does not
// end the run. Files keep their own names, and one of the same name from an earlier run is
// replaced.
void copy_logs(const Temporary_Game_Root& root, const std::string& folder) {
    std::error_code copied;
    fs::create_directories(folder, copied);
    for (const fs::path& file : log_files_of(root))
        fs::copy_file(file, fs::path(folder) / file.filename(), fs::copy_options::overwrite_existing, copied);
}
