/*
 * Runs blocking name lookups on one detached thread, fed by a request queue and emptied through an
 * answer queue. A request wakes the worker, which moves it to the in-flight slot, looks the name
 * up without holding the mutex and appends the answer for the main thread to take. Stopping sets a
 * flag under the same mutex, clears both queues and waits a bounded time for the worker to exit.
 */
#include "targets/server/adapters/network/node_resolver.h"

#include <enet/enet.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

// Everything the worker and the main thread share; the worker holds its own reference, so a worker left
// behind by `stop` never outlives what it writes to.
struct Node_Resolver::Shared {
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    struct Request {
        std::string host;
        u16 port = 0;
    };
    std::deque<Request> requests;
    // Meaningful only while `busy` is set; it keeps its old contents afterwards.
    Request in_flight;
    bool busy = false;
    bool stop = false;
    bool exited = false;
    std::vector<Node_Resolve_Answer> answers;
};

bool node_resolve_with_system(const std::string& host, u32& address) {
    ENetAddress resolved = {};
    if (enet_address_set_host(&resolved, host.c_str()) != 0) return false;
    address = resolved.host;
    return true;
}

namespace {

void resolver_worker(std::shared_ptr<Node_Resolver::Shared> shared, Node_Resolve_Procedure resolve) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        // The condition is tested under the mutex before sleeping, so a request queued before the
        // thread first gets here is not missed.
        shared->wake.wait(lock, [&] { return shared->stop || !shared->requests.empty(); });
        if (shared->stop) break;
        shared->in_flight = std::move(shared->requests.front());
        shared->requests.pop_front();
        shared->busy = true;
        Node_Resolve_Answer answer;
        answer.host = shared->in_flight.host;
        answer.port = shared->in_flight.port;
        // The lookup can block for seconds, and holding the mutex would make the main thread wait
        // for it in its next call. The procedure writes only to the local answer.
        lock.unlock();
        answer.ok = resolve(answer.host, answer.address);
        lock.lock();
        shared->busy = false;
        // A stop during the lookup has already cleared the answers, so a late one is dropped.
        if (!shared->stop) shared->answers.push_back(std::move(answer));
    }
    shared->exited = true;
    shared->idle.notify_all();
}

}  // namespace

Node_Resolver::Node_Resolver(Node_Resolve_Procedure resolve) : shared_(std::make_shared<Shared>()), resolve_(resolve) {}

Node_Resolver::~Node_Resolver() { stop(); }

bool Node_Resolver::request(const std::string& host, u16 port) {
    if (stopped_) return false;
    {
        std::lock_guard lock(shared_->mutex);
        // Host and port are compared together: one host with ports 7000 and 7001 takes two
        // lookups. An answer not yet taken does not block a new request for its endpoint.
        if (shared_->busy && shared_->in_flight.host == host && shared_->in_flight.port == port) return false;
        for (const Shared::Request& queued : shared_->requests)
            if (queued.host == host && queued.port == port) return false;
        shared_->requests.push_back({host, port});
    }
    if (!started_) {
        std::thread(resolver_worker, shared_, resolve_).detach();
        started_ = true;
    }
    shared_->wake.notify_one();
    return true;
}

void Node_Resolver::take_answers(std::vector<Node_Resolve_Answer>& answers) {
    std::lock_guard lock(shared_->mutex);
    for (Node_Resolve_Answer& answer : shared_->answers) answers.push_back(std::move(answer));
    shared_->answers.clear();
}

std::size_t Node_Resolver::pending() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests.size() + (shared_->busy ? 1 : 0);
}

void Node_Resolver::stop(std::chrono::milliseconds bound) {
    if (stopped_) return;
    stopped_ = true;
    std::unique_lock lock(shared_->mutex);
    shared_->stop = true;
    shared_->requests.clear();
    shared_->answers.clear();
    shared_->wake.notify_all();
    // Waiting releases the mutex, which the worker needs to set `exited`. Without a started worker
    // nobody would set it and the whole bound would pass for nothing.
    if (started_) shared_->idle.wait_for(lock, bound, [&] { return shared_->exited; });
}
