#pragma once

// Host names of other nodes, resolved off the main thread. A name lookup may take as long as the system's
// resolver likes (seconds for a name nobody answers for), and the frame must never wait for it: the main
// thread hands a request over and picks the answer up in a later frame.
//
// One worker thread, started by the first request, takes one request at a time and checks its stop flag
// between requests. The worker shares nothing with the rest of the server but the request and answer
// queues (under one mutex); it neither logs nor touches ENet hosts. `stop` waits a short bound for a
// resolve in flight and otherwise leaves the worker to finish it on its own: its answer is then dropped.

#include "definitions/types.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct Node_Resolve_Answer {
    std::string host;
    u16 port = 0;
    bool ok = false;
    u32 address = 0;  // network byte order, as ENet keeps it
};

// Resolves one host name, blocking; true with the address on success.
using Node_Resolve_Procedure = bool (*)(const std::string& host, u32& address);

// The system's resolver through ENet (first IPv4 address).
bool node_resolve_with_system(const std::string& host, u32& address);

class Node_Resolver {
public:
    explicit Node_Resolver(Node_Resolve_Procedure resolve = node_resolve_with_system);
    // Stops with the default bound.
    ~Node_Resolver();
    Node_Resolver(const Node_Resolver&) = delete;
    Node_Resolver& operator=(const Node_Resolver&) = delete;

    // Queues a lookup of `host` for the endpoint host:port. False, queueing nothing, when that endpoint
    // already has one queued or in flight, or after `stop`.
    bool request(const std::string& host, u16 port);
    // Moves every answer that has arrived into `answers` (appended, in arrival order).
    void take_answers(std::vector<Node_Resolve_Answer>& answers);
    // Lookups queued or in flight.
    std::size_t pending() const;

    // Drops the queued requests, asks the worker to stop and waits at most `bound` for it; a worker still
    // inside a lookup then is left to end by itself. Later answers are never seen. Idempotent.
    void stop(std::chrono::milliseconds bound = std::chrono::milliseconds(200));

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    Node_Resolve_Procedure resolve_;
    bool started_ = false;
    bool stopped_ = false;
};
