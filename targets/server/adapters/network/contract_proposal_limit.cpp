#include "targets/server/adapters/network/contract_proposal_limit.h"

#include "definitions/logger.h"
#include "game/server_config/server_config.h"

#include <unordered_map>

s64 contract_proposals_per_window = DEFAULT_CONTRACT_PROPOSALS_PER_MINUTE;

namespace {

struct Address_Window {
    f64 started = 0;
    s64 proposed = 0;
    bool refusal_logged = false;
};

std::unordered_map<u32, Address_Window> windows;

// Addresses come and go for the whole run: past this many, those whose window has ended are dropped on the
// way, so the map holds about the addresses that proposed within the last window.
constexpr std::size_t WINDOWS_KEPT_BEFORE_PRUNING = 1024;

}  // namespace

bool contract_proposal_allowed(const Contract_Proposal_Request& request, f64 now) {
    if (windows.size() >= WINDOWS_KEPT_BEFORE_PRUNING) {
        std::erase_if(windows, [&](const auto& item) { return now - item.second.started >= CONTRACT_PROPOSAL_WINDOW_SECONDS; });
    }
    auto [at, added] = windows.try_emplace(request.address);
    Address_Window& window = at->second;
    if (added || now - window.started >= CONTRACT_PROPOSAL_WINDOW_SECONDS) window = Address_Window{now, 0, false};
    if (window.proposed < contract_proposals_per_window) {
        window.proposed += 1;
        return true;
    }
    if (!window.refusal_logged) {
        window.refusal_logged = true;
        log(LOG_WARNING, LOG_TOPIC_NETWORK,
            "Rejected player contract proposal actor=% liege=% vassal=% supersedes=%: % proposals from % within % s.", request.actor,
            request.liege, request.vassal, request.supersedes, contract_proposals_per_window, request.address_text,
            CONTRACT_PROPOSAL_WINDOW_SECONDS);
    }
    return false;
}

void reset_contract_proposal_limit() { std::unordered_map<u32, Address_Window>().swap(windows); }
