/*
 * Condenses a list of reply times into a count, a median, a 95th percentile and a maximum, and
 * prints a finished Load_Result to standard output as aligned text. Printing only reads the
 * result, so its figures must be filled in beforehand. The rates come from the Log_Figures of the
 * idle phase, the flood and the window; the loaded ones are set against the idle rate of the same
 * run. Where a rate, a frame count or a duration is a divisor, zero is tested first, so a phase
 * without data prints 0 or leaves its rows out.
 */
#include "bench/load/load_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

// The vector is taken by value, so sorting it leaves the caller's order alone. Seconds go in and
// milliseconds come out. An empty list returns zeros with a count of 0, which print_replies checks
// before it shows a figure.
Reply_Figures reply_figures(std::vector<double> seconds) {
    Reply_Figures figures;
    figures.count = seconds.size();
    if (seconds.empty()) return figures;
    std::sort(seconds.begin(), seconds.end());
    // Picks a sample by rank without interpolating, so the list must be sorted already. With 10
    // values the median is index 5 and the 95th percentile index 9 (9.5 cut down); with one value
    // both are index 0. The cap keeps a fraction of 1 inside the list.
    auto at = [&](double fraction) { return seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(seconds.size())))] * 1000; };
    figures.median_ms = at(0.5);
    figures.p95_ms = at(0.95);
    figures.max_ms = seconds.back() * 1000;
    return figures;
}

namespace {

void print_replies(const char* label, const Reply_Figures& replies) {
    // With no replies the other figures are just their initial zeros and would read as instant
    // answers.
    if (replies.count == 0) {
        std::printf("%-34s none answered in the window\n", label);
        return;
    }
    std::printf("%-34s %zu, median %.1f ms, p95 %.1f ms, max %.1f ms\n", label, replies.count, replies.median_ms, replies.p95_ms,
                replies.max_ms);
}

}  // namespace

void print_load_result(const Load_Result& r) {
    // Both rates are 0 when their log text held fewer than two heartbeats apart in time, hence the
    // tests before each division below.
    const double idle_fps = r.idle.frames_per_second();
    const double fps = r.window.frames_per_second();
    std::printf("\n== load harness: scenario %s, %d clients, server on %s ==\n", r.scenario.c_str(), r.clients,
                r.server_cpus.empty() ? "any core" : r.server_cpus.c_str());
    std::printf("%-34s %d cores; loadavg at start %s, at the window's end %s\n", "machine", r.machine_cores, r.loadavg_start.c_str(),
                r.loadavg_window_end.c_str());
    // Cores are CPU seconds per second, so cores * 1000 / rate is the CPU time of one frame: 0.5
    // cores at 20 frames/s is 25 ms.
    std::printf("%-34s %.1f frames/s, %.3f cores, %.3f ms CPU a frame\n", "idle (no client)", idle_fps, r.idle_cores,
                idle_fps > 0 ? r.idle_cores * 1000 / idle_fps : 0);
    // The flood phase is optional; a connect rate of 0 means it was not asked for, and its row is
    // left out.
    if (r.handshake_flood > 0) {
        const double flood_fps = r.flood.frames_per_second();
        std::printf("%-34s %.1f frames/s against %.1f idle: %.3f of idle; %.3f cores; %llu connects sent at %d a second from %d addresses\n",
                    "idle under half-open connects", flood_fps, idle_fps, idle_fps > 0 ? flood_fps / idle_fps : 0, r.flood_cores,
                    static_cast<unsigned long long>(r.handshakes_sent), r.handshake_flood, r.handshake_flood_addresses);
    }
    std::printf("%-34s %d of %d clients failed; logins %.1f s, set-up %.1f s\n", "set-up", r.clients_failed, r.clients, r.login_seconds,
                r.setup_seconds);
    // The empty label still takes its 34 columns, so the failures line up below the set-up
    // figures.
    for (const std::string& failure : r.failures) std::printf("%-34s %s\n", "", failure.c_str());
    std::printf("%-34s %zu subscribed, %zu ready at the window, %zu at the end\n", "chunks (per client, summed)", r.chunks_subscribed,
                r.chunks_ready_at_window, r.chunks_ready_at_end);
    // The fobble count comes from the server's log lines over the whole run, while the other two
    // are separate fields of the result.
    std::printf("%-34s %lld fobbles asked for, %zu stockpiles made, %zu trees selected\n", "work sent", r.run.fobble_spawns,
                r.stockpiles_made, r.trees_selected);
    // The work arrives all at once before the window: its frames may be the run's longest.
    std::printf("%-34s >= %.1f ms (the longest mean between two heartbeats, set-up and window)\n", "longest frame of the run",
                r.run.longest_heartbeat_mean_ms);

    std::printf("\n-- the window: %.1f s --\n", r.window_seconds);
    // A ratio of 1 means the load cost no frame rate; 15 frames/s against 20 idle prints 0.750.
    std::printf("%-34s %.1f frames/s against %.1f idle: %.3f of idle\n", "frame rate", fps, idle_fps, idle_fps > 0 ? fps / idle_fps : 0);
    std::printf("%-34s %.3f cores, %.2f ms CPU a frame\n", "server CPU", r.server_cores, fps > 0 ? r.server_cores * 1000 / fps : 0);
    std::printf("%-34s >= %.1f ms (the longest mean between two heartbeats)\n", "longest frame", r.window.longest_heartbeat_mean_ms);
    // The frame's own stages first, then every other timed site by its share.
    const auto receive = r.window.stages.find("server_receive_frame");
    // The sample count of this one site stands for the number of frames. If the log had no such
    // site the count is 0, and the loop below leaves before dividing by it.
    const double frames = receive == r.window.stages.end() ? 0 : static_cast<double>(receive->second.samples);
    // The map is ordered by name and cannot be reordered by cost, so its entries are copied out
    // first.
    std::vector<std::pair<std::string, Stage_Time>> stages(r.window.stages.begin(), r.window.stages.end());
    // Largest total first; the stable sort keeps sites with equal totals in the map's name order.
    std::stable_sort(stages.begin(), stages.end(), [](const auto& a, const auto& b) { return a.second.total_ms > b.second.total_ms; });
    std::printf("%-34s (ms a frame over %.0f frames)\n", "stages", frames);
    for (const auto& [name, stage] : stages) {
        if (frames <= 0) break;
        if (stage.samples == 0) continue;
        // The time is spread over the frames, not over the site's own runs: 300 ms in total over
        // 600 frames prints 0.500 ms, even if the site ran only 100 times.
        std::printf("  %-32s %8.3f ms  (%lld runs)\n", name.c_str(), stage.total_ms / frames, stage.samples);
    }

    std::printf("%-34s (cores over the window)\n", "server threads");
    // Per pool name, the summed cores and the number of threads. The map also prints the pools in
    // name order.
    std::map<std::string, std::pair<double, int>> others;
    for (const Thread_Cpu& thread : r.thread_cores) {
        // The first entry is recognised by its address, so the loop must go by reference, and
        // whoever fills thread_cores must keep the main thread in front. That thread and the
        // chunk_group_ threads get a row each.
        if (thread.name.rfind("chunk_group_", 0) == 0 || &thread == &r.thread_cores.front()) {
            std::printf("  %-32s %.3f\n", (&thread == &r.thread_cores.front() ? "main (" + thread.name + ")" : thread.name).c_str(),
                        thread.seconds);
        } else {
            // Pool workers ("chunk_gen_3") are summed by their pool's name.
            std::string name = thread.name;
            const std::size_t underscore = name.rfind('_');
            // Only a tail of digits after the last underscore is cut: "chunk_gen_3" becomes
            // "chunk_gen", while "chunk_gen" and a name ending in an underscore stay whole.
            if (underscore != std::string::npos && underscore + 1 < name.size() &&
                name.find_first_not_of("0123456789", underscore + 1) == std::string::npos)
                name.resize(underscore);
            others[name].first += thread.seconds;
            others[name].second += 1;
        }
    }
    for (const auto& [name, sum] : others) std::printf("  %-32s %.3f (%d threads)\n", name.c_str(), sum.first, sum.second);

    // Scales the counts to a minute: 12 starts in a 30 s window are 12 / 0.5 = 24 a minute.
    const double minutes = r.window_seconds / 60;
    std::printf("%-34s %lld started, %lld completed (%.0f / %.0f a minute)\n", "tasks", r.window.task_starts, r.window.task_completions,
                minutes > 0 ? r.window.task_starts / minutes : 0, minutes > 0 ? r.window.task_completions / minutes : 0);
    std::printf("%-34s %lld completed in the window (whole run: %lld)\n", "stockpile hauls", r.window.haul_completions,
                r.run.haul_completions);
    std::printf("%-34s %lld walks, %lld hunts (whole run: %lld, %lld)\n", "failed paths", r.window.walk_failures, r.window.hunt_failures,
                r.run.walk_failures, r.run.hunt_failures);
    std::printf("%-34s %d in the window, %d before the stop; the server logged %lld disconnections\n", "clients dropped",
                r.dropped_in_window, r.dropped_before_stop, r.run.player_disconnections);
    // Times count from the window's start, so the sign is always printed: a drop at -3.0 s
    // happened during set-up.
    for (const Load_Result::Drop& drop : r.drops) {
        std::printf("  %-32s the client saw it at %+.1f s, the server logged it at ", drop.name.c_str(), drop.client_seconds);
        // NaN marks a time that does not exist. Zero could not, as it is a valid moment, the start
        // of the window.
        if (std::isnan(drop.server_seconds)) std::printf("no time");
        else std::printf("%+.1f s", drop.server_seconds);
        if (std::isnan(drop.last_reply_seconds)) std::printf("; no reply came");
        else std::printf("; its last reply came at %+.1f s", drop.last_reply_seconds);
        std::printf("; disconnect data %u\n", drop.data);
    }
    std::printf("%-34s %.0f B/s a client (max %.0f); all packets %.0f B/s a client\n", "replication", r.replication_bytes_per_client_second,
                r.replication_bytes_per_client_second_max, r.bytes_per_client_second);
    // The label names the exclusion only when there is a slow reader; otherwise the figures cover
    // all clients and the second row is left out.
    print_replies(r.slow_reader_ms > 0 ? "replies (all but the slow reader)" : "replies", r.replies);
    if (r.slow_reader_ms > 0) {
        const std::string label = "replies (slow reader, " + std::to_string(r.slow_reader_ms) + " ms)";
        print_replies(label.c_str(), r.slow_replies);
    }
    // The connection flag is tested first because late_login_seconds is also negative by default
    // when no connection was made; the other order would report a missing slot as a missing reply.
    if (!r.late_login_connected) std::printf("%-34s not measured: no free connection slot\n", "a newcomer's login after it");
    else if (r.late_login_seconds < 0) std::printf("%-34s no reply\n", "a newcomer's login after it");
    else
        std::printf("%-34s answered in %.3f s (%zu packets)\n", "a newcomer's login after it", r.late_login_seconds,
                    r.late_login_packets);
    std::printf("%-34s %.1f MB now, %.1f MB at most\n", "server RSS", static_cast<double>(r.memory.rss_kb) / 1024,
                static_cast<double>(r.memory.peak_rss_kb) / 1024);
    std::printf("%-34s %.3f cores in all; per client thread:", "harness CPU", r.harness_cores);
    for (const double cores : r.client_thread_cores) std::printf(" %.3f", cores);
    std::printf("\n");

    std::printf("\n-- the stop request (SIGINT) --\n");
    // A killed server gets only the time waited; the exit code and signal are printed for one that
    // was not killed.
    if (r.stop_killed) {
        std::printf("%-34s did not end within %.1f s: killed\n", "server exit", r.stop_seconds);
    } else {
        std::printf("%-34s after %.3f s, exit code %d, signal %d\n", "server exit", r.stop_seconds, r.stop_exit_code, r.stop_signal);
    }
}
