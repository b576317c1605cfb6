/*
 * Turns environment variables and command-line arguments into one checked server configuration, or
 * into an error text or a request for help. load_server_config collects both sources as plain
 * strings and parse_server_config does the rest, so parsing itself never touches the process
 * environment. Environment values are applied first and arguments after them, and the rules that
 * span several settings are checked last, on the merged result. Each small parser receives the
 * name of the variable or option it reads, so that its error points to the source of the bad text.
 */
#include "game/server_config/server_config.h"

#include "definitions/logger.h"

#include <cstdlib>

namespace {

// Only space and tab count; a line break in a port text makes it invalid.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The options that take the next argument as their value, whatever it holds.
constexpr std::string_view OPTIONS_WITH_VALUE[] = {"--port",      "--database-url",      "--node-id",       "--node-advertise", "--node-seed",
                                                   "--log-level", "--console-log-level", "--log-max-bytes", "--log-max-files",
                                                   "--player-creature-limit", "--journal-max-bytes",
                                                   "--player-stockpile-limit", "--player-task-limit",
                                                   "--contract-proposal-limit", "--address-chunk-creation-limit",
                                                   "--address-connection-limit", "--world-creature-limit", "--world-animal-limit",
                                                   "--world-task-limit", "--world-stockpile-limit", "--address-stockpile-limit",
                                                   "--world-contract-limit", "--address-budget-share"};

// "--help" and "--debug-requests" are left out of the list because they stand alone. The strict
// parser and the search for "--help" both use this test, so they agree on which arguments are
// values.
bool takes_value(std::string_view option) {
    for (std::string_view known : OPTIONS_WITH_VALUE)
        if (option == known) return true;
    return false;
}

// Whether "--help" stands among the arguments as an option of its own, not as the value of another.
bool asks_for_help(std::span<const std::string> arguments) {
    // Argument 0 is the program's name and is skipped.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--help") return true;
        // Steps over the value: in "--node-id --help" the second word is the node id, so no help
        // is asked for.
        if (takes_value(arguments[i])) ++i;
    }
    return false;
}

// The world's budgets and an address's share of them: whole numbers in a range, each one variable and one
// option.
struct Bound_Setting {
    // Also the name used in the error when the environment's text is refused.
    const char* variable;
    std::string_view option;
    // Member pointers let one loop serve all rows: this one picks the raw text in the environment,
    // the next one the place of the checked number in the configuration.
    std::string Server_Config_Environment::*text;
    s64 Server_Config::*value;
    // Inclusive. The lowest accepted value is 1 for every row and is passed where the rows are
    // read.
    s64 highest;
};
// A row here is enough for the variable to be read and applied, but its option must also stand in
// OPTIONS_WITH_VALUE, or the argument loop refuses it as unknown before it looks here.
constexpr Bound_Setting WORLD_BUDGET_SETTINGS[] = {
    {"FOBBLES_WORLD_CREATURE_LIMIT", "--world-creature-limit", &Server_Config_Environment::world_creature_limit,
     &Server_Config::world_creature_limit, MAX_WORLD_LIMIT},
    {"FOBBLES_WORLD_ANIMAL_LIMIT", "--world-animal-limit", &Server_Config_Environment::world_animal_limit,
     &Server_Config::world_animal_limit, MAX_WORLD_LIMIT},
    {"FOBBLES_WORLD_TASK_LIMIT", "--world-task-limit", &Server_Config_Environment::world_task_limit, &Server_Config::world_task_limit,
     MAX_WORLD_LIMIT},
    {"FOBBLES_WORLD_STOCKPILE_LIMIT", "--world-stockpile-limit", &Server_Config_Environment::world_stockpile_limit,
     &Server_Config::world_stockpile_limit, MAX_WORLD_LIMIT},
    {"FOBBLES_ADDRESS_STOCKPILE_LIMIT", "--address-stockpile-limit", &Server_Config_Environment::address_stockpile_limit,
     &Server_Config::address_stockpile_limit, MAX_WORLD_LIMIT},
    {"FOBBLES_WORLD_CONTRACT_LIMIT", "--world-contract-limit", &Server_Config_Environment::world_contract_limit,
     &Server_Config::world_contract_limit, MAX_WORLD_LIMIT},
    {"FOBBLES_ADDRESS_BUDGET_SHARE", "--address-budget-share", &Server_Config_Environment::address_budget_share,
     &Server_Config::address_budget_percent, 100},
};

// Null means the option is not a budget setting; the argument loop then moves on to its last
// branch.
const Bound_Setting* bound_setting_of_option(std::string_view option) {
    for (const Bound_Setting& setting : WORLD_BUDGET_SETTINGS)
        if (setting.option == option) return &setting;
    return nullptr;
}

// Takes the result by value so that callers can move theirs in. Settings parsed before the failure
// stay in its config, so the config means nothing while `ok` is false.
Server_Config_Result failed(Server_Config_Result result, std::string error) {
    result.ok = false;
    result.error = std::move(error);
    return result;
}

}  // namespace

// Accepts leading blanks, one optional sign, blanks again and then digits up to the very end. " +
// 3791" gives 3791, while "3791 " and "37a1" are refused.
Server_Port_Result parse_server_port(std::string_view text, std::string_view name) {
    // Built first so that every way of failing returns the same message.
    Server_Port_Result refused{false, 0, sprint("% must be an integer from 1 through 65535.", name)};
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        // A minus is read as part of the number only to be refused by the range test below, which
        // turns down "-0" as well.
        negative = text[i] == '-';
        ++i;
        while (i < text.size() && is_blank(text[i])) ++i;
    }
    std::size_t digits_start = i;
    // The value saturates above the range so that any number of digits is read without overflow.
    u32 value = 0;
    while (i < text.size() && is_digit(text[i])) {
        // The guard lets the value pass the range at most once: the largest possible result is
        // 65535 * 10 + 9 = 655359, which fits a u32. "99999999" stops growing at 99999, and its
        // remaining digits are only stepped over.
        if (value <= 65535) value = value * 10 + u32(text[i] - '0');
        ++i;
    }
    // The first test catches a text without digits, such as "" or "+"; the second catches anything
    // left after the digits.
    if (i == digits_start || i != text.size()) return refused;
    if (negative || value < 1 || value > 65535) return refused;
    // The narrowing to u16 loses nothing, because the range was checked just above.
    return {true, u16(value), {}};
}

// Stricter than the port parser: digits only, with no blanks and no sign. Leading zeros are
// harmless, so "007" gives 7.
Creature_Limit_Result parse_player_creature_limit(std::string_view text, std::string_view name) {
    Creature_Limit_Result refused{false, 0, sprint("% must be an integer from 1 through %.", name, MAX_PLAYER_CREATURE_LIMIT)};
    if (text.empty()) return refused;
    // Saturates above the range, so that any number of digits is read without overflow.
    s64 value = 0;
    for (char c : text) {
        if (!is_digit(c)) return refused;
        if (value <= MAX_PLAYER_CREATURE_LIMIT) value = value * 10 + (c - '0');
    }
    // A saturated value is above the maximum and is refused here, as is zero.
    if (value < 1 || value > MAX_PLAYER_CREATURE_LIMIT) return refused;
    return {true, value, {}};
}

// Works like the creature limit, but the caller supplies the upper bound, which the error text
// also shows.
Player_Limit_Result parse_player_limit(std::string_view text, std::string_view name, s64 highest) {
    Player_Limit_Result refused{false, 0, sprint("% must be an integer from 1 through %.", name, highest)};
    if (text.empty()) return refused;
    // Saturates above the range, so that any number of digits is read without overflow.
    s64 value = 0;
    for (char c : text) {
        if (!is_digit(c)) return refused;
        // With a highest of 100, "250" grows 2, 25, 250 and is refused, and "2500" also stops at
        // 250. `highest` * 10 + 9 has to fit an s64 for this to hold.
        if (value <= highest) value = value * 10 + (c - '0');
    }
    if (value < 1 || value > highest) return refused;
    return {true, value, {}};
}

// Splits at the last colon so that a bracketed IPv6 host keeps its own colons: "[::1]:3791" gives
// the host "[::1]" and port 3791.
Cluster_Endpoint_Result parse_cluster_endpoint(std::string_view text, std::string_view name) {
    std::size_t colon = text.rfind(':');
    // Refuses a text with no colon, with nothing before it or with nothing after it. The npos test
    // must come first, since the other two only make sense for a real position.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        return {false, {}, sprint("% must be host:port.", name)};
    }
    // The port part follows the port parser's rules and brings its message, so "node-a:0" is
    // reported as a bad port and not as a bad host:port.
    Server_Port_Result port = parse_server_port(text.substr(colon + 1), name);
    if (!port.ok) return {false, {}, std::move(port.error)};
    return {true, {std::string(text.substr(0, colon)), port.port}, {}};
}

// Appends to `seeds` without clearing it. When a piece is refused, the endpoints before it have
// already been added, so the list is only usable after success.
Cluster_Seed_List_Result parse_cluster_seed_list(std::string_view text, std::string_view name, std::vector<Cluster_Endpoint>& seeds) {
    std::size_t start = 0;
    // Every round moves `start` past a comma or past the end. For "a:1,b:2", 7 characters long, it
    // goes 0, 4, 8 and the loop stops.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view piece = text.substr(start, comma - start);
        // Empty pieces are skipped, so doubled or trailing commas do no harm: "a:1,,b:2," gives
        // two seeds.
        if (!piece.empty()) {
            Cluster_Endpoint_Result endpoint = parse_cluster_endpoint(piece, name);
            if (!endpoint.ok) return {false, std::move(endpoint.error)};
            seeds.push_back(std::move(endpoint.endpoint));
        }
        start = comma + 1;
    }
    return {true, {}};
}

// The match is exact and case-sensitive, so "TRUE" is refused. The first flag of the result says
// whether the text was understood, the second whether the switch is on.
Debug_Requests_Switch_Result parse_debug_requests_switch(std::string_view text) {
    if (text == "1" || text == "true" || text == "on") return {true, true, {}};
    if (text == "0" || text == "false" || text == "off") return {true, false, {}};
    // The variable's name is fixed here because the command-line switch takes no value and never
    // comes this way.
    return {false, false, "FOBBLES_DEBUG_REQUESTS must be 1, true, on, 0, false or off."};
}

// On failure only `ok` and `error` are meaningful; callers must not read `level`.
Log_Level_Setting_Result parse_log_level_setting(std::string_view text, std::string_view name) {
    Log_Level_Setting_Result result;
    result.ok = parse_log_output_level(text, result.level);
    if (!result.ok) result.error = sprint("% must be error, warning, info, verbose or debug.", name);
    return result;
}

// `what` completes the message, as in "--log-max-files must be a number of files from 1 through
// ...". Digits only, as with the player limits, but the lower bound is the caller's too.
Log_Bound_Result parse_log_bound(std::string_view text, std::string_view name, s64 lowest, s64 highest, std::string_view what) {
    Log_Bound_Result refused{false, 0, sprint("% must be % from % through %.", name, what, lowest, highest)};
    if (text.empty()) return refused;
    // The value saturates above the range so that any number of digits is read without overflow.
    s64 value = 0;
    for (char c : text) {
        if (!is_digit(c)) return refused;
        // Growth stops once the value exceeds `highest`, so `highest` * 10 + 9 must fit an s64; a
        // new bound has to stay below about 9.2e17.
        if (value <= highest) value = value * 10 + (c - '0');
    }
    if (value < lowest || value > highest) return refused;
    return {true, value, {}};
}

// From 1 through 64 characters, all ASCII letters, digits, '_', '-' or '.'. Their order is free,
// so an id may begin with a punctuation mark.
bool is_valid_node_id(std::string_view node_id) {
    if (node_id.empty() || node_id.size() > 64) return false;
    for (char c : node_id) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !is_digit(c) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

namespace {

// Stops at the first problem and reports only that one. A bad environment value fails here even
// when an option would have replaced it, because the environment is read in full before the
// arguments.
Server_Config_Result parse_strictly(std::span<const std::string> arguments, const Server_Config_Environment& environment) {
    Server_Config_Result result;
    Server_Config& config = result.config;

    // These two are copied unchecked, since an option may still replace them; the checks at the
    // end see the final values.
    config.database_url = environment.database_url;
    config.node_id = environment.node_id;
    // For every variable, empty text means not set, and the configuration keeps the default it was
    // created with.
    if (!environment.server_port.empty()) {
        Server_Port_Result port = parse_server_port(environment.server_port, "FOBBLES_SERVER_PORT");
        if (!port.ok) return failed(std::move(result), std::move(port.error));
        config.port = port.port;
    }
    if (!environment.node_advertise.empty()) {
        Cluster_Endpoint_Result endpoint = parse_cluster_endpoint(environment.node_advertise, "FOBBLES_NODE_ADVERTISE");
        if (!endpoint.ok) return failed(std::move(result), std::move(endpoint.error));
        config.node_advertise = std::move(endpoint.endpoint);
    }
    if (!environment.node_seeds.empty()) {
        // Writes straight into the configuration's list, to which each "--node-seed" later adds.
        Cluster_Seed_List_Result seeds = parse_cluster_seed_list(environment.node_seeds, "FOBBLES_NODE_SEEDS", config.node_seeds);
        if (!seeds.ok) return failed(std::move(result), std::move(seeds.error));
    }
    if (!environment.debug_requests.empty()) {
        Debug_Requests_Switch_Result debug = parse_debug_requests_switch(environment.debug_requests);
        if (!debug.ok) return failed(std::move(result), std::move(debug.error));
        // The variable can turn the switch on or off, while the option below can only turn it on.
        config.debug_requests = debug.on;
    }
    if (!environment.log_level.empty()) {
        Log_Level_Setting_Result level = parse_log_level_setting(environment.log_level, "FOBBLES_LOG_LEVEL");
        if (!level.ok) return failed(std::move(result), std::move(level.error));
        config.log_level = level.level;
    }
    if (!environment.console_log_level.empty()) {
        Log_Level_Setting_Result level = parse_log_level_setting(environment.console_log_level, "FOBBLES_CONSOLE_LOG_LEVEL");
        if (!level.ok) return failed(std::move(result), std::move(level.error));
        config.console_log_level = level.level;
    }
    if (!environment.log_max_bytes.empty()) {
        Log_Bound_Result bound = parse_log_bound(environment.log_max_bytes, "FOBBLES_LOG_MAX_BYTES", LOG_MAX_BYTES_LOWEST,
                                                 LOG_MAX_BYTES_HIGHEST, "a number of bytes");
        if (!bound.ok) return failed(std::move(result), std::move(bound.error));
        config.log_max_bytes = bound.value;
    }
    if (!environment.log_max_files.empty()) {
        Log_Bound_Result bound =
            parse_log_bound(environment.log_max_files, "FOBBLES_LOG_MAX_FILES", 1, LOG_MAX_FILES_HIGHEST, "a number of files");
        if (!bound.ok) return failed(std::move(result), std::move(bound.error));
        config.log_max_files = bound.value;
    }
    if (!environment.player_creature_limit.empty()) {
        Creature_Limit_Result limit = parse_player_creature_limit(environment.player_creature_limit, "FOBBLES_PLAYER_CREATURE_LIMIT");
        if (!limit.ok) return failed(std::move(result), std::move(limit.error));
        config.player_creature_limit = limit.limit;
    }
    if (!environment.journal_max_bytes.empty()) {
        Log_Bound_Result bound = parse_log_bound(environment.journal_max_bytes, "FOBBLES_JOURNAL_MAX_BYTES",
                                                 JOURNAL_MAX_BYTES_LOWEST, JOURNAL_MAX_BYTES_HIGHEST, "a number of bytes");
        if (!bound.ok) return failed(std::move(result), std::move(bound.error));
        config.journal_max_bytes = bound.value;
    }

    if (!environment.player_stockpile_limit.empty()) {
        Player_Limit_Result limit = parse_player_limit(environment.player_stockpile_limit, "FOBBLES_PLAYER_STOCKPILE_LIMIT",
                                                         MAX_PLAYER_STOCKPILE_LIMIT);
        if (!limit.ok) return failed(std::move(result), std::move(limit.error));
        config.player_stockpile_limit = limit.limit;
    }
    if (!environment.player_task_limit.empty()) {
        Player_Limit_Result limit =
            parse_player_limit(environment.player_task_limit, "FOBBLES_PLAYER_TASK_LIMIT", MAX_PLAYER_TASK_LIMIT);
        if (!limit.ok) return failed(std::move(result), std::move(limit.error));
        config.player_task_limit = limit.limit;
    }
    if (!environment.contract_proposal_limit.empty()) {
        Log_Bound_Result bound = parse_log_bound(environment.contract_proposal_limit, "FOBBLES_CONTRACT_PROPOSAL_LIMIT", 1,
                                                 MAX_CONTRACT_PROPOSALS_PER_MINUTE, "an integer");
        if (!bound.ok) return failed(std::move(result), std::move(bound.error));
        config.contract_proposals_per_minute = bound.value;
    }
    if (!environment.address_chunk_creation_limit.empty()) {
        Log_Bound_Result bound = parse_log_bound(environment.address_chunk_creation_limit, "FOBBLES_ADDRESS_CHUNK_CREATION_LIMIT", 1,
                                                 MAX_ADDRESS_CHUNK_CREATION_LIMIT, "an integer");
        if (!bound.ok) return failed(std::move(result), std::move(bound.error));
        config.address_chunk_creation_limit = bound.value;
    }
    if (!environment.address_connection_limit.empty()) {
        Log_Bound_Result bound = parse_log_bound(environment.address_connection_limit, "FOBBLES_ADDRESS_CONNECTION_LIMIT", 1,
                                                 MAX_ADDRESS_CONNECTION_LIMIT, "an integer");
        if (!bound.ok) return failed(std::move(result), std::move(bound.error));
        config.address_connection_limit = bound.value;
    }
    // One pass over the table replaces a block like those above for each budget setting.
    for (const Bound_Setting& setting : WORLD_BUDGET_SETTINGS) {
        const std::string& text = environment.*setting.text;
        if (text.empty()) continue;
        // The bound is inclusive, so a row with a highest of 100 accepts 1 through 100.
        Log_Bound_Result bound = parse_log_bound(text, setting.variable, 1, setting.highest, "an integer");
        if (!bound.ok) return failed(std::move(result), std::move(bound.error));
        config.*setting.value = bound.value;
    }

    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Returns at once, before the required settings are checked, so help works without a
        // database URL. This point is reached only if everything before it parsed;
        // parse_server_config handles the other cases.
        if (option == "--help") {
            result.ok = true;
            result.show_help = true;
            return result;
        }
        if (option == "--debug-requests") {
            config.debug_requests = true;
            continue;
        }
        // Tested before the next argument is touched, so a mistyped option at the end is reported
        // as unknown and not as missing its value.
        if (!takes_value(option)) {
            return failed(std::move(result), sprint("Unknown server option: %.", option));
        }
        if (i + 1 == arguments.size()) return failed(std::move(result), sprint("Missing value for %.", option));
        // Takes the next argument even if it looks like an option: "--port --log-level" tries to
        // read "--log-level" as a port and fails. The increment also keeps the loop from seeing
        // the value as an option.
        const std::string& value = arguments[++i];

        if (option == "--port") {
            Server_Port_Result port = parse_server_port(value, option);
            if (!port.ok) return failed(std::move(result), std::move(port.error));
            config.port = port.port;
        } else if (option == "--database-url") {
            // An empty value given outright is an error here, whereas an empty variable merely
            // counts as not set.
            if (value.empty()) return failed(std::move(result), "--database-url cannot be empty.");
            config.database_url = value;
        } else if (option == "--node-id") {
            // Checked after the loop with the other discovery settings. An empty value removes the
            // id that came from the environment.
            config.node_id = value;
        } else if (option == "--log-level" || option == "--console-log-level") {
            Log_Level_Setting_Result level = parse_log_level_setting(value, option);
            if (!level.ok) return failed(std::move(result), std::move(level.error));
            (option == "--log-level" ? config.log_level : config.console_log_level) = level.level;
        } else if (option == "--log-max-bytes") {
            Log_Bound_Result bound = parse_log_bound(value, option, LOG_MAX_BYTES_LOWEST, LOG_MAX_BYTES_HIGHEST, "a number of bytes");
            if (!bound.ok) return failed(std::move(result), std::move(bound.error));
            config.log_max_bytes = bound.value;
        } else if (option == "--log-max-files") {
            Log_Bound_Result bound = parse_log_bound(value, option, 1, LOG_MAX_FILES_HIGHEST, "a number of files");
            if (!bound.ok) return failed(std::move(result), std::move(bound.error));
            config.log_max_files = bound.value;
        } else if (option == "--player-creature-limit") {
            Creature_Limit_Result limit = parse_player_creature_limit(value, option);
            if (!limit.ok) return failed(std::move(result), std::move(limit.error));
            config.player_creature_limit = limit.limit;
        } else if (option == "--journal-max-bytes") {
            Log_Bound_Result bound =
                parse_log_bound(value, option, JOURNAL_MAX_BYTES_LOWEST, JOURNAL_MAX_BYTES_HIGHEST, "a number of bytes");
            if (!bound.ok) return failed(std::move(result), std::move(bound.error));
            config.journal_max_bytes = bound.value;
        } else if (option == "--player-stockpile-limit" || option == "--player-task-limit") {
            // Both options share this branch and differ only in their upper bound and in the
            // member they fill.
            const bool stockpiles = option == "--player-stockpile-limit";
            Player_Limit_Result limit =
                parse_player_limit(value, option, stockpiles ? MAX_PLAYER_STOCKPILE_LIMIT : MAX_PLAYER_TASK_LIMIT);
            if (!limit.ok) return failed(std::move(result), std::move(limit.error));
            (stockpiles ? config.player_stockpile_limit : config.player_task_limit) = limit.limit;
        } else if (option == "--contract-proposal-limit") {
            Log_Bound_Result bound = parse_log_bound(value, option, 1, MAX_CONTRACT_PROPOSALS_PER_MINUTE, "an integer");
            if (!bound.ok) return failed(std::move(result), std::move(bound.error));
            config.contract_proposals_per_minute = bound.value;
        } else if (option == "--address-chunk-creation-limit") {
            Log_Bound_Result bound = parse_log_bound(value, option, 1, MAX_ADDRESS_CHUNK_CREATION_LIMIT, "an integer");
            if (!bound.ok) return failed(std::move(result), std::move(bound.error));
            config.address_chunk_creation_limit = bound.value;
        } else if (option == "--address-connection-limit") {
            Log_Bound_Result bound = parse_log_bound(value, option, 1, MAX_ADDRESS_CONNECTION_LIMIT, "an integer");
            if (!bound.ok) return failed(std::move(result), std::move(bound.error));
            config.address_connection_limit = bound.value;
        } else if (const Bound_Setting* setting = bound_setting_of_option(option)) {
            // Options from the budget table end up here, with the same bounds and wording as their
            // variables.
            Log_Bound_Result bound = parse_log_bound(value, option, 1, setting->highest, "an integer");
            if (!bound.ok) return failed(std::move(result), std::move(bound.error));
            config.*setting->value = bound.value;
        } else {
            // Of the options in OPTIONS_WITH_VALUE only "--node-advertise" and "--node-seed" are
            // left at this point. An option newly added to that list needs its own branch above,
            // or its value would be read as an endpoint.
            Cluster_Endpoint_Result endpoint = parse_cluster_endpoint(value, option);
            if (!endpoint.ok) return failed(std::move(result), std::move(endpoint.error));
            // A repeated "--node-advertise" replaces the earlier endpoint, while each
            // "--node-seed" adds one to the list, after those from the environment.
            if (option == "--node-advertise") config.node_advertise = std::move(endpoint.endpoint);
            else config.node_seeds.push_back(std::move(endpoint.endpoint));
        }
    }

    // Checked only now because either source may supply the URL.
    if (config.database_url.empty()) {
        return failed(std::move(result), "A database URL is required. Set FOBBLES_DATABASE_URL or pass --database-url.");
    }
    // Any one of the three settings turns discovery on, and then both an id and an advertised
    // endpoint are required. Seeds stay optional. Giving only seeds therefore fails on the missing
    // id.
    bool discovery_configured = !config.node_id.empty() || !config.node_advertise.host.empty() || !config.node_seeds.empty();
    if (discovery_configured) {
        if (!is_valid_node_id(config.node_id)) {
            return failed(std::move(result), "Node id is required and may only contain letters, digits, '_', '-', and '.'.");
        }
        // An empty host is enough to tell that none was given, since the endpoint parser refuses
        // one.
        if (config.node_advertise.host.empty()) {
            return failed(std::move(result), "Node advertise endpoint is required when node discovery is configured.");
        }
    }
    // Apart from the early return for "--help", this is the only place where the strict parser
    // reports success.
    result.ok = true;
    return result;
}

}  // namespace

// Parses strictly first and forgives a failure only when help was asked for. In that case the
// configuration may be half filled, so callers have to look at `show_help` before they use it.
Server_Config_Result parse_server_config(std::span<const std::string> arguments, const Server_Config_Environment& environment) {
    Server_Config_Result result = parse_strictly(arguments, environment);
    // Someone who asks how to start the server is shown it, whatever else is wrong: the environment a
    // service manager left behind, or an option before "--help".
    if (!result.ok && asks_for_help(arguments)) {
        // The failure is turned into a plain request for help, and its error text is dropped so
        // that it does not appear beside the usage.
        result.ok = true;
        result.show_help = true;
        result.error.clear();
    }
    return result;
}

// Takes the lookup as a function so that the variables can come from somewhere other than the
// process. Nothing is checked here; the texts are passed on as found.
Server_Config_Environment read_server_config_environment(const char* (*lookup)(const char* name)) {
    // Null for an unset variable becomes an empty string, so unset and empty look the same from
    // here on. The text is copied at once because memory returned by getenv may change with later
    // calls.
    auto read = [lookup](const char* name) {
        const char* value = lookup(name);
        return value ? std::string(value) : std::string();
    };
    Server_Config_Environment environment;
    environment.server_port = read("FOBBLES_SERVER_PORT");
    environment.database_url = read("FOBBLES_DATABASE_URL");
    environment.node_id = read("FOBBLES_NODE_ID");
    environment.node_advertise = read("FOBBLES_NODE_ADVERTISE");
    environment.node_seeds = read("FOBBLES_NODE_SEEDS");
    environment.debug_requests = read("FOBBLES_DEBUG_REQUESTS");
    environment.log_level = read("FOBBLES_LOG_LEVEL");
    environment.console_log_level = read("FOBBLES_CONSOLE_LOG_LEVEL");
    environment.log_max_bytes = read("FOBBLES_LOG_MAX_BYTES");
    environment.log_max_files = read("FOBBLES_LOG_MAX_FILES");
    environment.player_creature_limit = read("FOBBLES_PLAYER_CREATURE_LIMIT");
    environment.journal_max_bytes = read("FOBBLES_JOURNAL_MAX_BYTES");
    environment.player_stockpile_limit = read("FOBBLES_PLAYER_STOCKPILE_LIMIT");
    environment.player_task_limit = read("FOBBLES_PLAYER_TASK_LIMIT");
    environment.contract_proposal_limit = read("FOBBLES_CONTRACT_PROPOSAL_LIMIT");
    environment.address_chunk_creation_limit = read("FOBBLES_ADDRESS_CHUNK_CREATION_LIMIT");
    environment.address_connection_limit = read("FOBBLES_ADDRESS_CONNECTION_LIMIT");
    // Fills the remaining members through the table, so a new row there needs no line here.
    for (const Bound_Setting& setting : WORLD_BUDGET_SETTINGS) environment.*setting.text = read(setting.variable);
    return environment;
}

Server_Config_Result load_server_config(int argc, const char* const* argv) {
    // The lambda captures nothing, which is what allows it to convert to the plain function
    // pointer the reader expects.
    Server_Config_Environment environment =
        read_server_config_environment([](const char* name) -> const char* { return std::getenv(name); });
    std::vector<std::string> arguments;
    // The program's name stays at index 0, where the parser expects to skip it. A null entry
    // becomes an empty string, because building a std::string from null is undefined.
    for (int i = 0; i < argc; i++) arguments.emplace_back(argv[i] ? argv[i] : "");
    return parse_server_config(arguments, environment);
}

// The text is written by hand and not built from the tables or limit constants, so a new option or
// a changed range has to be entered here as well.
void print_server_usage() {
    log("Usage: server [--port <1-65535>] [--database-url <libpq-url>] [--node-id <id>] [--node-advertise <host:port>] "
        "[--node-seed <host:port> ...] [--debug-requests] [--log-level <level>] [--console-log-level <level>] "
        "[--log-max-bytes <bytes>] [--log-max-files <count>] [--player-creature-limit <1-1000000>] "
        "[--journal-max-bytes <bytes>] [--player-stockpile-limit <1-1000000>] [--player-task-limit <1-1000000>] "
        "[--contract-proposal-limit <1-100000>] [--address-chunk-creation-limit <1-4096>] "
        "[--address-connection-limit <1-32>] [--world-creature-limit <1-1000000>] [--world-animal-limit <1-1000000>] "
        "[--world-task-limit <1-1000000>] [--world-stockpile-limit <1-1000000>] [--address-stockpile-limit <1-1000000>] "
        "[--world-contract-limit <1-1000000>] [--address-budget-share <1-100>]");
    // Lists the same variable names that read_server_config_environment and the budget table use;
    // keep them in step.
    log("Environment: FOBBLES_SERVER_PORT, FOBBLES_DATABASE_URL, FOBBLES_NODE_ID, FOBBLES_NODE_ADVERTISE, FOBBLES_NODE_SEEDS, "
        "FOBBLES_DEBUG_REQUESTS, FOBBLES_LOG_LEVEL, FOBBLES_CONSOLE_LOG_LEVEL, FOBBLES_LOG_MAX_BYTES, FOBBLES_LOG_MAX_FILES, "
        "FOBBLES_PLAYER_CREATURE_LIMIT, FOBBLES_JOURNAL_MAX_BYTES, FOBBLES_PLAYER_STOCKPILE_LIMIT, FOBBLES_PLAYER_TASK_LIMIT, "
        "FOBBLES_CONTRACT_PROPOSAL_LIMIT, FOBBLES_ADDRESS_CHUNK_CREATION_LIMIT, FOBBLES_ADDRESS_CONNECTION_LIMIT, "
        "FOBBLES_WORLD_CREATURE_LIMIT, FOBBLES_WORLD_ANIMAL_LIMIT, FOBBLES_WORLD_TASK_LIMIT, FOBBLES_WORLD_STOCKPILE_LIMIT, "
        "FOBBLES_ADDRESS_STOCKPILE_LIMIT, FOBBLES_WORLD_CONTRACT_LIMIT, FOBBLES_ADDRESS_BUDGET_SHARE");
    log("Command-line values override environment values.");
}
