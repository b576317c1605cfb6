#pragma once

#include "definitions/format.h"
#include "definitions/types.h"

#include <string>

// Where another server node is reached. The empty endpoint (empty host, port 0) means "none given";
// every endpoint read from the configuration has a non-empty host and a port from 1 through 65535.
struct Cluster_Endpoint {
    std::string host;
    u16 port = 0;

    bool operator==(const Cluster_Endpoint&) const = default;
};

// Prints as host, ':' and the port in decimal ("node-a:3792", "[::1]:3791").
void format_value(Format_Buffer& out, const Cluster_Endpoint& endpoint);
