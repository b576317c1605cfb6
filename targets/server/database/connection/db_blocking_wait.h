#pragma once

// The blocking database calls of the start-up (the connect and the reads before the pipeline runs),
// made as waits the process can abandon. libpq's own blocking calls (PQconnectdb, PQexec) wait in the
// kernel with no way out: a server that accepts the connection and never answers would hold the start-up,
// and with it a stop request, for good. These send, then wait on the socket in short slices, asking the
// abandon check between slices.

#include "definitions/types.h"
#include "targets/server/database/connection/libpq_compat.h"

#include <atomic>
#include <string>

// Asked between the slices of every blocking wait; true gives the wait up. Null (the default) never
// gives up. The start-up installs its stop check here for its own span.
extern std::atomic<bool (*)()> db_blocking_wait_abandoned;

// How long a connect may take before it counts as failed, in seconds.
constexpr f64 DB_CONNECT_TIME_LIMIT_SECONDS = 30.0;

struct Db_Connect_Outcome {
    PGconn* conn = nullptr;  // connected; null otherwise
    bool abandoned = false;  // the abandon check ended the wait
    std::string error;       // libpq's message, or the time limit's, when neither connected nor abandoned
};

// A non-blocking connect with a bounded wait.
Db_Connect_Outcome db_connect_waiting(const std::string& conninfo);

// PQexec and PQexecParams with the same results, except that an abandoned wait gives a result of status
// PGRES_FATAL_ERROR (never null unless libpq is out of memory). The connection is left mid-query then;
// the caller's start-up stops and disconnects it.
PGresult* db_exec_waiting(PGconn* conn, const char* sql);
PGresult* db_exec_params_waiting(PGconn* conn, const char* sql, int param_count, const Oid* param_types,
                                 const char* const* param_values, const int* param_lengths, const int* param_formats,
                                 int result_format);

// PQprepare and PQexecPrepared, with the same bounded waits.
PGresult* db_prepare_waiting(PGconn* conn, const char* name, const char* sql, int param_count, const Oid* param_types);
PGresult* db_exec_prepared_waiting(PGconn* conn, const char* name, int param_count, const char* const* param_values,
                                   const int* param_lengths, const int* param_formats, int result_format);

// Reopens a broken connection in place (PQresetStart and its polls) with the same bounded wait as the
// connect; `give_up`, when set and true between slices, ends the wait. True when the connection is open
// again; otherwise the connection stays broken and may be reset again later.
bool db_reset_waiting(PGconn* conn, const std::atomic<bool>* give_up);

// Whether the abandon check asks to give up now: the process-wide check, or the calling thread's flag.
bool db_blocking_wait_is_abandoned();

// A flag of the calling thread's own that, once set, ends its waits as the abandon check does (a chunk-
// generation worker passes its pool's exit flag, so that a stop is not held by a read the database holds
// back). A statement whose wait is given up is cancelled on the server. Null: none.
void db_blocking_wait_set_thread_flag(const std::atomic<bool>* flag);
