// The host's command queue: what queuing and draining costs per command, against the cost of copying one
// command. Commands are copied by value into the queue, so the queue's own work should stay within a few
// copies of the record: compare the two benchmarks' times per item in one run.

#include "game/simulation/authoritative_host.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// A frame's worth of commands.
constexpr int COMMANDS = 256;

// The largest kind's content (a proposal with all sixteen terms) under a kind that the dispatcher answers at
// once, so that no executor's work is measured with the queue's.
PlayerCommand benchmark_command() {
    std::vector<PlayerContractTerm> terms(16);
    for (std::size_t i = 0; i < terms.size(); ++i) {
        terms[i].kind = CONTRACT_TERM_KIND::NOTE;
        terms[i].value_a = static_cast<s64>(i);
        terms[i].text_length = 200;
        for (int j = 0; j < 200; ++j) terms[i].text[j] = static_cast<u8>('a' + (i + j) % 26);
    }
    PlayerCommand command = make_propose_player_contract_command(1, 2, terms, 3);
    command.kind = PlayerCommandKind(static_cast<u8>(LAST_PLAYER_COMMAND_KIND) + 1);
    return command;
}

// One copy of the record per item, into a destination of its own as the queue's entries are.
void BM_CopyPlayerCommand(benchmark::State& state) {
    const PlayerCommand source = benchmark_command();
    auto destinations = std::make_unique<PlayerCommand[]>(COMMANDS);
    for (auto _ : state) {
        for (int i = 0; i < COMMANDS; ++i) {
            destinations[i] = source;
            benchmark::DoNotOptimize(&destinations[i]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * COMMANDS);
    state.SetBytesProcessed(state.iterations() * COMMANDS * static_cast<s64>(sizeof(PlayerCommand)));
}
BENCHMARK(BM_CopyPlayerCommand);

// A frame's commands queued, then drained with their execution and results; the queue is released at the
// end of every drain, as in the server.
void BM_EnqueueAndDrainPlayerCommand(benchmark::State& state) {
    const PlayerCommand command = benchmark_command();
    reset_authoritative_host();
    for (auto _ : state) {
        for (int i = 0; i < COMMANDS; ++i) enqueue_authoritative_game_command(7, command);
        if (drain_authoritative_game_commands() != COMMANDS) state.SkipWithError("not every command was drained");
        benchmark::DoNotOptimize(authoritative_host.last_result);
    }
    state.SetItemsProcessed(state.iterations() * COMMANDS);
    state.SetBytesProcessed(state.iterations() * COMMANDS * static_cast<s64>(sizeof(PlayerCommand)));
}
BENCHMARK(BM_EnqueueAndDrainPlayerCommand);

}  // namespace
