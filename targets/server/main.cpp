#include "definitions/logger.h"
#include "engine/data_files.h"
#include "engine/log_file.h"
#include "engine/paths.h"
#include "engine/platform/clock.h"
#include "engine/platform/console_control.h"
#include "game/server_config/server_config.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"

int main(int argc, char** argv) {
    // Before anything else, and above all before any thread starts: every thread inherits the blocked
    // console signals, so only the console control thread ever takes them. One that arrives before that
    // thread exists waits for it instead of ending the process half-started.
    console_control_block_signals();
    // A closed console pipe must not end the server half-way through a frame or its shutdown.
    console_control_ignore_broken_pipe();

    install_project_logger();
    // An exception nobody catches ends the process with its line in the log and the log drained.
    install_terminate_logging();
    // Without /proc (a container, a chroot) the path the server was started by locates the root.
    init_game_filesystem(argc > 0 && argv[0] ? argv[0] : "");

    Server_Config_Result config_result = load_server_config(argc, argv);
    // Help wins over everything else: nothing is opened and nothing is started.
    if (config_result.show_help) {
        print_server_usage();
        return SERVER_EXIT_STOPPED;
    }
    if (!config_result.ok) {
        log(LOG_ERROR, "Server configuration error: %", config_result.error);
        print_server_usage();
        log_drain_and_exit(SERVER_EXIT_CONFIGURATION);
    }

    // The operator's log settings hold from here on, for the console lines below as well.
    const Server_Config& config = config_result.config;
    log_file_level.store(config.log_level);
    log_console_level.store(config.console_log_level);
    log_file_set_limits({config.log_max_bytes, config.log_max_files});

    // The data files are the operator's: without their folder the server would run on compiled defaults
    // and write fresh files nowhere, which is most likely a server started from the wrong place.
    const std::string data_problem = data_folder_problem();
    if (!data_problem.empty()) {
        log(LOG_ERROR, "Data folder % is not usable: %. It must exist under the game root, the folder above the one that holds the server.",
            game_path("data"), data_problem);
        log_drain_and_exit(SERVER_EXIT_CONFIGURATION);
    }

    // The log file is not open yet, so this reaches the console only. The listening line follows once the
    // client host holds its port.
    log("Hello, server");

    // Without a log file the server runs on, logging to the console only.
    log_file_open("server");
    install_server_signal_handlers();

    // A failed start-up step clears the running flag and marks the start-up failed: no frame runs, the
    // normal shutdown follows and the exit code says so. A stop request ends the start-up the same way,
    // without the mark.
    init(config_result.config);

    f64 frame_clock = clock_seconds();
    // The flag is tested between frames only, so a stop request lets the current frame finish.
    while (server_running.load()) server_run_frame(frame_clock);

    server_log_shutdown_reason();
    shutdown_server();
    server_shutdown_complete.store(true);
    // Lines still queued reach the log file but are not echoed to the console, except after a failure (a
    // failed start-up, writes dropped at shutdown): its reason, perhaps still queued, must reach the
    // operator's console too.
    const int exit_code = server_exit_code();
    log_file_close(exit_code != SERVER_EXIT_STOPPED);
    return exit_code;
}
