/*
 * Turns the harness's command line into a Load_Options and holds the usage text that describes it.
 * The arguments are read twice: the first pass looks for the scenario alone and sets its defaults,
 * the second applies the options by name, so a named value wins over a scenario's default in
 * either order. The number helpers refuse text that is not wholly a number and negative values;
 * tighter ranges are tested beside the option concerned. A refused command line can leave the
 * options partly changed, so the caller must go by the returned bool.
 */
#include "bench/load/load_options.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace {

// Copies the view because strtod needs a terminated string, which a view does not promise. The end
// pointer must reach the end of the copy, so "5s" is refused after the 5 is read. `out` is written
// even when the answer is false, and a NaN is refused because it fails the comparison with 0.
bool parse_number(std::string_view text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const std::string copy(text);
    out = std::strtod(copy.c_str(), &end);
    return end == copy.c_str() + copy.size() && out >= 0;
}

// from_chars takes no leading blank or plus sign, reports an error on empty text, and on a number
// too large for an int leaves `out` as it was. "-3" does parse, so `out` already holds -3 when the
// last test refuses it.
bool parse_int(std::string_view text, int& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out >= 0;
}

// "0,1", "0-3" or a mix of both.
bool parse_cpu_list(std::string_view text, std::vector<int>& out) {
    // Cleared first, so a repeated option replaces the earlier list instead of adding to it. A
    // list refused halfway still leaves the cores read up to there: "0,x" leaves 0.
    out.clear();
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        // Without a comma the position is npos, and substr then takes the whole rest, so the last
        // part needs no case of its own.
        const std::string_view part = text.substr(0, comma);
        const std::size_t dash = part.find('-');
        int first = 0, last = 0;
        // A lone number is a range of one: "3" gives 3 to 3. "3-1" is refused for running
        // backwards, and "-1" because the text before its dash is empty.
        if (dash == std::string_view::npos) {
            if (!parse_int(part, first)) return false;
            last = first;
        } else if (!parse_int(part.substr(0, dash), first) || !parse_int(part.substr(dash + 1), last) || last < first) {
            return false;
        }
        // Cores go in as written, neither sorted nor made unique: "0-2,1" gives 0, 1, 2, 1.
        for (int cpu = first; cpu <= last; ++cpu) out.push_back(cpu);
        // The text left after the last part is empty, which ends the loop. A comma at the very end
        // also leaves nothing, so "0," is read as "0", while "0,,1" fails on its empty middle
        // part.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    // Only an empty text comes here without a core, since a part that parses adds at least one.
    return !out.empty();
}

}  // namespace

// The defaults in brackets are written out by hand: they repeat the initial values in Load_Options
// and the scenario values set in parse_load_options, so a change there must be made here too.
std::string load_usage() {
    return "usage: load_harness [--scenario a|b|c|d|e|f] [--duration S] [--server-cpus LIST] [options]\n"
           "  --scenario a|b|c|d|e|f    a: 25 chunks a player, no work; b: a with fobbles at work; c: the chunk\n"
           "                            store full, ~4000 working fobbles; d: b with one slow reader; e: b with\n"
           "                            every world budget full but the stockpiles'; f: a world's history, see\n"
           "                            below (default a)\n"
           "  --duration S              the measured window in seconds (60)\n"
           "  --server-cpus LIST        pin the server to these cores (\"0,1\", \"0-3\"); the clients and the database keep off them\n"
           "  --clients N               players (32)\n"
           "  --client-threads N        threads servicing the clients (4)\n"
           "  --idle S                  seconds of the idle measurement before the clients come (10)\n"
           "  --settle S                seconds between the work sent and the window (15)\n"
           "  --setup-timeout S         the most the logins and chunks may take, and in f each start too (300)\n"
           "  --fobbles N               fobbles each player asks for beside its first (b, d: 31; c: 124; e: 260)\n"
           "  --trees N                 trees selected at once per player (120)\n"
           "  --later-trees N           trees selected later per player (40)\n"
           "  --later-trees-after S     seconds after the first ones (20)\n"
           "  --stockpiles N            3 x 3 stockpiles at most per player (4)\n"
           "  --cows N                  cows each player asks for (e: 300)\n"
           "  --sown-chunks N           chunks of the home and its ring each player sows whole (e: 2)\n"
           "  --contracts N             closed contracts stored among the players before the start (e: 4096)\n"
           "  --slow-reader-ms MS       the last client services its host only this often (d: 300)\n"
           "  --handshake-flood N       after the idle measurement, measure the server again without clients under N connects a\n"
           "                            second that never answer the verify (0: none)\n"
           "  --handshake-flood-addresses N  the addresses the flood comes from, 1-5000 (64)\n"
           "  --ping-interval S         how often each client asks for a reply it times (1)\n"
           "  --stop-wait S             how long the stop request may take before a kill (60)\n"
           "  --console-level LEVEL     the server's console level (warning)\n"
           "  --keep-logs DIR           copy the server's log files here at the end\n"
           "  --server PATH             another server binary than the one built beside the harness\n"
           "  --history-addresses N     f: addresses of three players each, every player with its home (128)\n"
           "  --extra-accounts N        f: accounts stored beside them that never log in (20000)\n"
           "  --storm N                 f: logins sent at once after a restart (16)\n"
           "\n"
           "Scenario f makes a world through the server: the players of --history-addresses addresses, three an\n"
           "address, each logged in once from its address until its home chunk is ready. A copy of that world\n"
           "then gets, stored as the server stores them, each address's share of the stockpiles' budget (100,\n"
           "100 and 56 stockpiles of 1 x 3 tiles in its players' homes: 32 768 for 128 addresses) and\n"
           "--extra-accounts accounts more (ten to an address, none logged in, none with a chunk). Both worlds\n"
           "are measured in the same run, the homes-only one first, each figure of the history beside it:\n"
           "  idle frame rate (target >= 0.95 of it) and CPU a frame (target within 0.3 ms), no client;\n"
           "  every start to the ready line, three a world (target: mean <= 1.2 x its mean + 2 s);\n"
           "  a newcomer's login reply, every player and stockpile before it, read at full speed (target <= 3 s);\n"
           "  after a restart, --storm logins at once of stored players, each from its own address and read at\n"
           "  full speed (target: all answered <= 3 s, none dropped), and meanwhile the replies of another\n"
           "  player logged in before them (target <= 0.3 s);\n"
           "  scenario b's players at work (--clients, --duration, ...; the world's stockpile budget raised by\n"
           "  what they lay) (target: frame rate >= 0.9 of it; the stockpile hauls of both are printed).\n";
}

// Works on the options as the caller passes them in: whatever neither the scenario nor an argument
// names keeps the value it came with.
bool parse_load_options(int argc, char** argv, Load_Options& options, std::string& error) {
    // The scenario first: its defaults give way to any option named beside it, wherever it stands.
    for (int i = 1; i + 1 < argc; ++i) {
        // The loop stops one short of the end, so a --scenario without a value is passed over here
        // and reported by the second pass.
        if (std::string_view(argv[i]) != "--scenario") continue;
        const std::string_view value = argv[i + 1];
        // The length is tested first, so an empty value is refused before its first letter is
        // read.
        if (value.size() != 1 || value[0] < 'a' || value[0] > 'f') {
            error = "--scenario takes a, b, c, d, e or f";
            return false;
        }
        // With several --scenario options the last one stands, and since the defaults are set
        // after the loop, nothing of the earlier ones remains.
        options.scenario = value[0];
    }
    // Scenarios a, b and f set nothing here and keep the values the options came with.
    if (options.scenario == 'c') options.extra_fobbles = 124;
    if (options.scenario == 'd') options.slow_reader_ms = 300;
    if (options.scenario == 'e') {
        // Past each player's part of the Fobbles' budget (8192 over 32) and of the animals' (2048 over 32).
        options.extra_fobbles = 260;
        // With the default 32 clients this asks for 32 x 300 = 9600 cows against a budget of 2048,
        // or 64 a player. For the Fobbles a player's part is 8192 / 32 = 256, which 260 just
        // passes.
        options.cows = 300;
        options.sown_chunks = 2;
        options.stockpiles = 40;
        options.contracts = 4096;
    }

    for (int i = 1; i < argc; ++i) {
        const std::string_view name = argv[i];
        // Tested before the check for a value, since help takes none. The error is cleared because
        // an empty one is how the caller tells help from a bad command line.
        if (name == "--help" || name == "-h") {
            error.clear();
            return false;
        }
        // Past this point an option must have a value, so a last word standing alone is refused
        // before its name is looked up; hence the message that covers both causes.
        if (i + 1 >= argc) {
            error = "unknown option or missing value: " + std::string(name);
            return false;
        }
        // Moves past the value as well, so a value that looks like an option is not read as one.
        const std::string_view value = argv[++i];
        bool ok = true;
        // The first pass has already checked and stored it; the empty branch keeps it from ending
        // as an unknown option.
        if (name == "--scenario") {
        } else if (name == "--duration") {
            // Zero is refused because run_players divides its rates by the length of the window.
            ok = parse_number(value, options.duration_seconds) && options.duration_seconds > 0;
        } else if (name == "--server-cpus") {
            ok = parse_cpu_list(value, options.server_cpus);
        } else if (name == "--clients") {
            // At least one, since run_players divides its sums by the number of clients.
            ok = parse_int(value, options.clients) && options.clients > 0;
        } else if (name == "--client-threads") {
            ok = parse_int(value, options.client_threads) && options.client_threads > 0;
        } else if (name == "--idle") {
            ok = parse_number(value, options.idle_seconds) && options.idle_seconds >= 2;
        } else if (name == "--settle") {
            ok = parse_number(value, options.settle_seconds);
        } else if (name == "--setup-timeout") {
            ok = parse_number(value, options.setup_timeout_seconds);
        } else if (name == "--fobbles") {
            ok = parse_int(value, options.extra_fobbles);
        } else if (name == "--trees") {
            ok = parse_int(value, options.trees);
        } else if (name == "--later-trees") {
            ok = parse_int(value, options.later_trees);
        } else if (name == "--later-trees-after") {
            ok = parse_number(value, options.later_trees_after_seconds);
        } else if (name == "--stockpiles") {
            ok = parse_int(value, options.stockpiles);
        } else if (name == "--cows") {
            ok = parse_int(value, options.cows);
        } else if (name == "--sown-chunks") {
            // The home and the ring of eight around it make 3 x 3 = 9 chunks, the most a player
            // can be asked to sow.
            ok = parse_int(value, options.sown_chunks) && options.sown_chunks <= 9;
        } else if (name == "--contracts") {
            ok = parse_int(value, options.contracts);
        } else if (name == "--slow-reader-ms") {
            ok = parse_int(value, options.slow_reader_ms);
        } else if (name == "--handshake-flood") {
            ok = parse_int(value, options.handshake_flood) && options.handshake_flood >= 0;
        } else if (name == "--handshake-flood-addresses") {
            ok = parse_int(value, options.handshake_flood_addresses) && options.handshake_flood_addresses >= 1 &&
                 options.handshake_flood_addresses <= 5000;
        } else if (name == "--ping-interval") {
            ok = parse_number(value, options.ping_interval_seconds) && options.ping_interval_seconds > 0;
        } else if (name == "--stop-wait") {
            ok = parse_number(value, options.stop_wait_seconds);
        } else if (name == "--history-addresses") {
            ok = parse_int(value, options.history_addresses) && options.history_addresses >= 2;
        } else if (name == "--extra-accounts") {
            ok = parse_int(value, options.extra_accounts);
        } else if (name == "--storm") {
            ok = parse_int(value, options.storm_logins) && options.storm_logins > 0;
        } else if (name == "--console-level") {
            // The text options are stored as given, with no check here of the level or the paths.
            options.console_level = value;
        } else if (name == "--keep-logs") {
            options.keep_logs = value;
        } else if (name == "--server") {
            options.server_binary = value;
        } else {
            error = "unknown option: " + std::string(name);
            return false;
        }
        // Shared by the branches above. The refused number may already be in the options by now,
        // so they are not to be used after this.
        if (!ok) {
            error = "bad value for " + std::string(name) + ": " + std::string(value);
            return false;
        }
    }
    // Tested only now because both numbers can come from any place on the line, and the slow
    // reader from scenario d as well: "--scenario d --clients 1" has 300 ms and one client and is
    // refused, while adding "--slow-reader-ms 0" lets it pass.
    if (options.slow_reader_ms > 0 && options.clients < 2) {
        error = "a slow reader needs at least two clients";
        return false;
    }
    return true;
}
