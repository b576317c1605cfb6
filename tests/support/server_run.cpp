/*
 * Drives one server process against a test's own game root, database and port, and reads back the
 * log files it writes. `start` or `start_run` gives up the held port and launches the process,
 * `wait_for_ready` watches its console for the ready text, and `stop` ends it and takes the port
 * again. `process` stays set after a stop, which is how `start_run` knows to respawn instead of
 * starting afresh. While waiting on log files, the methods go on reading the console of a process
 * they hold.
 */
#include "tests/support/server_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

// `wait_for_ready` looks for this text as it stands, so it must match the server's line character
// for character.
const char* const SERVER_READY_TEXT = "Database async persistence ready: one main-thread nonblocking pipeline connection.";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // "a\n\nb\n" gives "a", "" and "b": an empty line counts, but the last line end adds none. An
    // empty text gives no lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    // The search resumes after the match, so "aa" is counted twice in "aaaa", at 0 and 2. `part`
    // must hold at least one character for it to advance.
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

std::string read_text_file(const fs::path& path) {
    // A file that can't be opened reads as an empty string, not as an error.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> log_files_of(const Temporary_Game_Root& root) {
    fs::path logs = root.root() / "logs";
    std::vector<fs::path> files;
    // Iterating over a missing folder would throw, and there may be no logs folder before the
    // first run. The files come in no particular order.
    if (fs::exists(logs)) {
        for (const auto& entry : fs::directory_iterator(logs)) files.push_back(entry.path());
    }
    return files;
}

std::vector<std::string> log_lines_of(const Temporary_Game_Root& root) {
    std::vector<fs::path> files = log_files_of(root);
    if (files.size() != 1) {
        ADD_FAILURE() << files.size() << " log files in " << root.root() / "logs";
        return {};
    }
    return lines_of(read_text_file(files[0]));
}

bool Server_Run::log_shows(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The files are read anew in each round, and once before the deadline is checked, so a
        // zero timeout still looks once.
        for (const fs::path& file : log_files())
            if (read_text_file(file).find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The console is read meanwhile, so the server's later lines still reach it.
        if (process)
            process->pump(std::chrono::milliseconds(100));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

Server_Run_Options Server_Run::options(const std::string& server_port) const {
    Server_Run_Options options{.environment = {{"FOBBLES_DATABASE_URL", database.url()}, {"FOBBLES_SERVER_PORT", server_port}}};
    // Assigned last, so an extra variable of the same name replaces the database URL or the port
    // set above.
    for (const auto& [name, value] : extra_environment) options.environment[name] = value;
    return options;
}

void Server_Run::start() {
    // A failed assertion returns from here with `process` still null, which `wait_for_ready`
    // answers with false.
    ASSERT_TRUE(database.ok()) << database.error();
    // The port must be free before the server tries to bind it; its number is still needed for the
    // environment below.
    port.release();
    process = std::make_unique<Server_Process>(root, options(port.port_text()));
}

bool Server_Run::wait_for_ready(std::chrono::milliseconds timeout) {
    return process && process->wait_for_output(SERVER_READY_TEXT, timeout);
}

std::size_t Server_Run::heartbeats_logged() const {
    std::size_t count = 0;
    // Adds up all log files of the root, earlier runs included. If a first run logged 5
    // heartbeats, waiting for 2 more from the next one takes a count of 7.
    for (const fs::path& file : log_files()) count += count_of(read_text_file(file), "heartbeat frame=");
    return count;
}

bool Server_Run::wait_for_heartbeats(std::size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (heartbeats_logged() < count) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Collects output for a while, so the console pipe never fills: the text waited for never appears.
        process->wait_for_output("\x01", std::chrono::milliseconds(100));
    }
    return true;
}

Server_Run_Result Server_Run::stop(int signal_number, std::chrono::milliseconds timeout) {
    process->send_signal(signal_number);
    Server_Run_Result result = process->wait(timeout);
    // Between two servers of a test the port is free, and a client of any other test binding an ephemeral
    // port may take it; held again, it waits for the next server.
    port.hold_again();
    return result;
}

void Server_Run::respawn() {
    port.release();
    // The new process is started before the old object is destroyed. After a `stop` that object
    // has been reaped, so its destructor only closes what pipes it still holds.
    process = std::make_unique<Server_Process>(root, options(port.port_text()));
}

void Server_Run::start_run() {
    // Taken before the process starts: a server quick to open its log file must not count it as older.
    logs_before = log_files();
    if (!process) {
        // A fatal failure inside `start` only leaves `start`; this wrapper makes it leave
        // `start_run` as well.
        ASSERT_NO_FATAL_FAILURE(start());
    } else {
        respawn();
    }
    ASSERT_TRUE(wait_for_ready()) << process->out() << process->err();
}

std::vector<fs::path> Server_Run::run_log_files() const {
    std::vector<fs::path> written;
    for (const fs::path& file : log_files()) {
        // Files are told apart by path alone, so a run that wrote on into an older file would not
        // count as having a log of its own.
        if (std::find(logs_before.begin(), logs_before.end(), file) == logs_before.end()) written.push_back(file);
    }
    return written;
}

std::vector<std::string> Server_Run::stop_run() {
    Server_Run_Result result = stop();
    // These checks don't return, so the log lines still reach the caller when the exit was not
    // clean.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.exit_code) << result.err;
    const std::vector<fs::path> written = run_log_files();
    EXPECT_EQ(1u, written.size()) << "log files written by the run";
    return written.empty() ? std::vector<std::string>{} : lines_of(read_text_file(written.front()));
}

// Leaves `process` untouched, so `stop` and `wait_for_ready` don't apply to this server. The
// caller gets the result of `fork`, which is -1 when it failed.
pid_t Server_Run::spawn_with_console(int console_fd) {
    port.release();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("FOBBLES_")) environment.emplace_back(*entry);
    }
    for (const auto& [name, value] : options(port.port_text()).environment) environment.push_back(name + "=" + value);
    // Built before the fork, so the child has only system calls left to make on data that is
    // ready.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = root.server().string();
    std::string working_directory = root.elsewhere().string();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(console_fd, STDOUT_FILENO);
        dup2(console_fd, STDERR_FILENO);
        // The test's own ends of the console pipe must not stay open in the server, or a reader the test
        // closes would never be seen as gone.
        close_range(3, ~0u, 0);
        // 126 tells a failed `chdir` from a failed `execve`, which gives 127.
        if (chdir(working_directory.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }
    return pid;
}
