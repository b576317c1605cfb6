/*
 * Names in a single warning the event whose arrays were cut and how many entries went missing.
 */
#include "definitions/logger.h"
#include "targets/server/adapters/replication/server_events.h"

void log_capped_server_event(RPC_SERVER_ID id, s64 left_out) {
    log(LOG_WARNING, LOG_TOPIC_NETWORK, "Event % left out % array entries to stay within % bytes.", enum_value_name(id), left_out, SERVER_MAX_PACKET_BYTES);
}
