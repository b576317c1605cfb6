#pragma once

// What the harness reads of the server it runs: the lines its log files gained over a window (heartbeats,
// the metrics averages, task and walk lines, disconnections), and what /proc tells of its CPU, per process
// and per thread, and of its memory.

#include "tests/support/server_process.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

// How far each log file of the game root had been written at one moment.
struct Log_Mark {
    std::map<std::filesystem::path, std::uintmax_t> sizes;
};
Log_Mark mark_logs(const Temporary_Game_Root& root);
// What the log files gained since the mark (a file begun since counts whole), in the order of their names,
// cut after the last whole line.
std::string logs_since(const Temporary_Game_Root& root, const Log_Mark& mark);

struct Stage_Time {
    double total_ms = 0;    // over the window
    long long samples = 0;  // how often the site ran
};

struct Log_Figures {
    // From the first to the last heartbeat of the window.
    double frames = 0;
    double seconds = 0;
    double frames_per_second() const { return seconds > 0 ? frames / seconds : 0; }
    // The longest mean frame of any two heartbeats in a row: a lower bound on the longest frame, close to
    // it when that frame alone fills the second.
    double longest_heartbeat_mean_ms = 0;
    // Per timing site name ("server_receive_frame", ...), all its sites together.
    std::map<std::string, Stage_Time> stages;
    long long task_starts = 0;
    long long task_completions = 0;
    // Completed tasks that carried an item to a stockpile.
    long long haul_completions = 0;
    long long walk_failures = 0;
    long long hunt_failures = 0;
    // "<name> disconnected." lines of the harness's players, each with the run time of the heartbeat before it.
    long long player_disconnections = 0;
    std::vector<std::pair<std::string, double>> disconnections;
    // The run time of the last heartbeat, -1 when there was none.
    double last_heartbeat_time = -1;
    long long fobble_spawns = 0;
};
Log_Figures read_log_figures(const std::string& text);

// User and system CPU seconds of the whole process so far; -1 when it cannot be read.
double process_cpu_seconds(pid_t pid);

struct Thread_Cpu {
    pid_t tid = 0;
    std::string name;
    double seconds = 0;
};
std::vector<Thread_Cpu> thread_cpu(pid_t pid);

struct Memory {
    long long rss_kb = -1;
    long long peak_rss_kb = -1;
};
Memory memory_of(pid_t pid);

// Pins the calling thread (and so what it forks or spawns afterwards) to the cores; false when the system
// refused. An empty list means every core of the machine.
bool pin_calling_thread(const std::vector<int>& cpus);
// Every core of the machine that is not in the list.
std::vector<int> other_cpus(const std::vector<int>& cpus);

// The machine's load averages over 1, 5 and 15 minutes, as /proc gives them.
std::string loadavg();
// User and system CPU seconds of this process so far.
double harness_cpu_seconds();
// Whether the process still runs (a zombie counts as ended).
bool alive(pid_t pid);
double seconds_since(std::chrono::steady_clock::time_point start);

// Reads the server's console for the time, so that its pipe never fills; false when the server ended.
bool pump_for(Server_Process& server, std::chrono::duration<double> seconds);
// Waits for the text in the log files written since the mark (the console may be set to show less); false
// when it did not come in time or the server ended.
bool wait_for_log(Server_Process& server, const Temporary_Game_Root& root, const Log_Mark& mark, const std::string& text,
                  std::chrono::seconds timeout);
// Copies the root's log files into the folder (made when missing), for a closer look after the run.
void copy_logs(const Temporary_Game_Root& root, const std::string& folder);
