// The CPU cost of one idle frame of the server: every stage with its timed blocks, the heartbeat and
// metrics bookkeeping and a real client host serviced and flushed, but without the 10 ms wait for a
// network event that paces the loop when no client is connected.

#include "engine/platform/clock.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"

#include <benchmark/benchmark.h>

namespace {

// The server's own receive hook, serviced without waiting.
s32 service_client_host_without_waiting(ENetEvent& event, f64) { return service_client_host(event, 0.0); }

void BM_IdleFrame(benchmark::State& state) {
    // Port 0: the system picks a free one, so the benchmark never collides with a running server.
    Server_Config config;
    config.port = 0;
    init(config);
    if (!client_host) {
        state.SkipWithError("the client host could not be created");
        return;
    }
    server_frame_hooks.service_client_host = service_client_host_without_waiting;

    f64 frame_clock = clock_seconds();
    for (auto _ : state) server_run_frame(frame_clock);

    server_frame_hooks = server_default_frame_hooks();
    shutdown_server();
    server_running = true;
}
BENCHMARK(BM_IdleFrame);

}  // namespace
