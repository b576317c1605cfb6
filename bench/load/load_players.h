#pragma once

// The players of a run against a started server: they log in over ENet, take their chunks and (but in
// scenario a) their work, the world settles, a window is measured, a newcomer logs in, and last the
// server is asked to stop (SIGINT) with the clients still connected. Every scenario with players runs
// this, the world's history too (its working players).

#include "bench/load/load_options.h"
#include "bench/load/load_report.h"
#include "bench/load/load_server.h"

#include <cstdint>
#include <string>

// Where the newcomer connects from: an address no player of a run uses.
inline constexpr const char* NEWCOMER_ADDRESS = "127.2.0.1";

// Fills the set-up, window, newcomer, stop and client figures of `result`; false with `error` when the
// server ended before the window began.
bool run_players(Server_Process& server, const Temporary_Game_Root& root, const Log_Mark& before_start, std::uint16_t port,
                 const Load_Options& options, Load_Result& result, std::string& error);
