#pragma once

// One server per database. Two servers writing one database would prime their id counters from the same
// rows and overwrite each other's objects, so the main connection holds a session-level advisory lock of
// the database from before the first write for as long as the session lives. The chunk-generation workers
// only read and never take it. A second server finds the lock taken and does not start; a main
// connection that is reopened after a loss takes the lock again before it writes, and until it has it
// the connection counts as still lost (writes wait), so a lost session's successor never writes beside
// another server that took the database meanwhile.

#include "definitions/types.h"
#include "targets/server/database/connection/libpq_compat.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string>

// The lock's key: the eight ASCII bytes "Fobbles!" read as one big-endian 64-bit number.
constexpr s64 DB_SERVER_LOCK_KEY = 0x466F62626C657321;

// How long the start-up keeps trying when the lock is taken: a server that was just killed holds it until
// the database has noticed that its session is gone, which takes a moment.
constexpr f64 DB_SERVER_LOCK_STARTUP_WAIT_SECONDS = 5.0;

// The name this server gives its main session (application_name), which a second server reads to say who
// holds the database: this host's name and this process's id.
std::string db_server_session_name();

// Takes the lock on the backend's connection at start-up, blocking (the start-up's stop check may abandon
// it). When another session holds it for longer than the start-up wait, logs the error line naming the
// holder as far as the database tells it, and fails.
DbResult db_take_server_lock(PostgresBackend& backend);

// Who holds the lock, in words, from pg_locks and pg_stat_activity (its process on the database, its
// client address and application name, as far as this role may see them); empty when nobody does.
std::string db_server_lock_holder(PGconn* conn);

// The lock taken again on a reopened connection without blocking: send once, then poll until the answer.
enum DB_SERVER_LOCK_POLL : u8 {
    DB_SERVER_LOCK_PENDING = 0,
    DB_SERVER_LOCK_TAKEN = 1,
    DB_SERVER_LOCK_HELD_ELSEWHERE = 2,
    DB_SERVER_LOCK_FAILED = 3,
};
// False when the statement could not be sent. The connection must be non-blocking and not in pipeline mode.
bool db_send_server_lock(PGconn* conn);
// PENDING until the query has ended; `answer` starts PENDING and keeps the statement's answer between calls.
DB_SERVER_LOCK_POLL db_poll_server_lock(PGconn* conn, DB_SERVER_LOCK_POLL& answer);
