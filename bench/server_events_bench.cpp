// Packing server events: the contract list a player gets at login is the largest event, a hundred
// contracts of 4664 bytes each. The bytes go into the frame's storage, which every iteration resets as the
// frame's end does.

#include "definitions/context.h"
#include "targets/server/adapters/replication/server_events.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

std::vector<PlayerContract> make_contracts(int count) {
    std::vector<PlayerContract> contracts(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        PlayerContract& contract = contracts[static_cast<std::size_t>(i)];
        contract.id = static_cast<player_contract_id>(i + 1);
        contract.liege_id = 1;
        contract.vassal_id = static_cast<player_id>(i + 2);
        contract.status = CONTRACT_STATUS::ACTIVE;
        contract.term_count = 2;
        contract.terms[0].kind = CONTRACT_TERM_KIND::TRIBUTE;
        contract.terms[0].value_a = 10;
        contract.terms[1].kind = CONTRACT_TERM_KIND::NOTE;
        contract.terms[1].text_length = 11;
        std::memcpy(contract.terms[1].text, "hold fealty", 11);
    }
    return contracts;
}

void BM_pack_player_contract_snapshot(benchmark::State& state) {
    const std::vector<PlayerContract> contracts = make_contracts(static_cast<int>(state.range(0)));
    s64 bytes = 0;
    for (auto _ : state) {
        Packet packet = Player_Contract_Snapshot_Event::pack(contracts);
        bytes += packet.count;
        benchmark::DoNotOptimize(packet.data);
        benchmark::ClobberMemory();
        context().temporary_storage.reset();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_pack_player_contract_snapshot)->Arg(100);

// The smallest event, for the fixed cost of a packet.
void BM_pack_world_clock_snapshot(benchmark::State& state) {
    s64 bytes = 0;
    for (auto _ : state) {
        Packet packet = World_Clock_Snapshot_Event::pack(3600.0, 1.0);
        bytes += packet.count;
        benchmark::DoNotOptimize(packet.data);
        context().temporary_storage.reset();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_pack_world_clock_snapshot);

}  // namespace
