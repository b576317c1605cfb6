#pragma once

// The economy's one process-wide state: its configuration, the day bookkeeping of its ledger, the mirror
// of the market and of the item stacks in the world (economy_market_mirror.h), the production events of
// the open day, and the finalised results of closed days. Production events take two steps: recorded on the thread of the
// chunk group where they happened into that group's list and journal (game/chunk/economic_event_recording.h),
// then accepted here on the main thread once the groups have finished their step.
//
// Threads: the recording runs on the group threads (its own rule is beside it). Everything here is the
// main thread's, outside the simulate stage.

#include "game/chunk/economic_event_recording.h"
#include "game/object/containers/economic_event.h"
#include "game/economy/economy_config.h"
#include "game/economy/economy_market_mirror.h"
#include "game/object/records/economy_snapshot.h"
#include "game/object/records/item_stack.h"
#include "game/object/id_counter.h"

#include <atomic>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct ChunkGroup;

// The final record of a closed day: its output and the world's wealth at its close.
struct EconomicDailyRecord {
    EconomicGDP gdp{};
    s64 world_wealth = 0;
    s64 gold_supply = 0;
    bool wealth_valid = false;
};

// Everything stored for one closed day: its eleven final prices in the order they were stored, its record,
// and every player's closing wealth in the order stored (each owning its lines), found by owner.
struct EconomyClosedDay {
    std::vector<EconomicItemPrice> prices;
    bool has_record = false;
    EconomicDailyRecord record{};
    std::vector<EconomicWealthSnapshot> wealth;
    std::unordered_map<player_id, std::size_t> wealth_by_owner;
};

struct EconomyRuntime {
    // Set once the economy state has been loaded; the day rollover does nothing before.
    bool initialized = false;
    // World-clock seconds at which the ledger began; events created earlier never count.
    f64 accounting_epoch = -1.0;
    s64 open_day = 0;  // the earliest game day not yet finalised
    s64 first_day = 0;
    bool first_day_partial = false;  // the ledger began after the start of its first day
    s64 config_version = 0;
    std::vector<EconomyItemConfig> configs;         // active, kept over a world reset
    std::vector<EconomyItemConfig> frozen_configs;  // the base prices fixed when the ledger began
    // The market mirror: the trades of the open day and of the closed days not yet stored by transaction
    // id, the resting orders as quotes in their list order, every live stack by item id.
    std::unordered_map<transaction_id, EconomyTradeRecord> trades;
    // The trades by the game day of their creation and their kind, so that a price reads its day's own.
    std::unordered_map<EconomyTradeDayKey, std::vector<EconomyDayTrade>, EconomyTradeDayKey::Hash> trades_by_day;
    EconomyQuoteList quotes;
    std::unordered_map<item_id, EconomyHolding> holdings;
    // The holdings by owner, so that a player's wealth walks only its own stacks and a day close walks
    // every stack once. Owner 0 is not listed: such stacks count toward no wealth.
    std::unordered_map<player_id, std::unordered_set<item_id>> holdings_by_owner;
    // The accepted events of the open day and of the closed days not yet stored (economy_days.h lets go
    // of the others).
    std::unordered_map<economic_event_id, EconomicProductionEvent> events;
    // The accepted events by the game day of their creation, so that a day's output reads its own.
    std::unordered_map<s64, std::vector<economic_event_id>> events_by_day;
    // The finalised results of the closed days a result can still read (the history of the snapshot, the
    // latest final prices and wealth, the days a write still owes), by day.
    std::map<s64, EconomyClosedDay> closed_days;
    // Raised by every load: what was built from the economy before it is stale.
    u64 load_generation = 0;
    // Raised once a frame by the day rollover: a snapshot's shared part is built once per value.
    u64 frame_serial = 0;
    // The id the next event takes and the epoch of the groups' reserved ids: the recording's counter
    // (`economic_event_ids`), which the economy raises, resets and reads under these names.
    Id_Counter& next_event_id = economic_event_ids.next;
    std::atomic<u64>& event_id_epoch = economic_event_ids.epoch;
};

extern EconomyRuntime economy_runtime;

// Every member back to its start value: the active configuration stays only with `keep_config`, and
// `config_version` is never touched.
void economy_reset_runtime(bool keep_config);

// Starts the ledger after a reset: the epoch, the open day (at least 1), the first day (the given one when
// above 0, else the open day) and whether it is partial (the given flag with a given first day, else
// whether the ledger began after the first day's start), the frozen rows (a copy of the active ones when
// none are given; the active ones are loaded first when there are none), and an event counter of at least 1.
void economy_initialize_runtime(f64 accounting_epoch, s64 open_day, const std::vector<EconomyItemConfig>& frozen_rows,
                                s64 first_day, bool first_day_partial);

// The game day of a world-clock time: 0 before the clock's start (and for a time that is no number or not
// finite), else the world clock's day number (day d covers [(d - 1) * 86400, d * 86400)).
s64 economy_day_from_created(f64 t);

// Takes the event into the economy on the main thread: false for id 0, producer 0, or a creation time that
// is not finite or lies before the ledger's epoch; true without effect for an id already accepted (the
// first copy stays). A new event raises the id counter past it and, with `persist`, is handed to the
// installed persistence port.
bool economy_accept_production_event(const EconomicProductionEvent& event, bool persist);

// Removes the first event with that id from the group's list, keeping the order of the others; false for a
// null group or an id it does not hold.
bool economy_remove_group_event(ChunkGroup* group, economic_event_id id);

// The group's first event with that id, or null (also for a null group).
EconomicProductionEvent* find_group_economic_event(ChunkGroup* group, economic_event_id id);

// Where the economy's writes go. The game does not see the database, so the server installs the port at
// start-up; a port left null writes nothing (a world run without a server).
struct EconomyPersistencePort {
    void (*persist_production_event)(const EconomicProductionEvent& event) = nullptr;
    // Writes a closed day (its stored results) and raises the stored open day to `next_open_day`.
    void (*persist_finalized_day)(s64 day, s64 next_open_day) = nullptr;
    // Whether a write of that closed day is still owed; such a day stays in memory until it is stored.
    bool (*day_write_owed)(s64 day) = nullptr;
    // Whether a write of that event is still owed; such an event stays in memory until it is stored, as
    // its retry writes it from there.
    bool (*event_write_owed)(economic_event_id id) = nullptr;
};
// Replaces the installed port; `EconomyPersistencePort{}` uninstalls it. Main thread.
void install_economy_persistence_port(const EconomyPersistencePort& port);
const EconomyPersistencePort& economy_persistence_port();
