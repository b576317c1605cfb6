/*
 * Prints an endpoint as host, colon and decimal port.
 */
#include "game/server_config/cluster_endpoint.h"

void format_value(Format_Buffer& out, const Cluster_Endpoint& endpoint) {
    out.append(endpoint.host);
    out.push(':');
    format_unsigned(out, endpoint.port);
}
