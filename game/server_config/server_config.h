#pragma once

// The server's configuration: its environment variables and the command-line options, nothing else.
// Command-line values override environment values, except that every "--node-seed" adds to the seeds
// of FOBBLES_NODE_SEEDS. Parsing stops at the first error and reports it as text; only
// `print_server_usage` writes anything.

#include "definitions/logger.h"
#include "definitions/types.h"
#include "engine/log_file.h"
#include "game/server_config/cluster_endpoint.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

constexpr u16 DEFAULT_SERVER_PORT = 3791;
// How many creatures one player may own unless configured otherwise: room for any colony in play.
inline constexpr s64 DEFAULT_PLAYER_CREATURE_LIMIT = 1000;

// How many stockpiles one player may have, and how many tasks one player's task store may hold before the
// player's commands may add no more, unless configured otherwise. A colony keeps a handful of stockpiles;
// a hundred, none sharing a tile, cover a hundred chunks. A whole chunk of area work is 1024 tasks, a
// building two: 2048 is two chunks of work queued at once, two tasks for every creature a player may own.
// Every task goes to each client that logs in, before its login reply, and to every client online as it
// is made: the bound is also how much one player's work may hold up another's login or replies.
inline constexpr s64 DEFAULT_PLAYER_STOCKPILE_LIMIT = 100;
inline constexpr s64 DEFAULT_PLAYER_TASK_LIMIT = 2048;
inline constexpr s64 MAX_PLAYER_STOCKPILE_LIMIT = 1000000;
inline constexpr s64 MAX_PLAYER_TASK_LIMIT = 1000000;
// Contract proposals the players of one address may send in a minute unless configured otherwise. A player
// proposes a contract after talking it over; a few a minute is a busy household, thirty is a script.
inline constexpr s64 DEFAULT_CONTRACT_PROPOSALS_PER_MINUTE = 30;
inline constexpr s64 MAX_CONTRACT_PROPOSALS_PER_MINUTE = 100000;
// Chunks the subscriptions of one address's players may create in a run unless configured otherwise: a
// quarter of the chunk store (4096), as much as one player may. A bound above the store bounds nothing.
inline constexpr s64 DEFAULT_ADDRESS_CHUNK_CREATION_LIMIT = 1024;
inline constexpr s64 MAX_ADDRESS_CHUNK_CREATION_LIMIT = 4096;
// Connections one address may hold at once, logged in or not, unless configured otherwise: a household or
// a LAN behind one address plays on a quarter of the host's 32 slots, and one address holding them all
// would keep every other client out. A bound above the host's slots bounds nothing.
inline constexpr s64 DEFAULT_ADDRESS_CONNECTION_LIMIT = 8;
inline constexpr s64 MAX_ADDRESS_CONNECTION_LIMIT = 32;
// What the players' commands may make the whole world keep, unless configured otherwise, and the share of
// each that the accounts one address created may hold together. Every Fobble, spawned animal, live task,
// stockpile and kept contract costs every frame, every login or both, whoever owns it: the per-player
// bounds keep one account in check, these keep the world (and so every player's frame and login) in check
// however many accounts there are. The load harness's scenario e fills every one of them under 32 clients
// (README).
//
// Fobbles and spawned animals have budgets of their own, so that animals (which the game's rules keep for
// good: nothing hunts an owned one) never take the Fobbles' place. The stockpiles' budget is sized so that
// a world whose every home (about 3 800 fill the chunk store) keeps eight never meets it: nothing gives a
// stockpile back, so a budget honest play reaches would refuse every later player for good. An address's
// stockpiles have a bound of their own (the old quarter of 1024), a percent of that budget being far more
// than one household needs.
inline constexpr s64 DEFAULT_WORLD_CREATURE_LIMIT = 8192;
inline constexpr s64 DEFAULT_WORLD_ANIMAL_LIMIT = 2048;
inline constexpr s64 DEFAULT_WORLD_TASK_LIMIT = 16384;
inline constexpr s64 DEFAULT_WORLD_STOCKPILE_LIMIT = 32768;
inline constexpr s64 DEFAULT_ADDRESS_STOCKPILE_LIMIT = 256;
inline constexpr s64 DEFAULT_WORLD_CONTRACT_LIMIT = 4096;
inline constexpr s64 MAX_WORLD_LIMIT = 1000000;
// An address's share, in percent of each budget but the stockpiles': a quarter, as its connections are a
// quarter of the slots.
inline constexpr s64 DEFAULT_ADDRESS_BUDGET_PERCENT = 25;

// The bounds of the log settings. A file bound below a page would close a file for nearly every line;
// more files than one day's numbers are never needed to keep a bounded log.
constexpr s64 LOG_MAX_BYTES_LOWEST = 4096;
constexpr s64 LOG_MAX_BYTES_HIGHEST = 1ll << 40;
constexpr s64 LOG_MAX_FILES_HIGHEST = 9999;
// The bound of the write journal (the writes the database could not take yet). A few frames of writes at the
// least; 1 GiB by default keeps a long outage of a busy world.
constexpr s64 JOURNAL_MAX_BYTES_LOWEST = 1ll << 20;
constexpr s64 JOURNAL_MAX_BYTES_HIGHEST = 1ll << 40;
constexpr s64 JOURNAL_DEFAULT_MAX_BYTES = 1ll << 30;

struct Server_Config {
    u16 port = DEFAULT_SERVER_PORT;  // UDP port of the client host
    std::string database_url;        // libpq connection URL; required
    std::string node_id;             // this server's id among the server nodes
    Cluster_Endpoint node_advertise;  // how other nodes reach this one; present when its host is non-empty
    std::vector<Cluster_Endpoint> node_seeds;  // FOBBLES_NODE_SEEDS first, then each "--node-seed"
    // The requests that reset the world, set its clock and read anyone's state answer only when this is on.
    bool debug_requests = false;
    // What the log file and the console keep. The file leaves out, by default, the lines written per
    // database statement, batch and path step; the console keeps what happens (start-up, logins, warnings)
    // without the file's sign of life and summaries, so that a service manager that stores it stays small.
    Log_Output_Level log_level = Log_Output_Level::VERBOSE;
    Log_Output_Level console_log_level = Log_Output_Level::INFO;
    // The size at which a log file is closed and the next one begun, and how many log files are kept.
    s64 log_max_bytes = LOG_FILE_DEFAULT_MAX_BYTES;
    s64 log_max_files = LOG_FILE_DEFAULT_MAX_FILES;
    // How many creatures one player may own; a spawn past it is refused.
    s64 player_creature_limit = DEFAULT_PLAYER_CREATURE_LIMIT;
    // The size the write journal may reach; past it frames wait for the database.
    s64 journal_max_bytes = JOURNAL_DEFAULT_MAX_BYTES;

    // How many stockpiles one player may have; one past it, or one over a tile of another of the player's
    // stockpiles, is refused.
    s64 player_stockpile_limit = DEFAULT_PLAYER_STOCKPILE_LIMIT;
    // How many tasks one player's store may hold; a command that would add one past it is refused.
    s64 player_task_limit = DEFAULT_PLAYER_TASK_LIMIT;
    // Contract proposals the players of one address may send per minute; the rest are refused.
    s64 contract_proposals_per_minute = DEFAULT_CONTRACT_PROPOSALS_PER_MINUTE;
    // Chunks the subscriptions of one address's players may create in a run; past it they are refused.
    s64 address_chunk_creation_limit = DEFAULT_ADDRESS_CHUNK_CREATION_LIMIT;
    // Connections one address may hold at once; one more is refused at its connect.
    s64 address_connection_limit = DEFAULT_ADDRESS_CONNECTION_LIMIT;
    // The world's budgets for what players' commands make it keep, and an address's share of each (percent;
    // the stockpiles' share is a number of its own). The creature budget is the Fobbles'.
    s64 world_creature_limit = DEFAULT_WORLD_CREATURE_LIMIT;
    s64 world_animal_limit = DEFAULT_WORLD_ANIMAL_LIMIT;
    s64 world_task_limit = DEFAULT_WORLD_TASK_LIMIT;
    s64 world_stockpile_limit = DEFAULT_WORLD_STOCKPILE_LIMIT;
    s64 address_stockpile_limit = DEFAULT_ADDRESS_STOCKPILE_LIMIT;
    s64 world_contract_limit = DEFAULT_WORLD_CONTRACT_LIMIT;
    s64 address_budget_percent = DEFAULT_ADDRESS_BUDGET_PERCENT;

    bool operator==(const Server_Config&) const = default;
};

struct Server_Config_Result {
    bool ok = false;         // usable, or "--help" was met
    bool show_help = false;  // "--help" was met; `ok` is then true as well
    Server_Config config;    // what was read so far
    std::string error;       // the first error's message; empty when `ok`
};

// The texts of the variables; an unset variable is the empty text, and the empty text counts as unset.
struct Server_Config_Environment {
    std::string server_port;     // FOBBLES_SERVER_PORT
    std::string database_url;    // FOBBLES_DATABASE_URL
    std::string node_id;         // FOBBLES_NODE_ID
    std::string node_advertise;  // FOBBLES_NODE_ADVERTISE
    std::string node_seeds;      // FOBBLES_NODE_SEEDS
    std::string debug_requests;  // FOBBLES_DEBUG_REQUESTS
    std::string log_level;          // FOBBLES_LOG_LEVEL
    std::string console_log_level;  // FOBBLES_CONSOLE_LOG_LEVEL
    std::string log_max_bytes;      // FOBBLES_LOG_MAX_BYTES
    std::string log_max_files;      // FOBBLES_LOG_MAX_FILES
    std::string player_creature_limit;  // FOBBLES_PLAYER_CREATURE_LIMIT
    std::string journal_max_bytes;      // FOBBLES_JOURNAL_MAX_BYTES

    std::string player_stockpile_limit;  // FOBBLES_PLAYER_STOCKPILE_LIMIT
    std::string player_task_limit;       // FOBBLES_PLAYER_TASK_LIMIT
    std::string contract_proposal_limit;        // FOBBLES_CONTRACT_PROPOSAL_LIMIT
    std::string address_chunk_creation_limit;   // FOBBLES_ADDRESS_CHUNK_CREATION_LIMIT
    std::string address_connection_limit;       // FOBBLES_ADDRESS_CONNECTION_LIMIT
    std::string world_creature_limit;    // FOBBLES_WORLD_CREATURE_LIMIT
    std::string world_animal_limit;      // FOBBLES_WORLD_ANIMAL_LIMIT
    std::string world_task_limit;        // FOBBLES_WORLD_TASK_LIMIT
    std::string world_stockpile_limit;   // FOBBLES_WORLD_STOCKPILE_LIMIT
    std::string address_stockpile_limit; // FOBBLES_ADDRESS_STOCKPILE_LIMIT
    std::string world_contract_limit;    // FOBBLES_WORLD_CONTRACT_LIMIT
    std::string address_budget_share;    // FOBBLES_ADDRESS_BUDGET_SHARE
};

// Reads the process's own environment and parses it with the command line that `main` was given
// (`argv[0]`, the program, first).
Server_Config_Result load_server_config(int argc, const char* const* argv);

// Reads the variables, in the order above, through `lookup` (null for an unset variable).
Server_Config_Environment read_server_config_environment(const char* (*lookup)(const char* name));

// The whole rule set. `arguments` begins with the program's own path, which is not looked at. "--help" as
// an option of its own (not as another option's value) wins over every error.
Server_Config_Result parse_server_config(std::span<const std::string> arguments, const Server_Config_Environment& environment);

struct Server_Port_Result {
    bool ok = false;
    u16 port = 0;  // 0 on failure
    std::string error;
};

struct Creature_Limit_Result {
    bool ok = false;
    s64 limit = 0;  // 0 on failure
    std::string error;
};

struct Cluster_Endpoint_Result {
    bool ok = false;
    Cluster_Endpoint endpoint;  // the empty endpoint on failure
    std::string error;
};

struct Cluster_Seed_List_Result {
    bool ok = false;
    std::string error;
};

// Spaces and tabs, an optional sign, spaces and tabs, then decimal digits and nothing else; the value
// must lie from 1 through 65535. `name` (the variable or option) goes into the message.
Server_Port_Result parse_server_port(std::string_view text, std::string_view name);

// Decimal digits only (no sign, no blanks), a value from 1 through `MAX_PLAYER_CREATURE_LIMIT`. `name`
// (the variable or option) goes into the message.
inline constexpr s64 MAX_PLAYER_CREATURE_LIMIT = 1000000;
Creature_Limit_Result parse_player_creature_limit(std::string_view text, std::string_view name);

// The same rule for the other per-player bounds, the value from 1 through `highest`.
using Player_Limit_Result = Creature_Limit_Result;
Player_Limit_Result parse_player_limit(std::string_view text, std::string_view name, s64 highest);

// "host:port", split at the last ':'; the host is kept exactly as written.
Cluster_Endpoint_Result parse_cluster_endpoint(std::string_view text, std::string_view name);

// A comma-separated list of endpoints, appended to `seeds` in order; empty pieces are skipped and
// nothing is trimmed.
Cluster_Seed_List_Result parse_cluster_seed_list(std::string_view text, std::string_view name, std::vector<Cluster_Endpoint>& seeds);

struct Debug_Requests_Switch_Result {
    bool ok = false;
    bool on = false;
    std::string error;
};

// "1", "true" or "on" turn it on, "0", "false" or "off" off; each compared whole and case-sensitively,
// since a switch that opens the world to every player must not be turned on by a near miss.
Debug_Requests_Switch_Result parse_debug_requests_switch(std::string_view text);

struct Log_Level_Setting_Result {
    bool ok = false;
    Log_Output_Level level = Log_Output_Level::DEBUG;
    std::string error;
};

// One of "error", "warning", "info", "verbose", "debug", whole and case-sensitive.
Log_Level_Setting_Result parse_log_level_setting(std::string_view text, std::string_view name);

struct Log_Bound_Result {
    bool ok = false;
    s64 value = 0;
    std::string error;
};

// Decimal digits only, the value from `lowest` through `highest`; `what` names the unit in the message.
Log_Bound_Result parse_log_bound(std::string_view text, std::string_view name, s64 lowest, s64 highest, std::string_view what);

// 1 to 64 bytes, each an ASCII letter, a digit, '_', '-' or '.'.
bool is_valid_node_id(std::string_view node_id);

// Logs the three usage lines as information lines.
void print_server_usage();
