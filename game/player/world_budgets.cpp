/*
 * Decides whether more of a budgeted thing may be added to the world, and logs refusals at a
 * bounded rate. The caller brings the counts: `world_budget_room` weighs them against the world's
 * limit and then the address's share, and `note_world_budget_refusal` turns a refusal into a log
 * line. `new_account_room` asks the same of an account that does not exist yet, by address alone.
 * The limits, the address ties, the refusal intervals and the world-made flag are process-wide and
 * have no lock.
 */
#include "game/player/world_budgets.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"

#include <algorithm>
#include <array>
#include <unordered_map>

// Filled by position, so the order must follow `WORLD_BUDGET`. A budget added to the enum but not
// here would start at 0, with no room for anything.
s64 world_budget_limits[static_cast<int>(WORLD_BUDGET::COUNT)] = {DEFAULT_WORLD_CREATURE_LIMIT, DEFAULT_WORLD_TASK_LIMIT,
                                                                  DEFAULT_WORLD_STOCKPILE_LIMIT, DEFAULT_WORLD_CONTRACT_LIMIT,
                                                                  DEFAULT_WORLD_ANIMAL_LIMIT};
s64 address_budget_percent = DEFAULT_ADDRESS_BUDGET_PERCENT;
s64 address_stockpile_limit = DEFAULT_ADDRESS_STOCKPILE_LIMIT;

namespace {

constexpr f64 BUDGET_REFUSAL_LOG_INTERVAL = 10.0;

struct Budget_Text {
    const char* things;
    const char* setting;
};
// Indexed by `WORLD_BUDGET`. The size comes from the rows, so a budget without a row would be read
// past the end.
constexpr Budget_Text BUDGET_TEXTS[] = {
    {"Fobbles", "FOBBLES_WORLD_CREATURE_LIMIT"},
    {"tasks", "FOBBLES_WORLD_TASK_LIMIT"},
    {"stockpiles", "FOBBLES_WORLD_STOCKPILE_LIMIT"},
    {"contracts", "FOBBLES_WORLD_CONTRACT_LIMIT"},
    {"spawned animals", "FOBBLES_WORLD_ANIMAL_LIMIT"},
};

// The two maps hold the same ties in both directions and must change together.
std::unordered_map<player_id, u32> address_of_player;
std::unordered_map<u32, std::vector<player_id>> players_by_address;

struct Refusal_Interval {
    // Negative until a line has been written, which makes the first refusal due at once.
    f64 started = -1.0;
    s64 unlogged = 0;
};
// By player, one interval per budget.
std::unordered_map<player_id, std::array<Refusal_Interval, static_cast<int>(WORLD_BUDGET::COUNT)>> refusal_intervals;
// By address, the refused new accounts.
std::unordered_map<u32, Refusal_Interval> account_refusal_intervals;

// True when the refusal writes its line now; otherwise it is counted into the next one.
bool refusal_line_due(Refusal_Interval& interval, f64 now) {
    // With a line written at 100.0, refusals at 103.0 and 109.9 are counted and one at 110.0 is
    // due, reporting 2 more. The interval runs from the last written line, not from the last
    // refusal.
    if (interval.started >= 0 && now - interval.started < BUDGET_REFUSAL_LOG_INTERVAL) {
        interval.unlogged += 1;
        return false;
    }
    // The interval is left untouched here: the caller still has to print `unlogged`, and then
    // restarts it.
    return true;
}

}  // namespace

s64 world_budget_limit(WORLD_BUDGET budget) { return world_budget_limits[static_cast<int>(budget)]; }

s64 address_budget_share(WORLD_BUDGET budget) {
    if (budget == WORLD_BUDGET::STOCKPILES) return address_stockpile_limit;
    // Multiplying before dividing keeps small percentages from vanishing: 25 percent of 150 is
    // 3750 / 100 = 37. For a limit of 3 the division gives 0, which is raised to 1.
    return std::max<s64>(1, world_budget_limit(budget) * address_budget_percent / 100);
}

void configure_world_budgets(const Server_Config& config) {
    world_budget_limits[static_cast<int>(WORLD_BUDGET::FOBBLES)] = config.world_creature_limit;
    world_budget_limits[static_cast<int>(WORLD_BUDGET::TASKS)] = config.world_task_limit;
    world_budget_limits[static_cast<int>(WORLD_BUDGET::STOCKPILES)] = config.world_stockpile_limit;
    world_budget_limits[static_cast<int>(WORLD_BUDGET::CONTRACTS)] = config.world_contract_limit;
    world_budget_limits[static_cast<int>(WORLD_BUDGET::ANIMALS)] = config.world_animal_limit;
    address_budget_percent = config.address_budget_percent;
    address_stockpile_limit = config.address_stockpile_limit;
}

u32 player_creating_address(player_id id) {
    auto at = address_of_player.find(id);
    return at == address_of_player.end() ? 0 : at->second;
}

const std::vector<player_id>& players_of_address(u32 address) {
    // One shared empty list, so that a reference can be returned for an unknown address too.
    static const std::vector<player_id> none;
    auto at = players_by_address.find(address);
    return at == players_by_address.end() ? none : at->second;
}

void tie_player_to_address(player_id id, u32 address) {
    // 0 is the answer for an account without a tie, so it is never stored as one.
    if (address == 0) return;
    auto [at, added] = address_of_player.try_emplace(id, address);
    // `try_emplace` leaves an existing tie as it was, so `at->second` is still the earlier address
    // here.
    if (!added) {
        if (at->second == address) return;
        std::vector<player_id>& before = players_by_address[at->second];
        // The account leaves its earlier address's list before joining the new one, or it would be
        // listed under both. The others keep their order.
        before.erase(std::remove(before.begin(), before.end(), id), before.end());
        at->second = address;
    }
    players_by_address[address].push_back(id);
}

void reset_player_addresses() {
    // Swapping with an empty map also releases the buckets, which `clear()` may keep.
    std::unordered_map<player_id, u32>().swap(address_of_player);
    std::unordered_map<u32, std::vector<player_id>>().swap(players_by_address);
}

std::string address_text(u32 address) {
    // The network keeps the address in network byte order: its first byte in memory is the first number.
    const u8* bytes = reinterpret_cast<const u8*>(&address);
    // Reading the bytes in memory order gives the same text whatever the host's byte order.
    return sprint("%.%.%.%", bytes[0], bytes[1], bytes[2], bytes[3]);
}

namespace {
bool world_made = false;
}  // namespace

World_Made_Scope::World_Made_Scope() : outer_(world_made) { world_made = true; }
// Restores the earlier value rather than false, so that the end of a nested scope leaves the outer
// one in force.
World_Made_Scope::~World_Made_Scope() { world_made = outer_; }

BUDGET_ROOM world_budget_room(WORLD_BUDGET budget, player_id actor, s64 world_held, s64 address_held, s64 needed) {
    if (world_made) return BUDGET_ROOM::FREE;
    // Filling a budget exactly is allowed: with a limit of 100 and 98 held, 2 more fit and 3 do
    // not. The world is asked first, so `WORLD_FULL` is the answer when both bounds are passed.
    if (world_held + needed > world_budget_limit(budget)) return BUDGET_ROOM::WORLD_FULL;
    if (player_creating_address(actor) != 0 && address_held + needed > address_budget_share(budget)) return BUDGET_ROOM::ADDRESS_FULL;
    return BUDGET_ROOM::FREE;
}

void note_world_budget_refusal(WORLD_BUDGET budget, player_id actor, BUDGET_ROOM room, s64 held) {
    if (room == BUDGET_ROOM::FREE) return;
    // Creates the player's intervals on the first refusal; a `FREE` outcome has returned before
    // this and leaves no entry.
    Refusal_Interval& interval = refusal_intervals[actor][static_cast<int>(budget)];
    const f64 now = clock_seconds();
    if (!refusal_line_due(interval, now)) return;
    const Budget_Text& text = BUDGET_TEXTS[static_cast<int>(budget)];
    // `held` is printed as the world's count here and as the address's count in the other two
    // branches, so it must match `room`.
    if (room == BUDGET_ROOM::WORLD_FULL) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "Refusing a command of player %: the world holds % %, its budget (%). (% more refused before)",
            actor, held, text.things, text.setting, interval.unlogged);
    } else if (budget == WORLD_BUDGET::STOCKPILES) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT,
            "Refusing a command of player %: the accounts created from % hold % %, the address's share (FOBBLES_ADDRESS_STOCKPILE_LIMIT). "
            "(% more refused before)",
            actor, address_text(player_creating_address(actor)), held, text.things, interval.unlogged);
    } else {
        log(LOG_WARNING, LOG_TOPIC_CONTENT,
            "Refusing a command of player %: the accounts created from % hold % %, the address's share of the world's budget (% percent of %). "
            "(% more refused before)",
            actor, address_text(player_creating_address(actor)), held, text.things, address_budget_percent, text.setting,
            interval.unlogged);
    }
    // Only after the line is written, since the line prints the old `unlogged`.
    interval.started = now;
    interval.unlogged = 0;
}

bool new_account_room(u32 address, s64 address_fobbles, std::string_view address_text, std::string_view name) {
    // The 1 is the account's first Fobble: with a share of 25, an address holding 24 gets the
    // account and one holding 25 does not.
    if (address == 0 || address_fobbles + 1 <= address_budget_share(WORLD_BUDGET::FOBBLES)) return true;
    Refusal_Interval& interval = account_refusal_intervals[address];
    const f64 now = clock_seconds();
    if (!refusal_line_due(interval, now)) return false;
    log(LOG_WARNING, LOG_TOPIC_NETWORK,
        "Login: not creating account '%' for %: the accounts created from that address hold % Fobbles, the address's share of "
        "the world's budget, and a new account brings its first Fobble. (% more refused before)",
        name, address_text, address_fobbles, interval.unlogged);
    interval.started = now;
    interval.unlogged = 0;
    return false;
}

void reset_world_budget_refusals() {
    // Counts not yet reported are dropped, and each player's next refusal is logged at once.
    std::unordered_map<player_id, std::array<Refusal_Interval, static_cast<int>(WORLD_BUDGET::COUNT)>>().swap(refusal_intervals);
    std::unordered_map<u32, Refusal_Interval>().swap(account_refusal_intervals);
}
