// Game commands as built by their constructors and queued by the submit procedures, and the kind groups and
// exchange target read from them.

#include "game/simulation/authoritative_host.h"
#include "game/simulation/authoritative_submit.h"
#include "game/simulation/player_command.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <iterator>
#include <vector>

namespace {

// Member-by-member equality through the records' member lists, so that padding never counts.
template <class T>
bool same_value(const T& a, const T& b) {
    // Arrays must be caught first: `==` on two built-in arrays would compare their addresses, not
    // their elements.
    if constexpr (std::is_array_v<T>) {
        for (std::size_t i = 0; i < std::size(a); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    } else if constexpr (Reflected<T>) {
        bool same = true;
        // The index arrives as an object whose type carries the number, so
        // `decltype(index)::value` is a constant that can serve as a template argument. A plain
        // runtime integer could not select the member.
        for_each_member<T>([&](auto index) {
            const auto& member = member_at<T, decltype(index)::value>;
            // The loop has no early exit, but once `same` is false the `&&` skips the comparison
            // of the remaining members.
            same = same && same_value(member.of(a), member.of(b));
        });
        return same;
    } else if constexpr (Distinct<T>) {
        // Views both values as their base type and calls again, so that the branch fitting the
        // base decides how they compare.
        return same_value(static_cast<const distinct_base_t<T>&>(a), static_cast<const distinct_base_t<T>&>(b));
    } else {
        return a == b;
    }
}

// The byte span of a kind's own sub-record inside the command.
struct Span {
    // An empty span means that no member matched the kind. `stray_bytes` then excuses nothing
    // after the kind itself.
    std::size_t offset = 0;
    std::size_t size = 0;
};
// Finds the sub-record by position: the member of PlayerCommand with index N belongs to the kind
// with value N, so SPAWN_BED, kind 1, has member 1. The members must therefore stay in the order
// of the enum values, or the span would describe another kind's record.
Span sub_record_span(PlayerCommandKind kind) {
    Span span;
    for_each_member<PlayerCommand>([&](auto index) {
        constexpr std::size_t I = decltype(index)::value;
        // The kind is known only at run time while the member lookup needs a constant index, so
        // every index is visited and the matching one kept.
        if (I == static_cast<std::size_t>(kind)) {
            span = {member_at<PlayerCommand, I>.offset, sizeof(member_type_at<PlayerCommand, I>)};
        }
    });
    return span;
}

// Offsets of the non-zero bytes outside `kind` and the sub-record of the command's own kind.
std::vector<std::size_t> stray_bytes(const PlayerCommand& command) {
    // The span follows the kind stored in the command, not the kind a test expected. A wrong
    // stored kind would excuse the wrong record, which is why the tests also check the kind by
    // itself.
    const Span own = sub_record_span(command.kind);
    const auto* bytes = reinterpret_cast<const u8*>(&command);
    std::vector<std::size_t> stray;
    // Starting after the kind's own size relies on `kind` being the first member. Padding between
    // the sub-records is examined too, so a constructor has to leave those bytes zero as well.
    for (std::size_t i = sizeof(PlayerCommandKind); i < sizeof(PlayerCommand); ++i) {
        if (i >= own.offset && i < own.offset + own.size) continue;
        // Collecting offsets instead of returning a bool lets a failed comparison with the empty
        // list print where the stray bytes are.
        if (bytes[i] != 0) stray.push_back(i);
    }
    return stray;
}

// Builds a term recognisable by its number. `n` must not be negative, or the letter would fall
// below 'a'; a zero would leave both values zero and hide a lost copy.
PlayerContractTerm term(s64 n) {
    PlayerContractTerm t{};
    t.kind = CONTRACT_TERM_KIND::TRIBUTE;
    t.value_a = n;
    // The opposite sign makes a swap of the two values visible.
    t.value_b = -n;
    t.text_length = 1;
    // Term 1 carries 'b' and term 20 carries 'u'. Letters repeat only after 26 terms, more than
    // the tests here build.
    t.text[0] = static_cast<u8>('a' + n % 26);
    return t;
}

PlayerTimetable timetable_of(FOBBLE_TIMETABLE_ACTIVITY activity) {
    PlayerTimetable timetable{};
    timetable.schema_version = 1;
    for (FOBBLE_TIMETABLE_ACTIVITY& slot : timetable.slots) slot = activity;
    // Must come after the loop, which would overwrite it. One slot that differs from the rest
    // shows whether the last slot is carried over and keeps its place.
    timetable.slots[23] = FOBBLE_TIMETABLE_ACTIVITY::SLEEP;
    return timetable;
}

// One constructor call under test: the kind it should have, the command it returned and a check of
// its sub-record.
struct Built {
    PlayerCommandKind kind;
    PlayerCommand command;
    // The sub-record type differs from kind to kind. Hiding it behind a function of the whole
    // command lets all cases share one vector.
    std::function<bool(const PlayerCommand&)> holds_arguments;
};

// The sub-record that the arguments must have produced, compared member by member.
template <PlayerCommandKind Kind>
Built built(const PlayerCommand& command, player_command_args_t<Kind> expected) {
    // `expected` is captured by value because the parameter is gone when the check runs. As `Kind`
    // is given explicitly, the parameter's type is already known and callers can pass a bare
    // braced list of fields.
    return {Kind, command, [expected](const PlayerCommand& c) { return same_value(player_command_args<Kind>(c), expected); }};
}

// Every constructor with arguments that are all distinct and non-zero, so that a swapped or dropped
// argument shows.
std::vector<Built> every_constructor() {
    using enum PlayerCommandKind;
    // The two tiles differ in both coordinates, so exchanging start and end cannot go unnoticed.
    const world_tile a{3, -4};
    const world_tile b{-70, 81};
    const std::vector<PlayerContractTerm> terms = {term(1), term(2)};
    // The expected proposal is written out by hand rather than taken from the constructor. Only
    // two term slots are filled; the others stay zero and are compared as well.
    ProposePlayerContractCommand proposal{.liege_id = 11, .vassal_id = 12, .supersedes_contract_id = 13, .term_count = 2};
    proposal.terms[0] = terms[0];
    proposal.terms[1] = terms[1];
    const PlayerTimetable timetable = timetable_of(FOBBLE_TIMETABLE_ACTIVITY::WORK);
    // The entries must stand in the order of the kind values, because the test below expects entry
    // i to have kind i + 1. A new kind needs an entry at its own position and a higher expected
    // count there. Within a command the numbers differ from each other, as with price 10 and
    // volume 11 of the bid, so that exchanged arguments do not match.
    return {
        built<SPAWN_BED>(make_spawn_bed_command(a), {.tile = a}),
        built<SPAWN_WORKSHOP>(make_spawn_workshop_command(a, WORKSHOP_TYPE::MILL),
                              {.tile = a, .workshop_type = WORKSHOP_TYPE::MILL}),
        built<SPAWN_WALL>(make_spawn_wall_command(b), {.tile = b}),
        built<SPAWN_EXCHANGE>(make_spawn_exchange_command(a), {.tile = a}),
        built<SPAWN_WHEATS>(make_spawn_wheats_command(a, b), {.start = a, .end = b}),
        built<GATHER>(make_gather_command(b, a), {.start = b, .end = a}),
        built<SELECT_ORE>(make_select_ore_command(a, 41), {.tile = a, .block_id = 41}),
        built<REAP_WHEATS>(make_reap_wheats_command(a, b), {.start = a, .end = b}),
        built<SELECT_TREE>(make_select_tree_command(b, 42), {.tile = b, .block_id = 42}),
        built<SELECT_HUNT_TARGET>(make_select_hunt_target_command(43), {.entity_id = 43}),
        built<SPAWN_STOCKPILE>(make_spawn_stockpile_command(b, a), {.start = b, .end = a}),
        built<CRAFT_ORDER>(make_craft_order_command(a, 44, CRAFT_ORDER_TYPE::INFINITE, type_of<Bread>(), 7),
                           {.workshop_tile = a, .workshop_id = 44, .craft_order_type = CRAFT_ORDER_TYPE::INFINITE,
                            .item_type = type_of<Bread>(), .amount = 7}),
        built<REMOVE_CRAFT_ORDER>(make_remove_craft_order_command(b, 45, 46),
                                  {.workshop_tile = b, .workshop_id = 45, .craftorder_id = 46}),
        built<PROPOSE_PLAYER_CONTRACT>(make_propose_player_contract_command(11, 12, terms, 13), proposal),
        built<ACCEPT_PLAYER_CONTRACT>(make_accept_player_contract_command(47), {.contract_id = 47}),
        built<REJECT_PLAYER_CONTRACT>(make_reject_player_contract_command(48), {.contract_id = 48}),
        built<BREAK_PLAYER_CONTRACT>(make_break_player_contract_command(49), {.contract_id = 49}),
        built<EXCHANGE_DEPOSIT>(make_exchange_deposit_command(a, 50, type_of<Log>(), 8),
                                {.exchange_tile = a, .exchange_id = 50, .item_type = type_of<Log>(), .amount = 8}),
        built<EXCHANGE_WITHDRAW>(make_exchange_withdraw_command(b, 51, type_of<Gold>(), 9),
                                 {.exchange_tile = b, .exchange_id = 51, .item_type = type_of<Gold>(), .amount = 9}),
        built<BID_ORDER>(make_bid_order_command(a, 52, type_of<Berry>(), 10, 11),
                         {.exchange_tile = a, .exchange_id = 52, .item_type = type_of<Berry>(), .price = 10,
                          .volume = 11}),
        built<ASK_ORDER>(make_ask_order_command(b, 53, type_of<Flour>(), 12, 13),
                         {.exchange_tile = b, .exchange_id = 53, .item_type = type_of<Flour>(), .price = 12,
                          .volume = 13}),
        built<CANCEL_ORDER>(make_cancel_order_command(a, 54, ORDER_TYPE::BIDORDER, 55),
                            {.exchange_tile = a, .exchange_id = 54, .order_type = ORDER_TYPE::BIDORDER,
                             .order_id = 55}),
        built<SPAWN_ENTITY>(make_spawn_entity_command(ENTITY_TYPE::PIG, b),
                            {.entity_type = ENTITY_TYPE::PIG, .tile = b}),
        built<SET_PLAYER_TIMETABLE>(make_set_player_timetable_command(timetable), {.timetable = timetable}),
    };
}

TEST(PlayerCommand, EveryConstructorFillsItsOwnSubRecordAndLeavesEveryOtherByteZero) {
    const std::vector<Built> cases = every_constructor();
    // Checked before the loop because a missing or extra entry would shift the position of those
    // after it and give a string of misleading failures.
    ASSERT_EQ(cases.size(), 24u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Built& c = cases[i];
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(c.kind));
        EXPECT_EQ(static_cast<std::size_t>(c.kind), i + 1) << "one constructor per kind, in kind order";
        EXPECT_EQ(c.command.kind, c.kind);
        // The last two checks divide the command between them: this one compares the members
        // inside the kind's own sub-record, the next one looks at the bytes outside it.
        EXPECT_TRUE(c.holds_arguments(c.command));
        EXPECT_EQ(stray_bytes(c.command), std::vector<std::size_t>{});
    }
}

TEST(PlayerCommand, AProposalKeepsAtMostItsFirstSixteenTermsInOrder) {
    // Covers no terms, fewer than the limit, exactly the limit and more than it.
    for (std::size_t given : {0u, 3u, 16u, 20u}) {
        SCOPED_TRACE(testing::Message() << given << " terms");
        std::vector<PlayerContractTerm> terms;
        // Counting starts at 1 because term 0 would have zero values, too close to an empty slot.
        for (std::size_t n = 1; n <= given; ++n) terms.push_back(term(static_cast<s64>(n)));
        const PlayerCommand command = make_propose_player_contract_command(5, 6, terms, 0);
        const ProposePlayerContractCommand& proposal = command.propose_player_contract;
        // With 20 given, 16 are kept and terms 17 to 20 are dropped without the proposal being
        // refused.
        const std::size_t kept = std::min<std::size_t>(given, 16);
        EXPECT_EQ(proposal.term_count, static_cast<s64>(kept));
        for (std::size_t slot = 0; slot < 16; ++slot) {
            // Slots past the kept terms must be entirely zero: with 3 given, slots 3 to 15 are
            // compared with an empty term.
            const PlayerContractTerm expected = slot < kept ? terms[slot] : PlayerContractTerm{};
            EXPECT_TRUE(same_value(proposal.terms[slot], expected)) << "slot " << slot;
        }
        EXPECT_EQ(stray_bytes(command), std::vector<std::size_t>{});
    }
}

TEST(PlayerCommand, KindGroupsAndTheExchangeTarget) {
    std::vector<PlayerCommand> commands;
    for (const Built& c : every_constructor()) commands.push_back(c.command);
    // Together with the 24 constructed commands, the two made here cover the kinds 0 to 25, so
    // both groups are tested on each side of their limits.
    PlayerCommand none{};
    none.kind = PlayerCommandKind::NONE;
    PlayerCommand beyond = commands[0];
    // 25 is one past the last kind, SET_PLAYER_TIMETABLE with 24. The value must fall into neither
    // group and yield no exchange target.
    beyond.kind = PlayerCommandKind(25);
    commands.push_back(none);
    commands.push_back(beyond);

    for (const PlayerCommand& command : commands) {
        const int kind = static_cast<int>(command.kind);
        SCOPED_TRACE(testing::Message() << "kind " << kind);
        // 14 to 17 are propose, accept, reject and break.
        EXPECT_EQ(is_player_contract_command(command.kind), kind >= 14 && kind <= 17);
        // 18 to 22 are deposit, withdraw, bid, ask and cancel. SPAWN_EXCHANGE, kind 4, stays
        // outside: it has a tile but no exchange id yet.
        EXPECT_EQ(is_exchange_command(command.kind), kind >= 18 && kind <= 22);
        const ExchangeCommandTarget target = exchange_command_target(command);
        if (kind >= 18 && kind <= 22) {
            // Every exchange sub-record names its exchange the same way.
            const std::size_t offset = sub_record_span(command.kind).offset;
            world_tile tile;
            block_id id = 0;
            // Reads the tile and id straight from the bytes, as a second way to the answer that
            // does not depend on `exchange_command_target`. This holds only while every exchange
            // sub-record begins with its tile and has the id directly after it. Copying with
            // memcpy also avoids reading the bytes through a pointer of another type.
            std::memcpy(&tile, reinterpret_cast<const u8*>(&command) + offset, sizeof(tile));
            std::memcpy(&id, reinterpret_cast<const u8*>(&command) + offset + sizeof(tile), sizeof(id));
            // The constructed exchange commands carry the ids 50 to 54. A zero would mean that the
            // bytes were read from the wrong place, and comparing it with the target would prove
            // little.
            EXPECT_NE(id, 0u);
            EXPECT_EQ(target.tile, tile);
            EXPECT_EQ(target.id, id);
        } else {
            // A craft order names a workshop by tile and id in the same places; it is no exchange.
            EXPECT_EQ(target.tile, world_tile(0, 0));
            EXPECT_EQ(target.id, 0u);
        }
    }
}

// A submission still to be made, with the command it should leave in the queue. The call is stored
// rather than run because all submissions write to the same host.
struct Submitted {
    const char* what;
    std::function<bool()> submit;
    PlayerCommand expected;
};

// The submit procedures take the actor first and the request's arguments in the request's order (the
// craft-order requests carry the workshop id before its tile), and queue exactly the constructor's command.
TEST(PlayerCommand, EverySubmitQueuesItsKindsCommandForTheActor) {
    const world_tile a{9, 8};
    const world_tile b{-1, -2};
    const std::vector<PlayerContractTerm> terms = {term(4), term(5), term(6)};
    const PlayerTimetable timetable = timetable_of(FOBBLE_TIMETABLE_ACTIVITY::EAT);
    const TypeInfo* log_kind = type_of<Log>();
    // The lambdas capture the locals above by reference, so the cases must not outlive this test.
    // The actor is 7 throughout, even for the proposal between players 1 and 2, and the entity
    // case passes NONE: queuing a command does not test whether it can be carried out.
    const Submitted cases[] = {
        {"bed", [&] { return submit_spawn_bed(7, a); }, make_spawn_bed_command(a)},
        {"workshop", [&] { return submit_spawn_workshop(7, a, WORKSHOP_TYPE::BAKERY); },
         make_spawn_workshop_command(a, WORKSHOP_TYPE::BAKERY)},
        {"wall", [&] { return submit_spawn_wall(7, b); }, make_spawn_wall_command(b)},
        {"exchange", [&] { return submit_spawn_exchange(7, a); }, make_spawn_exchange_command(a)},
        {"wheats", [&] { return submit_spawn_wheats(7, a, b); }, make_spawn_wheats_command(a, b)},
        {"gather", [&] { return submit_gather(7, b, a); }, make_gather_command(b, a)},
        {"ore", [&] { return submit_select_ore(7, a, 31); }, make_select_ore_command(a, 31)},
        {"reap", [&] { return submit_reap_wheats(7, a, b); }, make_reap_wheats_command(a, b)},
        {"tree", [&] { return submit_select_tree(7, b, 32); }, make_select_tree_command(b, 32)},
        {"hunt", [&] { return submit_select_hunt_target(7, 33); }, make_select_hunt_target_command(33)},
        {"stockpile", [&] { return submit_spawn_stockpile(7, b, a); }, make_spawn_stockpile_command(b, a)},
        {"craft order", [&] { return submit_craft_order(7, 34, a, CRAFT_ORDER_TYPE::MANY, log_kind, 3); },
         make_craft_order_command(a, 34, CRAFT_ORDER_TYPE::MANY, log_kind, 3)},
        {"remove craft order", [&] { return submit_remove_craft_order(7, 35, b, 36); },
         make_remove_craft_order_command(b, 35, 36)},
        {"propose", [&] { return submit_propose_player_contract(7, 1, 2, terms, 3); },
         make_propose_player_contract_command(1, 2, terms, 3)},
        {"accept", [&] { return submit_accept_player_contract(7, 37); }, make_accept_player_contract_command(37)},
        {"reject", [&] { return submit_reject_player_contract(7, 38); }, make_reject_player_contract_command(38)},
        {"break", [&] { return submit_break_player_contract(7, 39); }, make_break_player_contract_command(39)},
        {"deposit", [&] { return submit_exchange_deposit(7, a, 40, log_kind, 4); },
         make_exchange_deposit_command(a, 40, log_kind, 4)},
        {"withdraw", [&] { return submit_exchange_withdraw(7, b, 41, log_kind, 5); },
         make_exchange_withdraw_command(b, 41, log_kind, 5)},
        {"bid", [&] { return submit_bid_order(7, a, 42, log_kind, 6, 7); },
         make_bid_order_command(a, 42, log_kind, 6, 7)},
        {"ask", [&] { return submit_ask_order(7, b, 43, log_kind, 8, 9); },
         make_ask_order_command(b, 43, log_kind, 8, 9)},
        {"cancel", [&] { return submit_cancel_order(7, a, 44, ORDER_TYPE::ASKORDER, 45); },
         make_cancel_order_command(a, 44, ORDER_TYPE::ASKORDER, 45)},
        {"spawn entity NONE", [&] { return submit_spawn_entity(7, ENTITY_TYPE::NONE, b); },
         make_spawn_entity_command(ENTITY_TYPE::NONE, b)},
        {"timetable", [&] { return submit_set_player_timetable(7, timetable); },
         make_set_player_timetable_command(timetable)},
    };
    // The host is shared by the whole program, so commands left by another test would upset the
    // count of the first case.
    reset_authoritative_host();
    for (const Submitted& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(c.submit());
        // Has to stop the test on failure, because `front()` on an empty queue is undefined.
        ASSERT_EQ(authoritative_host.pending_commands.size(), 1u);
        // Refers into the host's queue, so both checks on it must come before the reset at the end
        // of the round.
        const QueuedPlayerCommand& queued = authoritative_host.pending_commands.front();
        EXPECT_EQ(queued.actor, 7u);
        EXPECT_TRUE(same_value(queued.command, c.expected));
        // Empties the queue again so that the next case also finds exactly one command.
        reset_authoritative_host();
    }
}

}  // namespace

namespace {

// Kinds and errors print by name in lines; a byte outside the list (a damaged command) says so.
TEST(PlayerCommand, KindsAndErrorsPrintByName) {
    std::set<std::string> error_names;
    for (int value = 0; value <= 33; ++value) {
        const std::string name = sprint("%", AuthoritativeCommandError(value));
        // The count of distinct names below is not enough: the out-of-range text contains the
        // number, so unnamed values would also differ from one another.
        EXPECT_EQ(name.find("out of range"), std::string::npos) << value;
        error_names.insert(name);
    }
    // The values 0 to 33 must give 34 different names; two errors sharing a name would make the
    // set smaller.
    EXPECT_EQ(error_names.size(), 34u);
    std::set<std::string> kind_names;
    for (int value = 0; value <= 24; ++value) kind_names.insert(sprint("%", PlayerCommandKind(value)));
    EXPECT_EQ(kind_names.size(), 25u);

    // The rows built from a number, such as 29 and 14, tie a name to its numeric value, so moving
    // an enumerator fails here. The rows with 34 and 25 take the first value past each list and
    // expect the number in the text.
    const struct {
        std::string printed;
        std::string expected;
    } cases[] = {
        {sprint("%", AuthoritativeCommandError::NONE), "NONE"},
        {sprint("%", AuthoritativeCommandError::PERSISTENCE_FAILED), "PERSISTENCE_FAILED"},
        {sprint("%", AuthoritativeCommandError(29)), "ENTITY_SPAWN_FAILED"},
        {sprint("%", AuthoritativeCommandError::ROLLBACK_FAILED), "ROLLBACK_FAILED"},
        {sprint("%", AuthoritativeCommandError(34)), "(enum out of range: 34)"},
        {sprint("%", PlayerCommandKind(14)), "PROPOSE_PLAYER_CONTRACT"},
        {sprint("%", PlayerCommandKind::SET_PLAYER_TIMETABLE), "SET_PLAYER_TIMETABLE"},
        {sprint("%", PlayerCommandKind(25)), "(enum out of range: 25)"},
        {sprint("%", EXCHANGE_ACTION_RESULT::TASK_CREATED), "TASK_CREATED"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.printed, c.expected);
}

}  // namespace
