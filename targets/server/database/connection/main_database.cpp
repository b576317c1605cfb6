/*
 * Forwards each call to the main back end and keeps no state of its own, so callers need neither
 * the back end's type nor the pipeline's header.
 */
#include "targets/server/database/connection/main_database.h"

#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/postgres_backend.h"

bool server_database_connected() { return main_db_backend.conn != nullptr; }
bool server_database_pipeline_active() { return main_db_backend.pipeline_active; }
void server_db_async_pump() { db_async_pump(main_db_backend); }
int server_database_awaited_socket() { return db_async_awaited_socket(main_db_backend); }
void server_database_log_heartbeat() { db_log_batch_tally(main_db_backend); }
