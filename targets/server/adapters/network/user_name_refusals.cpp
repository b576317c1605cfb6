#include "targets/server/adapters/network/user_name_refusals.h"

#include "definitions/logger.h"
#include "game/player/user_name.h"

#include <unordered_map>

namespace {

struct Address_Interval {
    f64 started = 0;
    s64 unlogged = 0;  // refused in the interval after its line
};

std::unordered_map<u32, Address_Interval> intervals;

// Addresses come and go: past this many, those whose interval has ended with nothing left to count are
// forgotten on the way.
constexpr std::size_t ADDRESSES_KEPT = 1024;

}  // namespace

void note_user_name_refused(u32 address, std::string_view address_text, std::string_view name, f64 now) {
    if (intervals.size() > ADDRESSES_KEPT) {
        std::erase_if(intervals, [&](const auto& item) {
            return item.second.unlogged == 0 && now - item.second.started >= USER_NAME_REFUSAL_LOG_INTERVAL;
        });
    }
    auto [at, added] = intervals.try_emplace(address);
    Address_Interval& interval = at->second;
    if (!added && now - interval.started < USER_NAME_REFUSAL_LOG_INTERVAL) {
        interval.unlogged += 1;
        return;
    }
    const s64 left_out = added ? 0 : interval.unlogged;
    interval = Address_Interval{now, 0};
    // The name is shown escaped: it may hold the very line breaks and escapes that made it unusable.
    if (left_out > 0)
        log(LOG_WARNING, LOG_TOPIC_NETWORK,
            "Login: refusing the user name '%' from %: a name is 1 to % bytes of printable UTF-8, not only blanks. (% more since the last line)",
            user_name_for_log(name), address_text, USER_NAME_MAX_BYTES, left_out);
    else
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Login: refusing the user name '%' from %: a name is 1 to % bytes of printable UTF-8, not only blanks.",
            user_name_for_log(name), address_text, USER_NAME_MAX_BYTES);
}

void reset_user_name_refusals() { std::unordered_map<u32, Address_Interval>().swap(intervals); }
