#pragma once

// The main database connection, as the frame loop and the persistence passes see it. Main thread only.

// Whether the main back end holds a connection.
bool server_database_connected();
// Whether the main back end's pipeline runs.
bool server_database_pipeline_active();
// One turn of the main back end's asynchronous pump.
void server_db_async_pump();
// The main back end's socket while it owes answers, or -1.
int server_database_awaited_socket();
// The heartbeat's line of what the main back end's batches did since the last one.
void server_database_log_heartbeat();
