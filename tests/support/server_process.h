#pragma once

// Running the built server from a temporary game root, for end-to-end tests.
//
//   Temporary_Game_Root root(FOBBLES_SERVER_BINARY);          // <tmp>/game/bin/server, removed at the end
//   Server_Run_Result run = run_server(root, {.arguments = {"--help"}});
//   EXPECT_EQ(0, run.exit_code);  EXPECT_EQ("...", run.out);
//
// For a server that keeps running, start a `Server_Process`, read what it printed so far with
// `wait_for_output`, stop it with `send_signal` and collect the result with `wait`.
//
// The child's environment is the test process's own without any variable whose name begins with
// "FOBBLES_" (so a developer's settings never leak in), plus `Server_Run_Options::environment`. Its
// working directory is the root's `elsewhere()` folder unless another is given, so a server that used
// the working directory in place of its own location would write outside the game root.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class Temporary_Game_Root {
public:
    // Makes a fresh folder <tmp>/fobbles-test-XXXXXX holding "game/bin/server" (a copy of
    // `server_binary`), a "game/data/" with the data files the project ships ("economy.json",
    // "recipes.json") as an installed game has, and an empty "elsewhere/". A test of a missing data file
    // removes it.
    explicit Temporary_Game_Root(const std::filesystem::path& server_binary);
    // Removes the whole folder.
    ~Temporary_Game_Root();
    Temporary_Game_Root(const Temporary_Game_Root&) = delete;
    Temporary_Game_Root& operator=(const Temporary_Game_Root&) = delete;

    // The game root: the parent of the copied binary's folder.
    const std::filesystem::path& root() const { return root_; }
    // <root>/bin/server
    std::filesystem::path server() const { return root_ / "bin" / "server"; }
    // An empty folder outside the game root, the server's default working directory.
    std::filesystem::path elsewhere() const { return base_ / "elsewhere"; }

    // Puts every data file the project ships into "game/data/" (the default objects' folder too), as an
    // install from the project's tree has them.
    void install_shipped_data() const;

private:
    std::filesystem::path base_;
    std::filesystem::path root_;
};

struct Server_Run_Options {
    // The member initializers let callers name only some members ({.arguments = {"--help"}}).
    std::vector<std::string> arguments = {};              // after the program's path
    std::map<std::string, std::string> environment = {};  // set in the child; an empty value is set as empty
    std::filesystem::path working_directory = {};         // empty: the root's elsewhere() folder
};

struct Server_Run_Result {
    int exit_code = -1;      // the code the process ended with; -1 when a signal ended it
    int signal = 0;          // the signal that ended it, 0 when it exited
    bool timed_out = false;  // true when it had to be killed because the wait ran out
    std::string out;         // everything written to standard output
    std::string err;         // everything written to standard error
};

// A running server whose standard output and standard error are collected.
class Server_Process {
public:
    Server_Process(const Temporary_Game_Root& root, const Server_Run_Options& options);
    // Kills the process (SIGKILL) when it still runs, and reaps it.
    ~Server_Process();
    Server_Process(const Server_Process&) = delete;
    Server_Process& operator=(const Server_Process&) = delete;

    pid_t pid() const { return pid_; }
    void send_signal(int signal_number);

    // Collects output until `text` appears in standard output or standard error, the process ends, or
    // `timeout` passes. True when the text appeared.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);

    // Waits for the process to end; when `timeout` passes first it is killed and `timed_out` is set.
    // The result holds all output from the start.
    Server_Run_Result wait(std::chrono::milliseconds timeout);

    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }

    // Reads whatever the pipes hold, waiting at most `timeout` for something to arrive. A test that
    // waits on something else calls it so the console pipe never fills.
    void pump(std::chrono::milliseconds timeout);

private:
    bool reap(bool block);

    pid_t pid_ = -1;
    bool ended_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    Server_Run_Result result_;
};

// Starts the server and waits for it to end.
Server_Run_Result run_server(const Temporary_Game_Root& root, const Server_Run_Options& options,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));
