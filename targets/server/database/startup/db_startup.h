#pragma once

// The database steps of the server's start-up and shutdown hooks, on the main back end.

#include "definitions/types.h"

#include <string>
#include <string_view>

struct DbUnsavedCounts;

struct Server_Runtime_State;

// Connects, takes the database's server lock (db_server_lock.h) and migrates. False when the connection
// failed, another server holds the database or a stop request abandoned a wait (the start-up then stops);
// a failed migration logs, disconnects and ends the process with exit code 1.
bool server_database_connect_and_migrate(std::string_view url);
// Replays the write journal a run that did not finish left under the game root (db_write_journal.h), then
// empties it and keeps it open for this run's writes, bounded by `journal_max_bytes`. After the migrations,
// before anything is loaded. False (logged) stops the start-up; the journal is then kept as it was.
bool server_database_replay_write_journal(s64 journal_max_bytes);
// Primes the id counters; false (with its error line) stops the start-up.
bool server_database_initialize_ids(Server_Runtime_State& state);
// Enters non-blocking pipeline mode; false stops the start-up.
bool server_database_start_pipeline();
// The pipeline's start-up line.
void server_database_log_ready();
// The database the main connection reached, for an operator: its name and its host (or socket folder),
// never the password or the rest of the connection's settings.
std::string server_database_name();
std::string server_database_host();

// Stores everything the server promised to store: repeats `flush` (the frame flush of the dirty queues),
// sync and drain until nothing unsaved is left or a drain passes its limit without progress, then leaves
// pipeline mode. What could not be stored is named in one error line. False when anything was dropped.
bool server_database_shutdown_drain(void (*flush)() = nullptr);
// Closes the main connection; its line is written when the start-up had opened it.
void server_database_disconnect();
