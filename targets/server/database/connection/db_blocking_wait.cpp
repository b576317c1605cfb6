#include "targets/server/database/connection/db_blocking_wait.h"

#include "definitions/format.h"
#include "engine/platform/clock.h"

std::atomic<bool (*)()> db_blocking_wait_abandoned{nullptr};

namespace {

thread_local const std::atomic<bool>* thread_give_up_flag = nullptr;

// The statement under way stops on the server too: a read waiting for another session's lock would
// otherwise hold the lock queue, and the connection, after its caller has gone. The cancel request waits for
// the server's word; a server that never gives it holds this thread, which a bounded stop then leaves.
void cancel_on_server(PGconn* conn) {
    PGcancel* cancel = PQgetCancel(conn);
    if (!cancel) return;
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
}

// The longest one wait on the socket lasts before the abandon check is asked again.
constexpr pg_usec_time_t DB_WAIT_SLICE_USEC = 100000;

// Waits one slice for the socket. False when the slice passed without the socket being ready and the
// abandon check asks to give up: only a server that has stayed silent for a whole slice is abandoned,
// so a stop during a start-up whose database answers lets the step finish, and the start-up then ends
// cleanly before its next step.
bool wait_for_socket(PGconn* conn, bool for_read, bool for_write) {
    pg_usec_time_t end = PQgetCurrentTimeUSec() + DB_WAIT_SLICE_USEC;
    return PQsocketPoll(PQsocket(conn), for_read, for_write, end) != 0 || !db_blocking_wait_is_abandoned();
}

// Collects the results of a sent query the way PQexec does: the last one, except that an error is kept
// over the results after it.
PGresult* collect_results(PGconn* conn) {
    PGresult* kept = nullptr;
    for (;;) {
        // Anything still unsent leaves first; a flush that cannot finish yet waits for the socket.
        int unsent;
        bool abandoned = false;
        while (!abandoned && (unsent = PQflush(conn)) == 1) abandoned = !wait_for_socket(conn, true, true);
        while (!abandoned && unsent == 0 && PQisBusy(conn)) {
            abandoned = !wait_for_socket(conn, true, false);
            if (!abandoned && !PQconsumeInput(conn)) break;
        }
        if (abandoned) {
            cancel_on_server(conn);
            if (kept) PQclear(kept);
            return PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR);
        }
        PGresult* result = PQgetResult(conn);
        if (!result) break;
        bool kept_error = kept && PQresultStatus(kept) == PGRES_FATAL_ERROR;
        if (kept_error) {
            PQclear(result);
        } else {
            if (kept) PQclear(kept);
            kept = result;
        }
        if (PQstatus(conn) == CONNECTION_BAD) break;
    }
    return kept ? kept : PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR);
}

}  // namespace

bool db_blocking_wait_is_abandoned() {
    if (thread_give_up_flag && thread_give_up_flag->load(std::memory_order_acquire)) return true;
    bool (*abandoned)() = db_blocking_wait_abandoned.load();
    return abandoned && abandoned();
}

void db_blocking_wait_set_thread_flag(const std::atomic<bool>* flag) { thread_give_up_flag = flag; }

Db_Connect_Outcome db_connect_waiting(const std::string& conninfo) {
    Db_Connect_Outcome outcome;
    PGconn* conn = PQconnectStart(conninfo.c_str());
    if (!conn) {
        outcome.error = "PQconnectStart returned null.";
        return outcome;
    }
    const f64 deadline = clock_seconds() + DB_CONNECT_TIME_LIMIT_SECONDS;
    // Before the first PQconnectPoll, libpq waits to write, as its own blocking connect does.
    PostgresPollingStatusType polling = PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
        if (clock_seconds() >= deadline) {
            PQfinish(conn);
            outcome.error = sprint("no answer from the server within % s", DB_CONNECT_TIME_LIMIT_SECONDS);
            return outcome;
        }
        pg_usec_time_t end = PQgetCurrentTimeUSec() + DB_WAIT_SLICE_USEC;
        int ready = PQsocketPoll(PQsocket(conn), polling == PGRES_POLLING_READING, polling == PGRES_POLLING_WRITING, end);
        // A slice that ended without the socket being ready asks the abandon check, then waits again;
        // anything else moves the connect on (a failed poll included, which PQconnectPoll then reports).
        if (ready == 0) {
            if (!db_blocking_wait_is_abandoned()) continue;
            PQfinish(conn);
            outcome.abandoned = true;
            return outcome;
        }
        polling = PQconnectPoll(conn);
    }
    if (polling == PGRES_POLLING_FAILED || PQstatus(conn) != CONNECTION_OK) {
        outcome.error = PQerrorMessage(conn);
        PQfinish(conn);
        return outcome;
    }
    outcome.conn = conn;
    return outcome;
}

bool db_reset_waiting(PGconn* conn, const std::atomic<bool>* give_up) {
    if (!conn || !PQresetStart(conn)) return false;
    const f64 deadline = clock_seconds() + DB_CONNECT_TIME_LIMIT_SECONDS;
    PostgresPollingStatusType polling = PQstatus(conn) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
        if (clock_seconds() >= deadline) return false;
        pg_usec_time_t end = PQgetCurrentTimeUSec() + DB_WAIT_SLICE_USEC;
        int ready = PQsocketPoll(PQsocket(conn), polling == PGRES_POLLING_READING, polling == PGRES_POLLING_WRITING, end);
        if (ready == 0) {
            if (give_up && give_up->load()) return false;
            continue;
        }
        polling = PQresetPoll(conn);
    }
    return polling == PGRES_POLLING_OK && PQstatus(conn) == CONNECTION_OK;
}

PGresult* db_exec_waiting(PGconn* conn, const char* sql) {
    if (!conn || !PQsendQuery(conn, sql)) return conn ? PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR) : nullptr;
    return collect_results(conn);
}

PGresult* db_exec_params_waiting(PGconn* conn, const char* sql, int param_count, const Oid* param_types,
                                 const char* const* param_values, const int* param_lengths, const int* param_formats,
                                 int result_format) {
    if (!conn || !PQsendQueryParams(conn, sql, param_count, param_types, param_values, param_lengths, param_formats, result_format)) {
        return conn ? PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR) : nullptr;
    }
    return collect_results(conn);
}

PGresult* db_prepare_waiting(PGconn* conn, const char* name, const char* sql, int param_count, const Oid* param_types) {
    if (!conn || !PQsendPrepare(conn, name, sql, param_count, param_types)) {
        return conn ? PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR) : nullptr;
    }
    return collect_results(conn);
}

PGresult* db_exec_prepared_waiting(PGconn* conn, const char* name, int param_count, const char* const* param_values,
                                   const int* param_lengths, const int* param_formats, int result_format) {
    if (!conn || !PQsendQueryPrepared(conn, name, param_count, param_values, param_lengths, param_formats, result_format)) {
        return conn ? PQmakeEmptyPGresult(conn, PGRES_FATAL_ERROR) : nullptr;
    }
    return collect_results(conn);
}
