/*
 * Turns a price list and the runtime's events and holdings into output and wealth figures, and
 * keeps the final ones by closed day. Wealth is measured in two steps: tallying reads the holdings
 * and knows no prices, valuing multiplies a finished tally by a price list and reads no holdings.
 * Money totals are gathered in 128 bits and brought back to s64 at the end, where a failed fit
 * clears the valid flag. Results are stored in the same closed days that hold the final prices.
 */
#include "game/economy/economy_wealth.h"

#include "definitions/logger.h"
#include "game/object/records/item.h"
#include "game/item/item_store.h"

#include <algorithm>

namespace {

// 128-bit sums that remember when they left the 128-bit range: such a sum fits into nothing.
struct Sum {
    s128 value = 0;
    bool overflow = false;
    // On overflow the builtin still writes a wrapped value, so the flag is what counts. It is only
    // ever or-ed, so a later addition that succeeds cannot clear it.
    void add(s128 amount) { overflow |= __builtin_add_overflow(value, amount, &value); }
    void add_product(s128 a, s128 b) {
        s128 product = 0;
        if (__builtin_mul_overflow(a, b, &product)) {
            // The product is unusable and is not added; the flag alone makes the whole sum fail to
            // fit.
            overflow = true;
            return;
        }
        add(product);
    }
    S64_Fit fit() const { return overflow ? S64_Fit{} : economy_s128_to_s64(value); }
};

// Subtracts the full 128-bit sums rather than their s64 forms. A negative result is valid: output
// of 40 and inputs of 55 give -15.
S64_Fit difference(const Sum& a, const Sum& b) {
    if (a.overflow || b.overflow) return {};
    s128 value = 0;
    if (__builtin_sub_overflow(a.value, b.value, &value)) return {};
    return economy_s128_to_s64(value);
}

// Both the owner tally and the world tally use this test, so a stack counted for its owner also
// counts for the world. Changing it in one place keeps the two in step.
bool counts_as_wealth(const EconomyHolding& holding) {
    return holding.owner_id != 0 && holding.count >= 1 && !item_state_has(holding.state, ITEM_STATE::DESTROYED);
}

}  // namespace

// Nominal sums use the given prices and real sums the frozen base prices, so price changes do not
// move the real figures. Making 4 units at price 12 (base 10) from 6 units at price 3 (base 2)
// adds 48 - 18 = 30 nominal and 40 - 12 = 28 real. A day without events is valid with totals of 0.
EconomicGDP economy_calculate_gdp(s64 day, ECONOMIC_PRICE_STATUS status, const std::vector<EconomicItemPrice>& prices,
                                  bool partial) {
    EconomicGDP gdp{.game_day = day, .valid = true, .partial = partial, .status = status};
    Sum nominal_output, nominal_inputs, real_output, real_inputs;
    const EconomyRuntime& economy = economy_runtime;
    auto listed = economy.events_by_day.find(day);
    if (listed != economy.events_by_day.end()) {
        for (economic_event_id id : listed->second) {
            auto found = economy.events.find(id);
            // An id listed for the day but no longer among the events is passed over and not
            // counted.
            if (found == economy.events.end()) continue;
            const EconomicProductionEvent& event = found->second;
            gdp.event_count += 1;
            // A negative count becomes 0 and one above the limit is cut to it, which bounds the
            // index into the event's lines.
            const s32 count = std::clamp<s32>(event.line_count, 0, ECONOMIC_PRODUCTION_LINE_LIMIT);
            for (s32 i = 0; i < count; ++i) {
                const EconomicProductionLine& line = event.lines[i];
                const EconomicItemPrice* price = economy_price_for_item(prices, line.item_type);
                const EconomyItemConfig* frozen = economy_frozen_item_config(line.item_type);
                // One unpriced line makes the whole result invalid, but the loop goes on so that
                // event_count still covers the day.
                if (!price || !frozen) {
                    gdp.valid = false;
                    continue;
                }
                // Every direction other than OUTPUT is added to the inputs.
                const bool output = line.direction == ECONOMIC_FLOW_DIRECTION::OUTPUT;
                (output ? nominal_output : nominal_inputs).add_product(line.quantity, price->price);
                (output ? real_output : real_inputs).add_product(line.quantity, frozen->base_price);
            }
        }
    }
    const S64_Fit values[] = {nominal_output.fit(), nominal_inputs.fit(), difference(nominal_output, nominal_inputs),
                              real_output.fit(),    real_inputs.fit(),    difference(real_output, real_inputs)};
    for (const S64_Fit& value : values) gdp.valid = gdp.valid && value.ok;
    // The six totals are filled in together or not at all, so an invalid result never shows some
    // of them without the others.
    if (!gdp.valid) return gdp;
    gdp.nominal_output = values[0].value;
    gdp.nominal_inputs = values[1].value;
    gdp.nominal_value_added = values[2].value;
    gdp.real_output = values[3].value;
    gdp.real_inputs = values[4].value;
    gdp.real_value_added = values[5].value;
    return gdp;
}

Economy_Owner_Tally economy_tally_owner(player_id owner) {
    Economy_Owner_Tally tally;
    if (owner == 0) return tally;
    const EconomyRuntime& economy = economy_runtime;
    auto listed = economy.holdings_by_owner.find(owner);
    if (listed == economy.holdings_by_owner.end()) return tally;
    const TypeInfo* gold = type_of<Gold>();
    for (item_id id : listed->second) {
        auto found = economy.holdings.find(id);
        if (found == economy.holdings.end() || !counts_as_wealth(found->second)) continue;
        const EconomyHolding& holding = found->second;
        // Points at the count to raise: gold unless the kind says otherwise. For other kinds it is
        // set after the push_back, which may move the lines, and it is not kept past this stack.
        s64* quantity = &tally.gold;
        if (holding.item_type != gold) {
            auto line = std::find_if(tally.lines.begin(), tally.lines.end(),
                                     [&](const EconomicWealthLine& l) { return l.item_type == holding.item_type; });
            if (line == tally.lines.end()) {
                tally.lines.push_back({.item_type = holding.item_type});
                line = tally.lines.end() - 1;
            }
            quantity = &line->quantity;
        }
        // A sum that does not fit leaves the count as it was.
        s64 sum = 0;
        // The sum goes into a separate variable first, so a failed addition cannot damage the
        // count. The cleared flag is taken over by economy_value_wealth.
        if (__builtin_add_overflow(*quantity, holding.count, &sum)) tally.valid = false;
        else *quantity = sum;
    }
    return tally;
}

// Works on a copy of the tally's lines, so one tally can be valued again with other prices. With
// 50 gold and 3 bread at price 7, the non-gold value is 21 and the total 71.
EconomicWealthSnapshot economy_value_wealth(player_id owner, const Economy_Owner_Tally& tally, s64 day,
                                            ECONOMIC_PRICE_STATUS status, const std::vector<EconomicItemPrice>& prices) {
    EconomicWealthSnapshot wealth{.owner_id = owner, .game_day = day, .gold = tally.gold, .valid = tally.valid,
                                  .status = status, .lines = tally.lines};
    Sum non_gold;
    for (EconomicWealthLine& line : wealth.lines) {
        const EconomicItemPrice* price = economy_price_for_item(prices, line.item_type);
        // The line stays in the snapshot with its quantity, and the remaining lines are still
        // valued.
        if (!price) {
            wealth.valid = false;
            continue;
        }
        line.unit_price = price->price;
        line.price_source = price->source;
        s64 value = 0;
        if (__builtin_mul_overflow(line.quantity, line.unit_price, &value)) {
            wealth.valid = false;
            continue;
        }
        line.value = value;
        non_gold.add(value);
    }
    // Copying the sum also copies its overflow flag, so a non-gold sum that failed makes the total
    // fail too.
    Sum total = non_gold;
    total.add(wealth.gold);
    const S64_Fit non_gold_fit = non_gold.fit();
    const S64_Fit total_fit = total.fit();
    wealth.valid = wealth.valid && non_gold_fit.ok && total_fit.ok;
    // Gold and the lines are already set at this point; an invalid snapshot keeps them and lacks
    // just the two sums.
    if (wealth.valid) {
        wealth.non_gold_value = non_gold_fit.value;
        wealth.total = total_fit.value;
    }
    return wealth;
}

EconomicWealthSnapshot economy_build_wealth(player_id owner, s64 day, ECONOMIC_PRICE_STATUS status,
                                            const std::vector<EconomicItemPrice>& prices) {
    return economy_value_wealth(owner, economy_tally_owner(owner), day, status, prices);
}

// Gold is counted under its own kind here, not in a separate field as in the owner tally, and
// economy_value_world picks it out again.
Economy_World_Tally economy_tally_world() {
    Economy_World_Tally tally;
    const EconomyRuntime& economy = economy_runtime;
    // Owner 0 is not in the index: such stacks count toward no wealth.
    for (const auto& [owner, ids] : economy.holdings_by_owner) {
        for (item_id id : ids) {
            auto found = economy.holdings.find(id);
            if (found == economy.holdings.end() || !counts_as_wealth(found->second)) continue;
            // Indexing starts a kind at 0 when it is first met.
            tally.counts[found->second.item_type] += found->second.count;
        }
    }
    return tally;
}

// Gold needs no price row, since one unit is worth 1: 100 gold and 4 logs at price 6 give a world
// wealth of 124 and a gold supply of 100.
Economy_World_Wealth economy_value_world(const Economy_World_Tally& tally, const std::vector<EconomicItemPrice>& prices) {
    Economy_World_Wealth result{.valid = true};
    Sum world, gold;
    for (const auto& [kind, count] : tally.counts) {
        if (kind == type_of<Gold>()) {
            world.add(count);
            gold.add(count);
            continue;
        }
        const EconomicItemPrice* price = economy_price_for_item(prices, kind);
        if (!price) {
            result.valid = false;
            continue;
        }
        world.add_product(count, price->price);
    }
    const S64_Fit world_fit = world.fit();
    const S64_Fit gold_fit = gold.fit();
    // The two sums are fitted separately: a world sum that is too large reads 0 while the gold
    // supply keeps its figure, so valid has to cover both.
    result.world_wealth = world_fit.value;
    result.gold_supply = gold_fit.value;
    result.valid = result.valid && world_fit.ok && gold_fit.ok;
    return result;
}

Economy_World_Wealth economy_world_wealth(const std::vector<EconomicItemPrice>& prices) {
    return economy_value_world(economy_tally_world(), prices);
}

void economy_store_daily_record(const EconomicDailyRecord& record) {
    EconomyClosedDay& day = economy_runtime.closed_days[record.gdp.game_day];
    // A closed day may already exist because its prices or wealth were stored, so the flag tells
    // whether a record is there. A repeated record is compared by nominal value added alone, and
    // the first one stays.
    if (day.has_record) {
        if (day.record.gdp.nominal_value_added != record.gdp.nominal_value_added)
            fatal_assertion("attempted to mutate final GDP day=%", record.gdp.game_day);
        return;
    }
    day.has_record = true;
    day.record = record;
}

void economy_store_daily_player_wealth(s64 day, const EconomicWealthSnapshot& wealth) {
    EconomyClosedDay& closed = economy_runtime.closed_days[day];
    // The map holds the row's index in the wealth list, taken as the size just before the row is
    // appended: with two rows stored, the next owner gets 2. The push_back must therefore follow
    // each successful insertion. Indices stay right when the list grows and moves, where pointers
    // would not.
    auto [entry, added] = closed.wealth_by_owner.try_emplace(wealth.owner_id, closed.wealth.size());
    if (!added) return;
    closed.wealth.push_back(economy_copy_wealth(wealth));
}

// The lines are held in a vector, so the copy has its own and later changes to either snapshot do
// not reach the other.
EconomicWealthSnapshot economy_copy_wealth(const EconomicWealthSnapshot& wealth) { return wealth; }

void economy_deinit_wealth(EconomicWealthSnapshot* wealth) {
    if (!wealth) return;
    // The swap frees the lines' storage, not only their count.
    std::vector<EconomicWealthLine>().swap(wealth->lines);
    *wealth = EconomicWealthSnapshot{};
}

// Days on which the owner has no row are passed over: with rows on days 2 and 4 and none on day 5,
// asking for 6 gives the total of day 4. A result of 0 can also be a stored total of 0.
s64 economy_previous_player_wealth(player_id owner, s64 day) {
    const auto& days = economy_runtime.closed_days;
    for (auto it = days.lower_bound(day); it != days.begin();) {
        --it;
        // The days are in ascending order, so each day still to come is below 1 as well.
        if (it->first < 1) break;
        auto found = it->second.wealth_by_owner.find(owner);
        if (found != it->second.wealth_by_owner.end()) return it->second.wealth[found->second].total;
    }
    return 0;
}

// Uses find instead of indexing, so asking about a day never creates it. A day that has prices but
// no record yet also gives null.
const EconomicDailyRecord* economy_daily_record(s64 day) {
    auto found = economy_runtime.closed_days.find(day);
    return found != economy_runtime.closed_days.end() && found->second.has_record ? &found->second.record : nullptr;
}

// The pointer leads into the day's wealth list, so storing another player's wealth for the same
// day may invalidate it.
const EconomicWealthSnapshot* economy_daily_player_wealth(s64 day, player_id owner) {
    auto found = economy_runtime.closed_days.find(day);
    if (found == economy_runtime.closed_days.end()) return nullptr;
    auto entry = found->second.wealth_by_owner.find(owner);
    return entry == found->second.wealth_by_owner.end() ? nullptr : &found->second.wealth[entry->second];
}
