/*
 * Lets a debug request through when the server's flag is on; otherwise it refuses and notes the
 * refusal per connection, so that repeats are dropped without a line.
 */
#include "targets/server/adapters/network/debug_requests.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/runtime_state.h"

#include <string>

bool debug_requests_allowed(ENetPeer* peer, std::string_view request_name) {
    if (server_runtime_state.debug_requests) return true;
    // Asked first, so a repeated refusal builds no caller context or address text.
    if (!note_debug_request_refused(peer, clock_seconds())) return false;
    const Client_Context caller = make_client_context(peer);
    const std::string from =
        client_context_valid(caller) ? sprint("player %", caller.id) : std::string(client_address_text(peer));
    log(LOG_WARNING, LOG_TOPIC_NETWORK, "Refused debug request % from %: debug requests are off.", request_name, from);
    return false;
}
