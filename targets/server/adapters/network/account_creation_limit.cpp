/*
 * Counts creations per address in a window that opens with the first request and is not extended
 * by later ones. Once it has ended, the next request from that address starts a fresh count.
 */
#include "targets/server/adapters/network/account_creation_limit.h"

#include "definitions/logger.h"

#include <unordered_map>

namespace {

struct Address_Window {
    f64 started = 0;
    s64 created = 0;
    bool refusal_logged = false;
};

std::unordered_map<u32, Address_Window> windows;

}  // namespace

bool account_creation_allowed(u32 address, std::string_view address_text, std::string_view name, f64 now) {
    // Sweeping scans the whole table, so it waits for this size. Running windows are kept, so the
    // table can still outgrow it. It precedes the lookup, so it cannot erase the entry used below.
    if (windows.size() >= ACCOUNT_CREATION_ADDRESSES_KEPT) {
        std::erase_if(windows, [&](const auto& item) { return now - item.second.started >= ACCOUNT_CREATION_WINDOW_SECONDS; });
    }
    auto [at, added] = windows.try_emplace(address);
    Address_Window& window = at->second;
    if (added || now - window.started >= ACCOUNT_CREATION_WINDOW_SECONDS) window = Address_Window{now, 0, false};
    // The tenth request in a window passes and the eleventh is refused.
    if (window.created < ACCOUNT_CREATIONS_PER_ADDRESS) {
        window.created += 1;
        return true;
    }
    if (!window.refusal_logged) {
        window.refusal_logged = true;
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Login: not creating account '%' for %: % new accounts from that address within % s.", name,
            address_text, ACCOUNT_CREATIONS_PER_ADDRESS, ACCOUNT_CREATION_WINDOW_SECONDS);
    }
    return false;
}

std::size_t account_creation_addresses_kept() { return windows.size(); }

void reset_account_creation_limit() { std::unordered_map<u32, Address_Window>().swap(windows); }
