#include "targets/server/database/connection/db_server_lock.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "targets/server/database/connection/db_blocking_wait.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <thread>

namespace {

// Takes the lock and names the session in one statement, so a reopened connection needs one round trip.
// The name is set whether or not the lock is taken; a connection that did not take it is closed anyway.
constexpr const char* LOCK_SQL = "SELECT pg_try_advisory_lock($1::int8), set_config('application_name', $2, false)";

// pg_locks shows a 64-bit advisory key as its high half in classid, its low half in objid, objsubid 1.
constexpr const char* HOLDER_SQL =
    "SELECT a.pid::text, coalesce(host(a.client_addr), ''), coalesce(a.client_port::text, ''), "
    "coalesce(a.application_name, '') "
    "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
    "WHERE l.locktype = 'advisory' AND l.granted AND l.objsubid = 1 "
    "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
    "AND l.classid = $1::int8::oid AND l.objid = $2::int8::oid AND l.pid <> pg_backend_pid() "
    "LIMIT 1";

struct Lock_Parameters {
    std::string key = std::to_string(DB_SERVER_LOCK_KEY);
    std::string name = db_server_session_name();
    const char* values[2] = {key.c_str(), name.c_str()};
};

// The outcome of the lock statement's result: taken, held by another session, or failed.
DB_SERVER_LOCK_POLL lock_outcome(PGresult* result) {
    if (!result || PQresultStatus(result) != PGRES_TUPLES_OK || PQntuples(result) != 1) return DB_SERVER_LOCK_FAILED;
    return PQgetvalue(result, 0, 0)[0] == 't' ? DB_SERVER_LOCK_TAKEN : DB_SERVER_LOCK_HELD_ELSEWHERE;
}

std::string result_error(PGconn* conn, PGresult* result) {
    std::string text = result ? PQresultErrorMessage(result) : "";
    if (text.empty() && conn) text = PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? std::string("no reason given") : text;
}

}  // namespace

std::string db_server_session_name() {
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return sprint("fobbles server on % pid %", host[0] ? host : "unknown host", static_cast<s64>(getpid()));
}

std::string db_server_lock_holder(PGconn* conn) {
    const u64 key = static_cast<u64>(DB_SERVER_LOCK_KEY);
    const std::string high = std::to_string(key >> 32);
    const std::string low = std::to_string(key & 0xFFFFFFFFu);
    const char* values[2] = {high.c_str(), low.c_str()};
    PGresult* result = db_exec_params_waiting(conn, HOLDER_SQL, 2, nullptr, values, nullptr, nullptr, 0);
    std::string holder;
    if (result && PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
        holder = sprint("database process %", PQgetvalue(result, 0, 0));
        const std::string address = PQgetvalue(result, 0, 1);
        const std::string port = PQgetvalue(result, 0, 2);
        const std::string application = PQgetvalue(result, 0, 3);
        // A session over a Unix socket has no client address; one this role may not see shows none either.
        if (!address.empty()) holder += sprint(", client %", port.empty() || port == "-1" ? address : address + ":" + port);
        if (!application.empty()) holder += sprint(", application \"%\"", application);
    }
    if (result) PQclear(result);
    return holder;
}

DbResult db_take_server_lock(PostgresBackend& backend) {
    DbResult outcome;
    Lock_Parameters parameters;
    const f64 give_up_at = clock_seconds() + DB_SERVER_LOCK_STARTUP_WAIT_SECONDS;
    for (;;) {
        PGresult* result = db_exec_params_waiting(backend.conn, LOCK_SQL, 2, nullptr, parameters.values, nullptr, nullptr, 0);
        DB_SERVER_LOCK_POLL taken = lock_outcome(result);
        if (taken == DB_SERVER_LOCK_FAILED) {
            outcome.error = sprint("Could not take the server lock of the database: %", result_error(backend.conn, result));
            if (result) PQclear(result);
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", outcome.error);
            return outcome;
        }
        if (result) PQclear(result);
        if (taken == DB_SERVER_LOCK_TAKEN) {
            outcome.ok = true;
            return outcome;
        }
        if (db_blocking_wait_is_abandoned()) {
            outcome.error = "Taking the server lock abandoned: the server is stopping.";
            return outcome;
        }
        if (clock_seconds() >= give_up_at) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const std::string holder = db_server_lock_holder(backend.conn);
    outcome.error = sprint("Cannot start: the database is in use by another server (%).",
                           holder.empty() ? std::string("the database does not say which") : holder);
    log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", outcome.error);
    return outcome;
}

bool db_send_server_lock(PGconn* conn) {
    Lock_Parameters parameters;
    if (!PQsendQueryParams(conn, LOCK_SQL, 2, nullptr, parameters.values, nullptr, nullptr, 0)) return false;
    return PQflush(conn) >= 0;
}

DB_SERVER_LOCK_POLL db_poll_server_lock(PGconn* conn, DB_SERVER_LOCK_POLL& answer) {
    const int unsent = PQflush(conn);
    if (unsent < 0) return DB_SERVER_LOCK_FAILED;
    if (unsent > 0) return DB_SERVER_LOCK_PENDING;
    if (!PQconsumeInput(conn)) return DB_SERVER_LOCK_FAILED;
    // The statement's row comes first and the end of the query after it, perhaps in a later packet: the
    // answer is kept until the connection is free for the pipeline.
    while (!PQisBusy(conn)) {
        PGresult* result = PQgetResult(conn);
        if (!result) return answer == DB_SERVER_LOCK_PENDING ? DB_SERVER_LOCK_FAILED : answer;
        if (answer == DB_SERVER_LOCK_PENDING) answer = lock_outcome(result);
        PQclear(result);
    }
    return DB_SERVER_LOCK_PENDING;
}
