/*
 * Sets up a throwaway game folder, runs the server binary from it as a child process and gathers
 * its output through two pipes. The pipes are read only inside `pump`, which `wait_for_output` and
 * `wait` call in a loop, so output piles up in the kernel between those calls. `reap` alone
 * records how the child ended and sets `ended_`, which the other methods check before they signal
 * the process. A descriptor of -1 means that pipe is closed.
 */
#include "tests/support/server_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

Temporary_Game_Root::Temporary_Game_Root(const fs::path& server_binary) {
    std::string pattern = (fs::temp_directory_path() / "fobbles-test-XXXXXX").string();
    // `mkdtemp` writes the chosen name over the X's in place, so `pattern` holds the real path
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    base_ = pattern;
    root_ = base_ / "game";
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "data");
    for (const char* shipped : {"economy.json", "recipes.json"})
        fs::copy_file(fs::path(FOBBLES_SOURCE_DIR) / "data" / shipped, root_ / "data" / shipped);
    fs::create_directories(elsewhere());
    fs::copy_file(server_binary, server());
    // Adds read, write and execute for the owner to whatever bits the copy has.
    fs::permissions(server(), fs::perms::owner_all, fs::perm_options::add);
}

void Temporary_Game_Root::install_shipped_data() const {
    // The constructor already put two of these files there, and without `overwrite_existing` the
    // copy would throw on them.
    fs::copy(fs::path(FOBBLES_SOURCE_DIR) / "data", root_ / "data",
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

Temporary_Game_Root::~Temporary_Game_Root() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

namespace {

// Takes the descriptor by reference so that -1 marks it closed, which makes a second call
// harmless.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Server_Process::Server_Process(const Temporary_Game_Root& root, const Server_Run_Options& options) {
    // Everything the child needs is built before fork: after it, only exec-safe calls are made.
    std::string program = root.server().string();
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "FOBBLES_", 8) != 0) environment.emplace_back(*entry);
    }
    for (const auto& [name, value] : options.environment) environment.push_back(name + "=" + value);
    std::vector<char*> argv;
    // The pointers lead into the strings of `arguments`, so that vector must not change from here
    // until the exec.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string working_directory = (options.working_directory.empty() ? root.elsewhere() : options.working_directory).string();

    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec drops these four descriptors in the child, and the copies `dup2` makes on 1
    // and 2 stay open because they don't inherit the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // A child that fails before the server runs exits with 127, which the test sees as
        // `exit_code`.
        if (::dup2(out_pipe[1], STDOUT_FILENO) < 0 || ::dup2(err_pipe[1], STDERR_FILENO) < 0) ::_exit(127);
        if (::chdir(working_directory.c_str()) != 0) ::_exit(127);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Only the read ends stay with the parent. If it kept its write ends too, `read` would never
    // report the end of the output.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

Server_Process::~Server_Process() {
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
}

void Server_Process::send_signal(int signal_number) {
    // Once reaped, the pid may belong to another process, so nothing is sent to it.
    if (!ended_) ::kill(pid_, signal_number);
}

void Server_Process::pump(std::chrono::milliseconds timeout) {
    // `poll` skips a negative descriptor and leaves its `revents` at 0, so a closed pipe needs no
    // special case.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return;
    int* descriptors[2] = {&out_fd_, &err_fd_};
    std::string* texts[2] = {&result_.out, &result_.err};
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[65536];
        // One read per pipe and call, at most 64 KiB, so callers loop to get more. A hang-up also
        // sets `revents`: the reads then return what is left, and after that 0, which closes the
        // pipe.
        ssize_t count = ::read(fds[i].fd, buffer, sizeof(buffer));
        if (count > 0) texts[i]->append(buffer, static_cast<std::size_t>(count));
        else if (count == 0 || errno != EINTR) close_fd(*descriptors[i]);
    }
}

bool Server_Process::reap(bool block) {
    if (ended_) return true;
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (waited < 0 && errno == EINTR);
    // With `WNOHANG`, `waitpid` gives 0 while the child still runs, which ends here as false.
    if (waited != pid_) return false;
    ended_ = true;
    // A server that exits with 3 gives `exit_code` 3 and `signal` 0; one ended by SIGKILL keeps
    // `exit_code` -1 and gets `signal` 9.
    if (WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    return true;
}

bool Server_Process::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Searches all output since the start, so text that came before this call or was split
        // over two reads is found too.
        if (result_.out.find(text) != std::string::npos || result_.err.find(text) != std::string::npos) return true;
        // Both pipes at their end stand for the end of the process here; the child is not reaped.
        if (out_fd_ < 0 && err_fd_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pump(std::min(left, std::chrono::milliseconds(50)));
    }
}

Server_Run_Result Server_Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            result_.timed_out = true;
            ::kill(pid_, SIGKILL);
            reap(true);
            break;
        }
        // A child can close its outputs and run on. Nothing is left to read then, so the loop
        // sleeps 10 ms between checks.
        if (out_fd_ < 0 && err_fd_ < 0) ::usleep(10000);
        else pump(std::chrono::milliseconds(20));
    }
    // The child has ended, so the pipes reach their end as soon as they are drained; the bound only
    // matters if something the child started still holds them open.
    auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < drain_deadline) {
        pump(std::chrono::milliseconds(100));
    }
    return result_;
}

Server_Run_Result run_server(const Temporary_Game_Root& root, const Server_Run_Options& options, std::chrono::milliseconds timeout) {
    Server_Process process(root, options);
    return process.wait(timeout);
}
