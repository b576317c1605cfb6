#include "definitions/logger.h"
#include "engine/paths.h"
#include "game/server_config/server_config.h"

int main() {
    install_project_logger();
    init_game_filesystem();

    Server_Config_Result config_result = load_server_config();
    // Help wins over everything else: nothing is opened and nothing is started.
    if (config_result.show_help) {
        print_server_usage();
        return 0;
    }
    if (!config_result.ok) {
        log(LOG_ERROR, "Server configuration error: %", config_result.error);
        print_server_usage();
        log_drain_and_exit(2);
    }

    // The log file is not open yet, so these reach the console only.
    log("Hello, server");
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Listening for clients on UDP port %.", config_result.config.port);
    return 0;
}
