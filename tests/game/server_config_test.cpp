/*
 * Checks how the server's settings are built from environment variables and command-line options:
 * which source wins, which values are refused, and the exact text and order of the errors. Many of
 * the tests list cases in a table, each an environment record plus options, and hand them to one
 * shared checker that runs parse_server_config and compares the outcome. The environment record is
 * mostly filled by hand, so the process's real variables play no part; two tests fill it through a
 * fake lookup, and the loader test replaces real variables and puts them back. The port, endpoint,
 * seed-list and node-id rules are also tested directly on their own functions.
 */
#include "game/server_config/server_config.h"

#include "definitions/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Starts with a space because the tests put the source of the value in front: "--port" +
// PORT_ERROR gives "--port must be an integer from 1 through 65535." The wording is shared by
// options and variables, so the prefix alone tells which source was bad.
const std::string PORT_ERROR = " must be an integer from 1 through 65535.";
// Expected when the colon, the host or the port text is missing ("host", ":80", "host:"). A port
// that is present but unusable, as in "host:x", is expected to give PORT_ERROR instead.
const std::string ENDPOINT_ERROR = " must be host:port.";
// Expected only once the environment and the arguments have been read without error: "--bogus"
// without a URL reports the unknown option, while a bad node id without a URL reports this.
const std::string URL_REQUIRED = "A database URL is required. Set FOBBLES_DATABASE_URL or pass --database-url.";
// Covers a missing id as well as a malformed one, so a lone seed or a lone advertised endpoint is
// expected to give this text. It comes before ADVERTISE_ERROR when both would apply, as with the
// id "a/b" and no endpoint.
const std::string NODE_ID_ERROR = "Node id is required and may only contain letters, digits, '_', '-', and '.'.";
// Expected when the id is valid but no endpoint was given. A node id by itself is enough to count
// as configuring discovery.
const std::string ADVERTISE_ERROR = "Node advertise endpoint is required when node discovery is configured.";

// Builds an expected configuration. Whatever has no parameter here keeps the defaults of
// Server_Config, so comparing a result with it also asserts that the debug switch and the player
// limits were left alone.
Server_Config config_with(std::string url, u16 port = DEFAULT_SERVER_PORT, std::string node_id = {},
                          Cluster_Endpoint advertise = {}, std::vector<Cluster_Endpoint> seeds = {}) {
    Server_Config config;
    config.port = port;
    config.database_url = std::move(url);
    config.node_id = std::move(node_id);
    config.node_advertise = std::move(advertise);
    config.node_seeds = std::move(seeds);
    return config;
}

// One row of a test table. Rows are written by position, so the order of the fields is part of
// every table that uses them; a field added anywhere but at the end, or without a default, would
// shift or break the existing rows.
struct Case {
    const char* name;
    Server_Config_Environment environment;
    std::vector<std::string> options;  // after the program's path
    std::string error;                 // empty when the configuration is usable
    // Left empty in rows that expect an error and in most help rows; the checker then leaves the
    // resulting configuration out of the comparison.
    std::optional<Server_Config> config = std::nullopt;
    // A row that sets this has an empty error, so the checker expects ok to be true as well:
    // asking for help counts as a successful parse.
    bool show_help = false;
};

// The smallest environment that parses without error. Tests of other settings start from it, since
// without a URL the missing-URL error would take the place of a successful result. The default
// matches the URL that the expected configurations use.
Server_Config_Environment url_env(std::string url = "postgres://db") {
    Server_Config_Environment environment;
    environment.database_url = std::move(url);
    return environment;
}

// All five parameters are strings, so swapped arguments would still compile: the order is port,
// URL, node id, advertised endpoint, seeds. An empty string stands for an unset variable, and the
// settings not named here stay unset too.
Server_Config_Environment env(std::string port, std::string url, std::string node_id, std::string advertise, std::string seeds) {
    Server_Config_Environment environment;
    environment.server_port = std::move(port);
    environment.database_url = std::move(url);
    environment.node_id = std::move(node_id);
    environment.node_advertise = std::move(advertise);
    environment.node_seeds = std::move(seeds);
    return environment;
}

// Runs one row and compares what came out. Success is not stored in the row but derived from it:
// an empty error must go together with ok. The EXPECT macros let the remaining rows run after a
// mismatch, and the row's name in the message tells which one failed. The log settings and the
// journal bound are not compared here; their tests do that themselves.
void check(const Case& c) {
    // The parser gets the whole command line, whose first element is the program's path. It has to
    // be skipped, or each row would end in "Unknown server option: /opt/game/bin/server."
    std::vector<std::string> arguments{"/opt/game/bin/server"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    Server_Config_Result result = parse_server_config(arguments, c.environment);
    EXPECT_EQ(c.error, result.error) << c.name;
    EXPECT_EQ(c.error.empty(), result.ok) << c.name;
    EXPECT_EQ(c.show_help, result.show_help) << c.name;
    if (c.config) {
        EXPECT_EQ(c.config->port, result.config.port) << c.name;
        EXPECT_EQ(c.config->database_url, result.config.database_url) << c.name;
        EXPECT_EQ(c.config->node_id, result.config.node_id) << c.name;
        EXPECT_EQ(c.config->node_advertise, result.config.node_advertise) << c.name;
        EXPECT_EQ(c.config->node_seeds, result.config.node_seeds) << c.name;
        EXPECT_EQ(c.config->debug_requests, result.config.debug_requests) << c.name;
        EXPECT_EQ(c.config->player_creature_limit, result.config.player_creature_limit) << c.name;
        EXPECT_EQ(c.config->player_stockpile_limit, result.config.player_stockpile_limit) << c.name;
        EXPECT_EQ(c.config->player_task_limit, result.config.player_task_limit) << c.name;
    }
}

// Rows that must succeed, each pinning one rule of reading or precedence. For example, " \t+ 0080"
// is port 80, because blanks, a sign and leading zeros are accepted. The variable's seed list is
// split at commas but the option's value is not: ",a:1,,b:2," followed by the options "c:3" and
// "d,e:4" gives four seeds, the last with the host "d,e". An option that needs a value takes the
// next argument as it stands, even "--port".
TEST(ServerConfig, UsableConfigurations) {
    // What "a:1,b:2" must split into. Seeds are compared as a vector, so their order counts too.
    const std::vector<Cluster_Endpoint> two_env_seeds{{"a", 1}, {"b", 2}};
    const Case cases[] = {
        {"only the database URL", url_env(), {}, "", config_with("postgres://db")},
        {"empty port variable is unset", env("", "postgres://db", "", "", ""), {}, "", config_with("postgres://db")},
        {"port from the environment", env(" \t+ 0080", "postgres://db", "", "", ""), {}, "", config_with("postgres://db", 80)},
        {"command line overrides the environment port", env("4000", "postgres://db", "", "", ""), {"--port", "5000"}, "",
         config_with("postgres://db", 5000)},
        {"last --port wins", url_env(), {"--port", "4000", "--port", "5000"}, "", config_with("postgres://db", 5000)},
        {"--database-url overrides the environment", url_env("env-url"), {"--database-url", "cli-url"}, "", config_with("cli-url")},
        {"--database-url alone", {}, {"--database-url", "cli-url"}, "", config_with("cli-url")},
        {"a value may look like an option", {}, {"--database-url", "--port"}, "", config_with("--port")},
        {"full node discovery from the environment", env("", "u", "node-1", "node-a:3792", "a:1,b:2"), {}, "",
         config_with("u", DEFAULT_SERVER_PORT, "node-1", {"node-a", 3792}, two_env_seeds)},
        {"environment seeds come first; empty pieces skipped", env("", "u", "n", "h:9", ",a:1,,b:2,"),
         {"--node-seed", "c:3", "--node-seed", "d,e:4"}, "",
         config_with("u", DEFAULT_SERVER_PORT, "n", {"h", 9}, {{"a", 1}, {"b", 2}, {"c", 3}, {"d,e", 4}})},
        {"a space after a comma stays in the host", env("", "u", "n", "h:9", "a:1, b:2"), {}, "",
         config_with("u", DEFAULT_SERVER_PORT, "n", {"h", 9}, {{"a", 1}, {" b", 2}})},
        {"command line node settings override", env("", "u", "env-node", "env:1", ""),
         {"--node-id", "cli.node_2", "--node-advertise", "[::1]:3791"}, "",
         config_with("u", DEFAULT_SERVER_PORT, "cli.node_2", {"[::1]", 3791})},
        {"--node-id takes --help as its value", url_env(), {"--node-id", "--help", "--node-advertise", "h:1"}, "",
         config_with("postgres://db", DEFAULT_SERVER_PORT, "--help", {"h", 1})},
    };
    for (const Case& c : cases) check(c);
}

// Asking for help must discard an error already met, so "--port 0 --help" ends with no error. That
// means arguments are still paired with their values after an error: in "--port 4000 --node-seed
// --help" the last word belongs to --node-seed and gives an endpoint error rather than help.
// Settings read before the request are kept, as the row expecting port 4000 shows, and no database
// URL is needed.
TEST(ServerConfig, Help) {
    const Case cases[] = {
        {"help alone, without a database URL", {}, {"--help"}, "", std::nullopt, true},
        {"arguments after help are not looked at", {}, {"--help", "--bogus", "--port"}, "", std::nullopt, true},
        {"help after valid options", {}, {"--port", "4000", "--help"}, "", config_with("", 4000), true},
        // Help wins over every error, wherever it stands.
        {"an unknown argument before help", {}, {"--bogus", "--help"}, "", std::nullopt, true},
        {"a bad value before help", {}, {"--port", "0", "--help"}, "", std::nullopt, true},
        {"a value missing after help", {}, {"--node-seed", "h:1", "--help", "--port"}, "", std::nullopt, true},
        {"a bad environment value", env("x", "", "", "", ""), {"--help"}, "", std::nullopt, true},
        {"a bad advertise endpoint and seeds", env("", "", "", "nohost", "a:b"), {"--help"}, "", std::nullopt, true},
        {"a missing value before help takes help as the value", url_env(), {"--port", "4000", "--node-seed", "--help"},
         "--node-seed must be host:port."},
        // "--help" as another option's value is that value, not a request for help.
        {"help as the port's value", url_env(), {"--port", "--help"}, "--port" + PORT_ERROR},
        {"help as the node id with no endpoint", url_env(), {"--node-id", "--help"},
         "Node advertise endpoint is required when node discovery is configured."},
        {"help as the URL's value", {}, {"--database-url", "--help"}, "", config_with("--help")},
        {"help is case-sensitive", url_env(), {"--HELP"}, "Unknown server option: --HELP."},
    };
    for (const Case& c : cases) check(c);
}

// Several rows are wrong in two places to pin which error is reported. The order is the
// environment's port, advertised endpoint and seeds, then the arguments from left to right, then
// the missing URL, then the node id, and last the missing endpoint. With port "0", endpoint
// "nohost" and seeds "x" all bad, only the port is named. An earlier bad value is reported even
// when a later option would have replaced it.
TEST(ServerConfig, ErrorsAndTheirOrder) {
    const Case cases[] = {
        {"nothing given", {}, {}, URL_REQUIRED},
        {"unknown option", url_env(), {"serve"}, "Unknown server option: serve."},
        {"option joined to its value", url_env(), {"--port=3791"}, "Unknown server option: --port=3791."},
        {"single dash", url_env(), {"-port", "1"}, "Unknown server option: -port."},
        {"empty argument", url_env(), {""}, "Unknown server option: ."},
        {"--port without value", url_env(), {"--port"}, "Missing value for --port."},
        {"--node-seed without value", url_env(), {"--port", "1", "--node-seed"}, "Missing value for --node-seed."},
        {"bad --port", url_env(), {"--port", "abc"}, "--port" + PORT_ERROR},
        {"a bad earlier --port is reported", url_env(), {"--port", "0", "--port", "4000"}, "--port" + PORT_ERROR},
        {"empty --database-url", url_env(), {"--database-url", ""}, "--database-url cannot be empty."},
        {"bad environment port though --port follows", env("70000", "u", "", "", ""), {"--port", "4000"},
         "FOBBLES_SERVER_PORT" + PORT_ERROR},
        {"environment port before advertise", env("0", "u", "", "nohost", "x"), {}, "FOBBLES_SERVER_PORT" + PORT_ERROR},
        {"environment advertise before seeds", env("", "u", "", "nohost", "x"), {}, "FOBBLES_NODE_ADVERTISE" + ENDPOINT_ERROR},
        {"advertise port", env("", "u", "", "h:x", ""), {}, "FOBBLES_NODE_ADVERTISE" + PORT_ERROR},
        {"seeds before the command line", env("", "u", "", "", "a:1,bad"), {"--bogus"}, "FOBBLES_NODE_SEEDS" + ENDPOINT_ERROR},
        {"a space before a comma spoils the port", env("", "u", "", "", "a:1 ,b:2"), {}, "FOBBLES_NODE_SEEDS" + PORT_ERROR},
        {"arguments from left to right", url_env(), {"--port", "x", "--bogus"}, "--port" + PORT_ERROR},
        {"bad --node-advertise", url_env(), {"--node-advertise", ":80"}, "--node-advertise" + ENDPOINT_ERROR},
        {"bad --node-seed port", url_env(), {"--node-seed", "h:65536"}, "--node-seed" + PORT_ERROR},
        {"arguments before the database URL check", {}, {"--bogus"}, "Unknown server option: --bogus."},
        {"only the URL error when node settings are bad too", env("", "", "bad id", "", ""), {}, URL_REQUIRED},
        {"only a node id", url_env(), {"--node-id", "node-1"}, ADVERTISE_ERROR},
        {"only an advertised endpoint", url_env(), {"--node-advertise", "h:1"}, NODE_ID_ERROR},
        {"only seeds from the environment", env("", "u", "", "", "a:1"), {}, NODE_ID_ERROR},
        {"only a seed option", url_env(), {"--node-seed", "a:1"}, NODE_ID_ERROR},
        {"an invalid node id before the missing endpoint", url_env(), {"--node-id", "a/b"}, NODE_ID_ERROR},
        {"an invalid environment node id", env("", "u", "node 1", "h:1", ""), {}, NODE_ID_ERROR},
    };
    for (const Case& c : cases) check(c);
}

// Keeps a usable URL beside the switch, so a row that fails does so because of the switch's text
// or its options.
Server_Config_Environment debug_env(std::string text) {
    Server_Config_Environment environment = url_env();
    environment.debug_requests = std::move(text);
    return environment;
}

// The expected result for the debug rows: defaults throughout, apart from the URL and the switch.
Server_Config debug_config(bool on) {
    Server_Config config = config_with("postgres://db");
    config.debug_requests = on;
    return config;
}

// Six exact words are accepted, with no trimming and no change of case, so " 1" and "TRUE" are
// errors although a port may have blanks in front. The option is a bare flag: the argument after
// it must be read as an option of its own, which the rows with "--port" and "--bogus" behind it
// check.
TEST(ServerConfig, DebugRequestsSwitch) {
    const std::string SWITCH_ERROR = "FOBBLES_DEBUG_REQUESTS must be 1, true, on, 0, false or off.";
    const Case cases[] = {
        {"unset is off", url_env(), {}, "", debug_config(false)},
        {"empty is unset", debug_env(""), {}, "", debug_config(false)},
        {"1", debug_env("1"), {}, "", debug_config(true)},
        {"true", debug_env("true"), {}, "", debug_config(true)},
        {"on", debug_env("on"), {}, "", debug_config(true)},
        {"0", debug_env("0"), {}, "", debug_config(false)},
        {"false", debug_env("false"), {}, "", debug_config(false)},
        {"off", debug_env("off"), {}, "", debug_config(false)},
        {"yes is no switch word", debug_env("yes"), {}, SWITCH_ERROR},
        {"the words are case-sensitive", debug_env("TRUE"), {}, SWITCH_ERROR},
        {"nothing is trimmed", debug_env(" 1"), {}, SWITCH_ERROR},
        {"a trailing space is kept too", debug_env("on "), {}, SWITCH_ERROR},
        {"the option takes no value and turns it on", url_env(), {"--debug-requests"}, "", debug_config(true)},
        {"the option wins over an off environment", debug_env("0"), {"--debug-requests"}, "", debug_config(true)},
        {"the option before others", url_env(), {"--debug-requests", "--port", "4000"}, "",
         [] {
             // Built in place by a lambda that is called at once, because debug_config has no
             // parameter for the port and the row needs both the switch and port 4000.
             Server_Config config = debug_config(true);
             config.port = 4000;
             return config;
         }()},
        {"help beats a bad switch", debug_env("yes"), {"--help"}, "", std::nullopt, true},
        {"the option does not swallow the next one", url_env(), {"--debug-requests", "--bogus"},
         "Unknown server option: --bogus."},
        {"the option is case-sensitive", url_env(), {"--Debug-Requests"}, "Unknown server option: --Debug-Requests."},
    };
    for (const Case& c : cases) check(c);

    // The switch is read after the seeds, so a bad seed list is the error reported when both are bad.
    Server_Config_Environment both = env("", "u", "", "", "bad");
    // Both settings are now bad while the URL is present, so the text compared below can only show
    // which of the two was looked at first.
    both.debug_requests = "yes";
    EXPECT_EQ("FOBBLES_NODE_SEEDS" + ENDPOINT_ERROR, parse_server_config(std::vector<std::string>{"server"}, both).error);
}

// The four log settings: each from its variable or its option, the option winning as for the other
// settings; every value checked when it is met, so a bad environment value is reported though an
// option would replace it.
TEST(ServerConfig, LogSettings) {
    using L = Log_Output_Level;
    // Has its own row type because the shared one carries no log settings. The defaults of the
    // last four fields are the parser's expected defaults, so a row spells out values only as far
    // as the last one it changes: to set the file count it must repeat the two levels and the byte
    // bound before it.
    struct Log_Case {
        const char* name;
        // Uses the real variable names and goes through the environment reader, so a row also
        // tests that each name reaches the right setting.
        std::map<std::string, std::string> variables;  // by the variable's name
        std::vector<std::string> options;
        std::string error;
        L file = L::VERBOSE;
        L console = L::INFO;
        // 64 * 1024 * 1024 is 67108864 bytes, which fits an int before it is widened to s64.
        s64 max_bytes = 64 * 1024 * 1024;
        s64 max_files = 20;
    };
    // The level is matched as an exact lower-case word: "DEBUG", "info " and "3" are all refused
    // with this text. An empty variable is taken as unset, but an empty option value is an error.
    const std::string LEVEL_ERROR = " must be error, warning, info, verbose or debug.";
    // Both ends are accepted and their neighbours are not: 4096 passes and 4095 fails,
    // 1099511627776 (2 to the power 40) passes and one more fails. A number of 26 digits must give
    // this same error, so the parser may not let it wrap round into the range.
    const std::string BYTES_ERROR = " must be a number of bytes from 4096 through 1099511627776.";
    // Plain decimal digits with both ends included. "007" is 7, while "0", "10000" and "-1" are
    // refused.
    const std::string FILES_ERROR = " must be a number of files from 1 through 9999.";
    const Log_Case cases[] = {
        {"defaults", {}, {}, ""},
        {"every level by name", {{"FOBBLES_LOG_LEVEL", "error"}, {"FOBBLES_CONSOLE_LOG_LEVEL", "warning"}}, {}, "", L::ERROR, L::WARNING},
        {"info and verbose", {{"FOBBLES_LOG_LEVEL", "info"}, {"FOBBLES_CONSOLE_LOG_LEVEL", "verbose"}}, {}, "", L::INFO, L::VERBOSE},
        {"debug brings every line back", {{"FOBBLES_LOG_LEVEL", "debug"}}, {}, "", L::DEBUG},
        {"the console too", {{"FOBBLES_CONSOLE_LOG_LEVEL", "debug"}}, {}, "", L::VERBOSE, L::DEBUG},
        {"empty variables are unset", {{"FOBBLES_LOG_LEVEL", ""}, {"FOBBLES_LOG_MAX_BYTES", ""}}, {}, ""},
        {"options", {}, {"--log-level", "warning", "--console-log-level", "error", "--log-max-bytes", "4096", "--log-max-files", "1"},
         "", L::WARNING, L::ERROR, 4096, 1},
        {"options replace the environment",
         {{"FOBBLES_LOG_LEVEL", "error"}, {"FOBBLES_CONSOLE_LOG_LEVEL", "error"}, {"FOBBLES_LOG_MAX_BYTES", "5000"}, {"FOBBLES_LOG_MAX_FILES", "3"}},
         {"--log-level", "debug", "--console-log-level", "info", "--log-max-bytes", "8192", "--log-max-files", "9999"},
         "", L::DEBUG, L::INFO, 8192, 9999},
        {"the last option wins", {}, {"--log-level", "error", "--log-level", "info"}, "", L::INFO},
        {"the largest bound", {{"FOBBLES_LOG_MAX_BYTES", "1099511627776"}}, {}, "", L::VERBOSE, L::INFO, 1099511627776},
        {"leading zeros", {{"FOBBLES_LOG_MAX_FILES", "007"}}, {}, "", L::VERBOSE, L::INFO, 64 * 1024 * 1024, 7},

        {"a level in capitals", {{"FOBBLES_LOG_LEVEL", "DEBUG"}}, {}, "FOBBLES_LOG_LEVEL" + LEVEL_ERROR},
        {"a level with a space", {{"FOBBLES_CONSOLE_LOG_LEVEL", "info "}}, {}, "FOBBLES_CONSOLE_LOG_LEVEL" + LEVEL_ERROR},
        {"an unknown level option", {}, {"--console-log-level", "trace"}, "--console-log-level" + LEVEL_ERROR},
        {"a level number", {}, {"--log-level", "3"}, "--log-level" + LEVEL_ERROR},
        {"an empty level option", {}, {"--log-level", ""}, "--log-level" + LEVEL_ERROR},
        {"a bound below a page", {{"FOBBLES_LOG_MAX_BYTES", "4095"}}, {}, "FOBBLES_LOG_MAX_BYTES" + BYTES_ERROR},
        {"a bound beyond the largest", {}, {"--log-max-bytes", "1099511627777"}, "--log-max-bytes" + BYTES_ERROR},
        {"a bound of many digits", {}, {"--log-max-bytes", "99999999999999999999999999"}, "--log-max-bytes" + BYTES_ERROR},
        {"a bound with a unit", {}, {"--log-max-bytes", "64M"}, "--log-max-bytes" + BYTES_ERROR},
        {"a signed bound", {{"FOBBLES_LOG_MAX_BYTES", "+8192"}}, {}, "FOBBLES_LOG_MAX_BYTES" + BYTES_ERROR},
        {"no files", {{"FOBBLES_LOG_MAX_FILES", "0"}}, {}, "FOBBLES_LOG_MAX_FILES" + FILES_ERROR},
        {"too many files", {}, {"--log-max-files", "10000"}, "--log-max-files" + FILES_ERROR},
        {"a negative count", {}, {"--log-max-files", "-1"}, "--log-max-files" + FILES_ERROR},
        {"a bad environment value though an option follows", {{"FOBBLES_LOG_LEVEL", "loud"}}, {"--log-level", "info"},
         "FOBBLES_LOG_LEVEL" + LEVEL_ERROR},
        {"a bad earlier option though a later one is good", {}, {"--log-max-files", "0", "--log-max-files", "5"},
         "--log-max-files" + FILES_ERROR},
        {"an option without its value", {}, {"--log-max-bytes"}, "Missing value for --log-max-bytes."},
        {"the variables in their order", {{"FOBBLES_LOG_MAX_FILES", "0"}, {"FOBBLES_CONSOLE_LOG_LEVEL", "x"}}, {},
         "FOBBLES_CONSOLE_LOG_LEVEL" + LEVEL_ERROR},
    };
    for (const Log_Case& c : cases) {
        // Static so that the lookup lambda below can use it without a capture. Being static, it
        // also outlives each round of the loop, so it has to be filled afresh for every row.
        static std::map<std::string, std::string> variables;
        // Assigning the whole map drops the previous row's variables; inserting into it would let
        // them leak into this row.
        variables = c.variables;
        // Set for each row here rather than in the table. Without it the rows that should succeed
        // would end in the missing-URL error.
        variables["FOBBLES_DATABASE_URL"] = "postgres://db";
        // Plays the part of getenv: a null pointer for a name that is not set, otherwise the text.
        // The pointer reaches into the map's string, which stays put while the environment is read
        // because the map is not changed until the next row.
        Server_Config_Environment environment = read_server_config_environment([](const char* name) -> const char* {
            auto found = variables.find(name);
            return found == variables.end() ? nullptr : found->second.c_str();
        });
        std::vector<std::string> arguments{"server"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Server_Config_Result result = parse_server_config(arguments, environment);
        EXPECT_EQ(c.error, result.error) << c.name;
        EXPECT_EQ(c.error.empty(), result.ok) << c.name;
        // A refused row leaves its four expected values at their defaults, which say nothing about
        // a failed parse, so they are compared only after success.
        if (!result.ok) continue;
        EXPECT_EQ(c.file, result.config.log_level) << c.name;
        EXPECT_EQ(c.console, result.config.console_log_level) << c.name;
        EXPECT_EQ(c.max_bytes, result.config.log_max_bytes) << c.name;
        EXPECT_EQ(c.max_files, result.config.log_max_files) << c.name;
    }
}

// The bound accepts 1048576 (2 to the power 20) through 1099511627776 (2 to the power 40), digits
// only. One below the smallest and one above the largest must both be refused, under the name of
// the source that carried the value.
TEST(ServerConfig, JournalBoundDefaultsToOneGibibyteAndTakesTheEnvironmentOrTheOption) {
    // Hides the file's shared row type inside this test, so the shared checker cannot take these
    // rows and the loop below does the comparing.
    struct Case {
        const char* name;
        std::string variable;  // FOBBLES_JOURNAL_MAX_BYTES
        std::vector<std::string> options;
        std::string error;
        // 1073741824 bytes. The shift starts from an s64, so it is done in 64 bits.
        s64 bound = s64{1} << 30;
    };
    const std::string ERROR = " must be a number of bytes from 1048576 through 1099511627776.";
    const Case cases[] = {
        {"default", "", {}, ""},
        {"environment", "2097152", {}, "", 2097152},
        {"the option over the environment", "2097152", {"--journal-max-bytes", "1048576"}, "", 1048576},
        {"below a few frames", "1048575", {}, "FOBBLES_JOURNAL_MAX_BYTES" + ERROR},
        {"beyond the largest", "", {"--journal-max-bytes", "1099511627777"}, "--journal-max-bytes" + ERROR},
        {"with a unit", "", {"--journal-max-bytes", "1G"}, "--journal-max-bytes" + ERROR},
    };
    for (const Case& c : cases) {
        Server_Config_Environment environment = url_env();
        // Assigned even for rows that give no variable: an empty string counts as unset, so those
        // rows fall back to the default or to the option.
        environment.journal_max_bytes = c.variable;
        std::vector<std::string> arguments{"server"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Server_Config_Result result = parse_server_config(arguments, environment);
        EXPECT_EQ(c.error, result.error) << c.name;
        if (result.ok) {
            EXPECT_EQ(c.bound, result.config.journal_max_bytes) << c.name;
        }
    }
}

// The text must be digits alone, which is stricter than the port rule: " 5" is refused here, while
// "  3791" is a usable port. Both ends of 1 through 1000000 are accepted, and a number too long
// for 64 bits must give the same range error. The error names the variable or the option,
// whichever held the bad text.
TEST(ServerConfig, PlayerCreatureLimit) {
    const std::string ENV_ERROR = "FOBBLES_PLAYER_CREATURE_LIMIT must be an integer from 1 through 1000000.";
    const std::string OPTION_ERROR = "--player-creature-limit must be an integer from 1 through 1000000.";
    // Passes the text on unchanged, so that blanks, signs and the empty string reach the parser
    // exactly as a row gives them.
    auto limit_env = [](std::string text) {
        Server_Config_Environment environment = url_env();
        environment.player_creature_limit = std::move(text);
        return environment;
    };
    // Every other setting keeps its default, so a row also fails if the limit's text ends up in
    // another setting that the shared checker compares.
    auto limited = [](s64 limit) {
        Server_Config config = config_with("postgres://db");
        config.player_creature_limit = limit;
        return config;
    };
    const Case cases[] = {
        {"unset is the default", url_env(), {}, "", limited(DEFAULT_PLAYER_CREATURE_LIMIT)},
        {"empty is unset", limit_env(""), {}, "", limited(DEFAULT_PLAYER_CREATURE_LIMIT)},
        {"from the environment", limit_env("25"), {}, "", limited(25)},
        {"the smallest", limit_env("1"), {}, "", limited(1)},
        {"the largest", limit_env("1000000"), {}, "", limited(1000000)},
        {"the option wins", limit_env("25"), {"--player-creature-limit", "40"}, "", limited(40)},
        {"zero would refuse every creature", limit_env("0"), {}, ENV_ERROR},
        {"past the largest", limit_env("1000001"), {}, ENV_ERROR},
        {"very many digits", limit_env("99999999999999999999999"), {}, ENV_ERROR},
        {"a sign", limit_env("-5"), {}, ENV_ERROR},
        {"blanks", limit_env(" 5"), {}, ENV_ERROR},
        {"not a number", limit_env("many"), {}, ENV_ERROR},
        {"a bad option value", url_env(), {"--player-creature-limit", "0"}, OPTION_ERROR},
        {"the option needs a value", url_env(), {"--player-creature-limit"}, "Missing value for --player-creature-limit."},
    };
    for (const Case& c : cases) check(c);
}

// Runs one table of rows over two settings that follow the same rule, then sets both at once to
// see that they do not mix.
TEST(ServerConfig, PlayerStockpileAndTaskLimits) {
    // Describes one setting by its names and by pointers to members: one to the environment's
    // string, one to the configuration's number. The rows can then write and read either setting
    // through the same code.
    struct Limit {
        const char* variable;
        const char* option;
        std::string Server_Config_Environment::*text;
        s64 Server_Config::*limit;
        s64 default_limit;
    } limits[] = {
        {"FOBBLES_PLAYER_STOCKPILE_LIMIT", "--player-stockpile-limit", &Server_Config_Environment::player_stockpile_limit,
         &Server_Config::player_stockpile_limit, DEFAULT_PLAYER_STOCKPILE_LIMIT},
        {"FOBBLES_PLAYER_TASK_LIMIT", "--player-task-limit", &Server_Config_Environment::player_task_limit,
         &Server_Config::player_task_limit, DEFAULT_PLAYER_TASK_LIMIT},
    };
    for (const Limit& l : limits) {
        // Held as a std::string so that the + in the expected messages joins text; two plain C
        // strings cannot be added.
        const std::string option = l.option;
        const std::string ENV_ERROR = std::string(l.variable) + " must be an integer from 1 through 1000000.";
        const std::string OPTION_ERROR = option + " must be an integer from 1 through 1000000.";
        auto limit_env = [&](std::string text) {
            Server_Config_Environment environment = url_env();
            // The member access binds tighter than .*, so this reads as environment.*(l.text): it
            // writes the field that the current setting points to.
            environment.*l.text = std::move(text);
            return environment;
        };
        auto limited = [&](s64 limit) {
            Server_Config config = config_with("postgres://db");
            config.*l.limit = limit;
            return config;
        };
        // The rows repeat for each setting, with names and expected errors built from the current
        // one. In the last row "--help" is taken as the option's value and refused as a number, so
        // no help is shown.
        const Case cases[] = {
            {"unset is the default", url_env(), {}, "", limited(l.default_limit)},
            {"empty is unset", limit_env(""), {}, "", limited(l.default_limit)},
            {"from the environment", limit_env("25"), {}, "", limited(25)},
            {"the smallest", limit_env("1"), {}, "", limited(1)},
            {"the largest", limit_env("1000000"), {}, "", limited(1000000)},
            {"leading zeros", limit_env("0007"), {}, "", limited(7)},
            {"the option wins", limit_env("25"), {option, "40"}, "", limited(40)},
            {"the last option wins", url_env(), {option, "40", option, "41"}, "", limited(41)},
            {"zero would refuse everything", limit_env("0"), {}, ENV_ERROR},
            {"past the largest", limit_env("1000001"), {}, ENV_ERROR},
            {"very many digits", limit_env("99999999999999999999999"), {}, ENV_ERROR},
            {"a sign", limit_env("+5"), {}, ENV_ERROR},
            {"blanks", limit_env("5 "), {}, ENV_ERROR},
            {"not a number", limit_env("many"), {}, ENV_ERROR},
            {"a bad option value", url_env(), {option, "-1"}, OPTION_ERROR},
            {"the option needs a value", url_env(), {option}, "Missing value for " + option + "."},
            {"help as its value is its value", url_env(), {option, "--help"}, OPTION_ERROR},
        };
        for (const Case& c : cases) {
            // The row names are the same for both settings, so a failure message needs the
            // variable's name to tell them apart.
            SCOPED_TRACE(l.variable);
            check(c);
        }
    }
    // Each setting sets its own bound only.
    Server_Config_Environment both = url_env();
    // Two different values, 3 and 40, so that swapped fields would show. The creature limit is not
    // set and must still be at its default afterwards.
    both.player_stockpile_limit = "3";
    both.player_task_limit = "40";
    const std::vector<std::string> program{"server"};
    const Server_Config_Result result = parse_server_config(program, both);
    // Stops the test on failure, since the values of a refused configuration would say nothing
    // about the settings.
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(3, result.config.player_stockpile_limit);
    EXPECT_EQ(40, result.config.player_task_limit);
    EXPECT_EQ(DEFAULT_PLAYER_CREATURE_LIMIT, result.config.player_creature_limit);
}

// The per-address bounds and the world's budgets share one rule: digits only, from 1 through the bound's largest, the option
// over the variable.
TEST(ServerConfig, PerAddressBounds) {
    // Like the table of the two player limits, with the upper end added because it differs from
    // setting to setting.
    struct Bound {
        const char* variable;
        const char* option;
        std::string Server_Config_Environment::*text;
        s64 Server_Config::*value;
        s64 fallback;
        // Itself accepted. The rows send this number and the next one up: for the budget share,
        // 100 passes and 101 is refused.
        s64 largest;
    };
    // One line ties a variable, an option, an environment field and a configuration field
    // together. The names do not always agree: the proposal limit is stored in
    // contract_proposals_per_minute and the budget share in address_budget_percent.
    const Bound bounds[] = {
        {"FOBBLES_CONTRACT_PROPOSAL_LIMIT", "--contract-proposal-limit", &Server_Config_Environment::contract_proposal_limit,
         &Server_Config::contract_proposals_per_minute, DEFAULT_CONTRACT_PROPOSALS_PER_MINUTE, MAX_CONTRACT_PROPOSALS_PER_MINUTE},
        {"FOBBLES_ADDRESS_CHUNK_CREATION_LIMIT", "--address-chunk-creation-limit", &Server_Config_Environment::address_chunk_creation_limit,
         &Server_Config::address_chunk_creation_limit, DEFAULT_ADDRESS_CHUNK_CREATION_LIMIT, MAX_ADDRESS_CHUNK_CREATION_LIMIT},
        {"FOBBLES_ADDRESS_CONNECTION_LIMIT", "--address-connection-limit", &Server_Config_Environment::address_connection_limit,
         &Server_Config::address_connection_limit, DEFAULT_ADDRESS_CONNECTION_LIMIT, MAX_ADDRESS_CONNECTION_LIMIT},
        {"FOBBLES_WORLD_CREATURE_LIMIT", "--world-creature-limit", &Server_Config_Environment::world_creature_limit,
         &Server_Config::world_creature_limit, DEFAULT_WORLD_CREATURE_LIMIT, MAX_WORLD_LIMIT},
        {"FOBBLES_WORLD_ANIMAL_LIMIT", "--world-animal-limit", &Server_Config_Environment::world_animal_limit,
         &Server_Config::world_animal_limit, DEFAULT_WORLD_ANIMAL_LIMIT, MAX_WORLD_LIMIT},
        {"FOBBLES_WORLD_TASK_LIMIT", "--world-task-limit", &Server_Config_Environment::world_task_limit, &Server_Config::world_task_limit,
         DEFAULT_WORLD_TASK_LIMIT, MAX_WORLD_LIMIT},
        {"FOBBLES_WORLD_STOCKPILE_LIMIT", "--world-stockpile-limit", &Server_Config_Environment::world_stockpile_limit,
         &Server_Config::world_stockpile_limit, DEFAULT_WORLD_STOCKPILE_LIMIT, MAX_WORLD_LIMIT},
        {"FOBBLES_ADDRESS_STOCKPILE_LIMIT", "--address-stockpile-limit", &Server_Config_Environment::address_stockpile_limit,
         &Server_Config::address_stockpile_limit, DEFAULT_ADDRESS_STOCKPILE_LIMIT, MAX_WORLD_LIMIT},
        {"FOBBLES_WORLD_CONTRACT_LIMIT", "--world-contract-limit", &Server_Config_Environment::world_contract_limit,
         &Server_Config::world_contract_limit, DEFAULT_WORLD_CONTRACT_LIMIT, MAX_WORLD_LIMIT},
        {"FOBBLES_ADDRESS_BUDGET_SHARE", "--address-budget-share", &Server_Config_Environment::address_budget_share,
         &Server_Config::address_budget_percent, DEFAULT_ADDRESS_BUDGET_PERCENT, 100},
    };
    for (const Bound& bound : bounds) {
        SCOPED_TRACE(bound.variable);
        const std::string option = bound.option;
        const std::string largest = std::to_string(bound.largest);
        // Each % is replaced by the next argument, so the last entry gives
        // "FOBBLES_ADDRESS_BUDGET_SHARE must be an integer from 1 through 100."
        const std::string env_error = sprint("% must be an integer from 1 through %.", bound.variable, bound.largest);
        const std::string option_error = sprint("% must be an integer from 1 through %.", option, bound.largest);
        // Hides the five-argument env of the file within this loop and sets just the one field
        // that the current bound points to.
        auto env = [&](std::string text) {
            Server_Config_Environment environment = url_env();
            environment.*bound.text = std::move(text);
            return environment;
        };
        auto bounded = [&](s64 value) {
            Server_Config config = config_with("postgres://db");
            config.*bound.value = value;
            return config;
        };
        // The values 7 and 9 are used for every bound, so a bound added to the table needs a
        // largest value of at least 9 for these rows to hold.
        const Case cases[] = {
            {"unset is the default", url_env(), {}, "", bounded(bound.fallback)},
            {"empty is unset", env(""), {}, "", bounded(bound.fallback)},
            {"from the environment", env("7"), {}, "", bounded(7)},
            {"the smallest", env("1"), {}, "", bounded(1)},
            {"the largest", env(largest), {}, "", bounded(bound.largest)},
            {"the option wins", env("7"), {option, "9"}, "", bounded(9)},
            {"zero would refuse everything", env("0"), {}, env_error},
            {"past the largest", env(std::to_string(bound.largest + 1)), {}, env_error},
            {"very many digits", env("99999999999999999999999"), {}, env_error},
            {"a sign", env("-5"), {}, env_error},
            {"blanks", env(" 5"), {}, env_error},
            {"not a number", env("many"), {}, env_error},
            {"a bad option value", url_env(), {option, "0"}, option_error},
            {"the option needs a value", url_env(), {option}, "Missing value for " + option + "."},
        };
        for (const Case& c : cases) check(c);
    }
}

// The accepted form is optional blanks, an optional sign, optional blanks again, then digits to
// the very end: "+ \t42" is 42, but "3791 " and "3791\n" are refused. Leading zeros do not count
// towards the size, so twenty-one zeros and a 1 make port 1. The value must then lie in 1 through
// 65535.
TEST(ServerConfig, PortRule) {
    struct Port_Case {
        std::string text;
        // Zero can mark a refusal because it is never a valid port. It is also compared with the
        // result, so a failed parse must leave the port at 0.
        u16 port;  // 0: refused
    };
    const Port_Case cases[] = {
        {"3791", 3791}, {"+3791", 3791}, {"03791", 3791}, {"65535", 65535}, {"1", 1},
        {"\t3791", 3791}, {"  3791", 3791}, {" \t- 0", 0}, {"+ \t42", 42}, {"0000000000000000000001", 1},
        {"3791 ", 0}, {"0", 0}, {"-1", 0}, {"65536", 0}, {"99999999999999999999999", 0},
        {"0x10", 0}, {"12ab", 0}, {"+", 0}, {"-", 0}, {"", 0}, {" ", 0}, {"++1", 0}, {"1 2", 0}, {"3791\n", 0},
    };
    for (const Port_Case& c : cases) {
        // The second argument is the name put in front of the error, here a made-up one to show
        // that it is passed through.
        Server_Port_Result result = parse_server_port(c.text, "NAME");
        EXPECT_EQ(c.port != 0, result.ok) << '"' << c.text << '"';
        EXPECT_EQ(c.port, result.port) << '"' << c.text << '"';
        EXPECT_EQ(c.port != 0 ? "" : "NAME" + PORT_ERROR, result.error) << '"' << c.text << '"';
    }
}

// The text is split at its last colon, so "::1:3791" has the host "::1" and "a:b:80" the host
// "a:b". The host is kept as written, brackets and blanks included, and what follows goes through
// the port rule: " spaced host :+ 80" gives port 80.
TEST(ServerConfig, EndpointRule) {
    struct Endpoint_Case {
        std::string text;
        // Default-constructed in the refused rows, so a failure must not hand back a half-filled
        // endpoint: "host:x" may not return "host".
        Cluster_Endpoint endpoint;
        std::string error;
    };
    const Endpoint_Case cases[] = {
        {"node-a:3792", {"node-a", 3792}, ""},
        {"::1:3791", {"::1", 3791}, ""},
        {"[::1]:3791", {"[::1]", 3791}, ""},
        {"a:b:80", {"a:b", 80}, ""},
        {" spaced host :+ 80", {" spaced host ", 80}, ""},
        {"host:", {}, "--x" + ENDPOINT_ERROR},
        {":80", {}, "--x" + ENDPOINT_ERROR},
        {"host", {}, "--x" + ENDPOINT_ERROR},
        {"", {}, "--x" + ENDPOINT_ERROR},
        {"host:x", {}, "--x" + PORT_ERROR},
        {"host:0", {}, "--x" + PORT_ERROR},
        {"host:80 ", {}, "--x" + PORT_ERROR},
    };
    for (const Endpoint_Case& c : cases) {
        Cluster_Endpoint_Result result = parse_cluster_endpoint(c.text, "--x");
        EXPECT_EQ(c.error.empty(), result.ok) << c.text;
        EXPECT_EQ(c.endpoint, result.endpoint) << c.text;
        EXPECT_EQ(c.error, result.error) << c.text;
    }
    // Printing joins host and port with a colon and adds no brackets of its own; those seen here
    // are part of the host. The result is a text that the parser accepts again.
    EXPECT_EQ("[::1]:3791", sprint("%", Cluster_Endpoint{"[::1]", 3791}));
}

// The list is added to the caller's vector, not put in its place, and nothing is rolled back on
// failure. Reading "a:1,,b:2,c,d:4" skips the empty piece, stops at "c", which has no port, and so
// never adds "d:4". A caller that gets an error still holds the seeds read before it.
TEST(ServerConfig, SeedListAppendsUntilTheFirstBadPiece) {
    std::vector<Cluster_Endpoint> seeds{{"kept", 1}};
    Cluster_Seed_List_Result result = parse_cluster_seed_list("a:1,,b:2,c,d:4", "FOBBLES_NODE_SEEDS", seeds);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ("FOBBLES_NODE_SEEDS" + ENDPOINT_ERROR, result.error);
    // The extra parentheses keep the commas inside the braces from being taken as separators
    // between the macro's arguments.
    EXPECT_EQ((std::vector<Cluster_Endpoint>{{"kept", 1}, {"a", 1}, {"b", 2}}), seeds);

    seeds.clear();
    // A list of nothing but empty pieces is valid and adds no seeds.
    EXPECT_TRUE(parse_cluster_seed_list(",,,", "N", seeds).ok);
    EXPECT_TRUE(seeds.empty());
}

// An id has 1 to 64 characters, each an ASCII letter, a digit, '_', '-' or '.'. "--help" passes
// because it consists of allowed characters, which is why it can be used as a node id on the
// command line.
TEST(ServerConfig, NodeIdRule) {
    // Exactly the longest accepted id; the table adds one more letter to it for the refused length
    // of 65.
    const std::string max(64, 'a');
    struct Id_Case {
        std::string id;
        bool valid;
    };
    // The id with a zero byte is built with its length of 3; without the length the string would
    // end at that byte and become the valid id "a". The bytes C3 A9 are one accented letter in
    // UTF-8 and are refused because they lie outside ASCII.
    const Id_Case cases[] = {
        {"node-1", true}, {"Node_A.b-9", true}, {max, true}, {"--help", true}, {"a", true},
        {max + "a", false}, {"", false}, {"a b", false}, {"a/b", false}, {"a:b", false},
        {"n\xC3\xA9", false}, {std::string("a\0b", 3), false}, {"a\tb", false},
    };
    for (const Id_Case& c : cases) EXPECT_EQ(c.valid, is_valid_node_id(c.id)) << c.id;
}

// Gives each variable its own number, so a name wired to the wrong field shows up as a wrong
// number. Many of these texts would be refused by the parser, such as "4" for an endpoint, which
// shows that the reader hands text on without judging it. A new variable needs a line in the map
// and a comparison below.
TEST(ServerConfig, EnvironmentVariablesFeedTheirOwnSettings) {
    // Static so that the lookup can use it without a capture. The pointers stored in it are string
    // literals, which live as long as the program.
    static std::map<std::string, const char*> variables;
    variables = {{"FOBBLES_SERVER_PORT", "1"},
                 {"FOBBLES_DATABASE_URL", "2"},
                 {"FOBBLES_NODE_ID", "3"},
                 {"FOBBLES_NODE_ADVERTISE", "4"},
                 {"FOBBLES_NODE_SEEDS", "5"},
                 {"FOBBLES_DEBUG_REQUESTS", "6"},
                 {"FOBBLES_LOG_LEVEL", "7"},
                 {"FOBBLES_CONSOLE_LOG_LEVEL", "8"},
                 {"FOBBLES_LOG_MAX_BYTES", "9"},
                 {"FOBBLES_LOG_MAX_FILES", "10"},
                 {"FOBBLES_PLAYER_CREATURE_LIMIT", "11"},
                 {"FOBBLES_JOURNAL_MAX_BYTES", "12"},
                 {"FOBBLES_PLAYER_STOCKPILE_LIMIT", "13"},
                 {"FOBBLES_PLAYER_TASK_LIMIT", "14"},
                 {"FOBBLES_CONTRACT_PROPOSAL_LIMIT", "15"},
                 {"FOBBLES_ADDRESS_CHUNK_CREATION_LIMIT", "16"},
                 {"FOBBLES_ADDRESS_CONNECTION_LIMIT", "17"},
                 {"FOBBLES_WORLD_CREATURE_LIMIT", "18"},
                 {"FOBBLES_WORLD_TASK_LIMIT", "19"},
                 {"FOBBLES_WORLD_STOCKPILE_LIMIT", "20"},
                 {"FOBBLES_WORLD_CONTRACT_LIMIT", "21"},
                 {"FOBBLES_ADDRESS_BUDGET_SHARE", "22"},
                 {"FOBBLES_WORLD_ANIMAL_LIMIT", "23"},
                 {"FOBBLES_ADDRESS_STOCKPILE_LIMIT", "24"}};
    auto lookup = [](const char* name) -> const char* {
        auto found = variables.find(name);
        return found == variables.end() ? nullptr : found->second;
    };
    Server_Config_Environment environment = read_server_config_environment(lookup);
    EXPECT_EQ("1", environment.server_port);
    EXPECT_EQ("2", environment.database_url);
    EXPECT_EQ("3", environment.node_id);
    EXPECT_EQ("4", environment.node_advertise);
    EXPECT_EQ("5", environment.node_seeds);
    EXPECT_EQ("6", environment.debug_requests);
    EXPECT_EQ("7", environment.log_level);
    EXPECT_EQ("8", environment.console_log_level);
    EXPECT_EQ("9", environment.log_max_bytes);
    EXPECT_EQ("10", environment.log_max_files);
    EXPECT_EQ("11", environment.player_creature_limit);
    EXPECT_EQ("12", environment.journal_max_bytes);
    EXPECT_EQ("13", environment.player_stockpile_limit);
    EXPECT_EQ("14", environment.player_task_limit);
    EXPECT_EQ("15", environment.contract_proposal_limit);
    EXPECT_EQ("16", environment.address_chunk_creation_limit);
    EXPECT_EQ("17", environment.address_connection_limit);
    EXPECT_EQ("18", environment.world_creature_limit);
    EXPECT_EQ("19", environment.world_task_limit);
    EXPECT_EQ("20", environment.world_stockpile_limit);
    EXPECT_EQ("21", environment.world_contract_limit);
    EXPECT_EQ("22", environment.address_budget_share);
    EXPECT_EQ("23", environment.world_animal_limit);
    EXPECT_EQ("24", environment.address_stockpile_limit);

    // The same lookup now answers null for every name. The reader must turn that into empty
    // strings, the form that the parser takes as unset.
    variables.clear();
    environment = read_server_config_environment(lookup);
    EXPECT_EQ("", environment.server_port);
    EXPECT_EQ("", environment.node_seeds);
    EXPECT_EQ("", environment.debug_requests);
    EXPECT_EQ("", environment.log_max_files);
}

// The loader takes the command line that `main` hands it and the process's real environment; the
// command line wins, and "--help" is seen wherever the arguments come from.
TEST(ServerConfig, LoaderReadsTheGivenArgumentsOverTheEnvironment) {
    // The same 24 names that the test of the environment reader uses. A new variable belongs here
    // too, or a value set in the shell that runs the tests could change what the loader returns.
    const char* names[] = {"FOBBLES_SERVER_PORT", "FOBBLES_DATABASE_URL", "FOBBLES_NODE_ID", "FOBBLES_NODE_ADVERTISE",
                           "FOBBLES_NODE_SEEDS", "FOBBLES_DEBUG_REQUESTS", "FOBBLES_LOG_LEVEL", "FOBBLES_CONSOLE_LOG_LEVEL",
                           "FOBBLES_LOG_MAX_BYTES", "FOBBLES_LOG_MAX_FILES", "FOBBLES_PLAYER_CREATURE_LIMIT",
                           "FOBBLES_JOURNAL_MAX_BYTES", "FOBBLES_PLAYER_STOCKPILE_LIMIT", "FOBBLES_PLAYER_TASK_LIMIT",
                           "FOBBLES_CONTRACT_PROPOSAL_LIMIT", "FOBBLES_ADDRESS_CHUNK_CREATION_LIMIT",
                           "FOBBLES_ADDRESS_CONNECTION_LIMIT", "FOBBLES_WORLD_CREATURE_LIMIT", "FOBBLES_WORLD_TASK_LIMIT",
                           "FOBBLES_WORLD_STOCKPILE_LIMIT", "FOBBLES_WORLD_CONTRACT_LIMIT", "FOBBLES_ADDRESS_BUDGET_SHARE",
                           "FOBBLES_WORLD_ANIMAL_LIMIT", "FOBBLES_ADDRESS_STOCKPILE_LIMIT"};
    std::map<std::string, std::string> saved;
    for (const char* name : names) {
        // The text is copied into the map before the variable is removed, because the pointer from
        // getenv need not stay valid after that. A name that was not set gets no entry and so
        // stays unset at the end.
        if (const char* value = std::getenv(name)) saved[name] = value;
        unsetenv(name);
    }
    // A URL unlike the one on the command line, so the checks below can tell which source was
    // used. The 1 asks for an existing value to be overwritten.
    setenv("FOBBLES_DATABASE_URL", "postgresql:///from-environment", 1);

    const char* options[] = {"server", "--port", "4000", "--database-url", "B"};
    // The count includes the program's name, as argc does: one name and two options with their
    // values make 5.
    Server_Config_Result given = load_server_config(5, options);
    ASSERT_TRUE(given.ok) << given.error;
    EXPECT_FALSE(given.show_help);
    EXPECT_EQ(4000, given.config.port);
    EXPECT_EQ("B", given.config.database_url);

    const char* program_only[] = {"server"};
    // With no options left, the URL has to come from the variable, and the port from the built-in
    // default because its variable was removed above.
    Server_Config_Result environment_only = load_server_config(1, program_only);
    ASSERT_TRUE(environment_only.ok) << environment_only.error;
    EXPECT_EQ(DEFAULT_SERVER_PORT, environment_only.config.port);
    EXPECT_EQ("postgresql:///from-environment", environment_only.config.database_url);

    const char* help[] = {"server", "--help"};
    EXPECT_TRUE(load_server_config(2, help).show_help);

    // The URL is still set in the environment, so it is the port of 0 that makes the load fail.
    const char* bad[] = {"server", "--port", "0"};
    EXPECT_FALSE(load_server_config(3, bad).ok);

    // Removed first because the restoring loop only sets names that had a value: if the URL was
    // not set before the test, nothing else would take this one away.
    unsetenv("FOBBLES_DATABASE_URL");
    for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
}

// Pins the usage text to the letter, so adding, renaming or reordering an option or a variable
// means changing the expected text as well.
TEST(ServerConfig, UsageIsThreeInformationLines) {
    // Done before anything is printed, since the comparison includes the "[Info] " in front of
    // each line.
    install_project_logger();
    // Both streams are captured, so the test can tell not only what was printed but where. Each
    // capture has to be ended by its matching get call before that stream can be captured again.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    print_server_usage();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // The neighbouring literals are joined into one string, so despite the many source lines there
    // are just three line ends: options, variables and the note on precedence. The ranges are
    // written out as digits, so changing a limit's largest value also calls for a change here.
    EXPECT_EQ(
        "[Info] Usage: server [--port <1-65535>] [--database-url <libpq-url>] [--node-id <id>] "
        "[--node-advertise <host:port>] [--node-seed <host:port> ...] [--debug-requests] [--log-level <level>] "
        "[--console-log-level <level>] [--log-max-bytes <bytes>] [--log-max-files <count>] [--player-creature-limit <1-1000000>] "
        "[--journal-max-bytes <bytes>] [--player-stockpile-limit <1-1000000>] [--player-task-limit <1-1000000>] "
        "[--contract-proposal-limit <1-100000>] [--address-chunk-creation-limit <1-4096>] "
        "[--address-connection-limit <1-32>] [--world-creature-limit <1-1000000>] [--world-animal-limit <1-1000000>] "
        "[--world-task-limit <1-1000000>] [--world-stockpile-limit <1-1000000>] [--address-stockpile-limit <1-1000000>] "
        "[--world-contract-limit <1-1000000>] [--address-budget-share <1-100>]\n"
        "[Info] Environment: FOBBLES_SERVER_PORT, FOBBLES_DATABASE_URL, FOBBLES_NODE_ID, FOBBLES_NODE_ADVERTISE, "
        "FOBBLES_NODE_SEEDS, FOBBLES_DEBUG_REQUESTS, FOBBLES_LOG_LEVEL, FOBBLES_CONSOLE_LOG_LEVEL, FOBBLES_LOG_MAX_BYTES, "
        "FOBBLES_LOG_MAX_FILES, FOBBLES_PLAYER_CREATURE_LIMIT, FOBBLES_JOURNAL_MAX_BYTES, FOBBLES_PLAYER_STOCKPILE_LIMIT, "
        "FOBBLES_PLAYER_TASK_LIMIT, FOBBLES_CONTRACT_PROPOSAL_LIMIT, FOBBLES_ADDRESS_CHUNK_CREATION_LIMIT, "
        "FOBBLES_ADDRESS_CONNECTION_LIMIT, FOBBLES_WORLD_CREATURE_LIMIT, FOBBLES_WORLD_ANIMAL_LIMIT, FOBBLES_WORLD_TASK_LIMIT, "
        "FOBBLES_WORLD_STOCKPILE_LIMIT, FOBBLES_ADDRESS_STOCKPILE_LIMIT, FOBBLES_WORLD_CONTRACT_LIMIT, FOBBLES_ADDRESS_BUDGET_SHARE\n"
        "[Info] Command-line values override environment values.\n",
        out);
    // Usage is information and not an error, so nothing may reach the error stream.
    EXPECT_EQ("", err);
}

}  // namespace
