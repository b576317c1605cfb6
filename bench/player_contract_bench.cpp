// Propose, accept and break one contract with 100 000 closed contracts in the table against none: the
// lookups the operations make (the pending pair, the vassal's active contract, the cycle walk) go through
// the table's indexes and never see the closed ones. Target: the 100 000 case within 1.5 times the empty one.

#include "game/player/authoritative_players.h"
#include "game/player_contract/player_contract_ids.h"
#include "game/player_contract/player_contract_operations.h"
#include "game/player_contract/player_contract_table.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_manager.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void BM_ProposeAcceptBreak(benchmark::State& state) {
    reset_player_contract_authoritative_runtime();
    reset_authoritative_host();
    for (player_id id = 1; id <= 8; ++id) {
        Player player;
        init_player_defaults(&player);
        player.id = id;
        authoritative_players.emplace(id, std::move(player));
    }
    // Closed contracts of every pair of the same players, so that any scan would walk them.
    PlayerContract closed{};
    for (s64 i = 0; i < state.range(0); ++i) {
        closed.id = allocate_player_contract_id();
        closed.liege_id = static_cast<player_id>(1 + i % 8);
        closed.vassal_id = static_cast<player_id>(1 + (i + 1) % 8);
        closed.status = i % 2 ? CONTRACT_STATUS::REJECTED : CONTRACT_STATUS::BROKEN;
        insert_player_contract(closed);
    }
    // A chain 3 over 4 over ... over 8 for the cycle walk to climb.
    for (player_id vassal = 4; vassal <= 8; ++vassal) {
        const PlayerContract* made = authoritative_propose_player_contract(vassal - 1, vassal - 1, vassal, {}, 0);
        if (!made || !authoritative_accept_player_contract(vassal, made->id)) std::abort();
    }
    for (auto _ : state) {
        const PlayerContract* made = authoritative_propose_player_contract(2, 2, 3, {}, 0);
        if (!made) std::abort();
        const player_contract_id id = made->id;
        if (!authoritative_accept_player_contract(3, id)) std::abort();
        if (!authoritative_break_player_contract(2, id)) std::abort();
        clear_committed_change_journal(&authoritative_host.committed_changes);
    }
    reset_player_contract_authoritative_runtime();
    reset_authoritative_host();
    deinit_authoritative_players();
}
BENCHMARK(BM_ProposeAcceptBreak)->Arg(0)->Arg(100000);

}  // namespace

namespace {

// One player proposes and withdraws, again and again, beside `range(0)` ended contracts of its own that
// other players keep (each the only end of its partner): they are past the player's own bound but no one
// forgets them. Each end looks only at what no party keeps any more, never walks the player's ended
// contracts: the 10 000 case pays only for lookups in larger trees (and a larger player table).
void BM_EndBesideEndsOthersKeep(benchmark::State& state) {
    reset_player_contract_authoritative_runtime();
    reset_authoritative_host();
    const s64 partners = state.range(0);
    for (player_id id = 1; id <= static_cast<player_id>(partners + 2); ++id) {
        Player player;
        init_player_defaults(&player);
        player.id = id;
        authoritative_players.emplace(id, std::move(player));
    }
    for (s64 i = 0; i < partners; ++i) {
        const PlayerContract* made = authoritative_propose_player_contract(1, 1, static_cast<player_id>(3 + i), {}, 0);
        if (!made || !authoritative_reject_player_contract(1, made->id)) std::abort();
        clear_committed_change_journal(&authoritative_host.committed_changes);
    }
    for (auto _ : state) {
        const PlayerContract* made = authoritative_propose_player_contract(1, 1, 2, {}, 0);
        if (!made || !authoritative_reject_player_contract(1, made->id)) std::abort();
        clear_committed_change_journal(&authoritative_host.committed_changes);
    }
    reset_player_contract_authoritative_runtime();
    reset_authoritative_host();
    deinit_authoritative_players();
}
BENCHMARK(BM_EndBesideEndsOthersKeep)->Arg(0)->Arg(10000);

}  // namespace
