// Every request whose arguments hold an enumeration or kind value, through the server's own table over real
// ENet loopback: a value outside its kind's list is no malformed request. It reaches the handler and the
// host's queue as it was sent (an item code that names no kind as the empty kind), so that the game gives it
// its answer: the exchange and timetable results, the refusals of the spawn, workshop and craft commands, or
// a contract term kept as data. The argument is the only byte or word that differs between the cases.

#include "definitions/context.h"
#include "game/object/empty.h"
#include "game/object/type_info.h"
#include "game/simulation/player_command.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/network/contract_proposal_limit.h"
#include "tests/support/log_capture.h"
#include "tests/support/logged_in_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testing::IsEmpty;

const world_tile TILE{3, -4};
constexpr block_id EXCHANGE = 600;

Bytes tile_and_exchange() { return Wire_Writer().s64(TILE.x).s64(TILE.y).u64(EXCHANGE).bytes(); }

PlayerTimetable timetable_ending_in(u8 last) {
    PlayerTimetable timetable{};
    timetable.schema_version = 1;
    for (FOBBLE_TIMETABLE_ACTIVITY& slot : timetable.slots) slot = FOBBLE_TIMETABLE_ACTIVITY::WORK;
    timetable.slots[23] = FOBBLE_TIMETABLE_ACTIVITY(last);
    return timetable;
}

std::vector<PlayerContractTerm> terms_with_second_kind(std::uint64_t kind) {
    std::vector<PlayerContractTerm> terms(2);
    terms[0].kind = CONTRACT_TERM_KIND::NOTE;
    terms[1].kind = static_cast<CONTRACT_TERM_KIND>(kind);
    return terms;
}

const TypeInfo* empty() { return type_of<Empty>(); }

struct Enum_Argument {
    const char* request;
    std::uint16_t id;
    const char* argument;
    // The request's arguments with `value` in the place of the argument under test.
    Bytes (*arguments)(std::uint64_t value);
    // The command it queues for that value.
    PlayerCommand (*command)(std::uint64_t value);
    std::vector<std::uint64_t> unlisted;
};

const Enum_Argument ENUM_ARGUMENTS[] = {
    {"SPAWN_WORKSHOP", 35, "workshop type", [](std::uint64_t v) { return Wire_Writer().s64(3).s64(-4).u8(static_cast<u8>(v)).bytes(); },
     [](std::uint64_t v) { return make_spawn_workshop_command(TILE, WORKSHOP_TYPE(v)); }, {4, 200, 255}},
    {"CRAFT_ORDER", 6, "order kind",
     [](std::uint64_t v) { return Wire_Writer().u64(55).s64(3).s64(-4).u8(static_cast<u8>(v)).u8(10).s32(2).bytes(); },
     [](std::uint64_t v) { return make_craft_order_command(TILE, 55, CRAFT_ORDER_TYPE(v), item_type_from_code(10), 2); }, {3, 9, 255}},
    {"CRAFT_ORDER", 6, "item code",
     [](std::uint64_t v) { return Wire_Writer().u64(55).s64(3).s64(-4).u8(1).u8(static_cast<u8>(v)).s32(2).bytes(); },
     [](std::uint64_t) { return make_craft_order_command(TILE, 55, CRAFT_ORDER_TYPE::MANY, empty(), 2); }, {12, 255}},
    {"SPAWN_ENTITY", 30, "creature kind", [](std::uint64_t v) { return Wire_Writer().u8(static_cast<u8>(v)).s64(3).s64(-4).bytes(); },
     [](std::uint64_t v) { return make_spawn_entity_command(ENTITY_TYPE(v), TILE); }, {4, 200, 255}},
    {"CANCEL_ORDER", 5, "order side",
     [](std::uint64_t v) { return Wire_Writer().raw(tile_and_exchange()).u8(static_cast<u8>(v)).u64(9).bytes(); },
     [](std::uint64_t v) { return make_cancel_order_command(TILE, EXCHANGE, ORDER_TYPE(v), 9); }, {3, 200}},
    {"ASK_ORDER", 2, "item code", [](std::uint64_t v) { return Wire_Writer().raw(tile_and_exchange()).u8(static_cast<u8>(v)).s64(5).s64(1).bytes(); },
     [](std::uint64_t) { return make_ask_order_command(TILE, EXCHANGE, empty(), 5, 1); }, {12, 200, 255}},
    {"BID_ORDER", 3, "item code", [](std::uint64_t v) { return Wire_Writer().raw(tile_and_exchange()).u8(static_cast<u8>(v)).s64(5).s64(1).bytes(); },
     [](std::uint64_t) { return make_bid_order_command(TILE, EXCHANGE, empty(), 5, 1); }, {12, 200, 255}},
    {"EXCHANGE_DEPOSIT", 10, "item code", [](std::uint64_t v) { return Wire_Writer().raw(tile_and_exchange()).u8(static_cast<u8>(v)).s64(1).bytes(); },
     [](std::uint64_t) { return make_exchange_deposit_command(TILE, EXCHANGE, empty(), 1); }, {12, 200, 255}},
    {"EXCHANGE_WITHDRAW", 11, "item code", [](std::uint64_t v) { return Wire_Writer().raw(tile_and_exchange()).u8(static_cast<u8>(v)).s64(1).bytes(); },
     [](std::uint64_t) { return make_exchange_withdraw_command(TILE, EXCHANGE, empty(), 1); }, {12, 200, 255}},
    // The last hour's activity: no slot is looked at on the way in, the last no more than the first.
    {"SET_PLAYER_TIMETABLE", 27, "activity of hour 23",
     [](std::uint64_t v) {
         Bytes slots(23, 4);
         slots.push_back(static_cast<u8>(v));
         return Wire_Writer().u8(1).raw(slots).bytes();
     },
     [](std::uint64_t v) { return make_set_player_timetable_command(timetable_ending_in(static_cast<u8>(v))); }, {5, 200, 255}},
    // The second term's kind, a signed eight-byte value, kept whole: even a value no byte of the list holds.
    {"PROPOSE_PLAYER_CONTRACT", 19, "kind of the second term",
     [](std::uint64_t v) {
         Wire_Writer w;
         w.u64(7).u64(8).s64(2);
         for (std::uint64_t kind : {std::uint64_t{6}, v}) w.u64(kind).s64(0).s64(0).s64(0).raw(Bytes(256, 0));
         return w.u64(0).bytes();
     },
     [](std::uint64_t v) { return make_propose_player_contract_command(7, 8, terms_with_second_kind(v), 0); },
     {8, 99, static_cast<std::uint64_t>(-1), std::uint64_t{1} << 40}},
};

class EnumArguments : public Logged_In_Requests {};

TEST_F(EnumArguments, AValueOutsideItsKindsListReachesTheHostsQueueAsTheClientSentIt) {
    for (const Enum_Argument& c : ENUM_ARGUMENTS) {
        SCOPED_TRACE(std::string(c.request) + ", " + c.argument);
        for (std::uint64_t value : c.unlisted) {
            SCOPED_TRACE("value " + std::to_string(value));
            reset_client_limits();
            reset_contract_proposal_limit();
            Log_Capture capture;
            deliver({client_packet::rpc(c.id, c.arguments(value))});
            EXPECT_THAT(command_stage_answers(), IsEmpty()) << "no ERROR: the request is well formed";
            EXPECT_TRUE(capture.matching("alformed").empty()) << capture.text();
            const std::vector<QueuedPlayerCommand> queued = take_queue();
            ASSERT_EQ(1u, queued.size());
            EXPECT_EQ(7u, queued[0].actor);
            const PlayerCommand expected = c.command(value);
            EXPECT_EQ(0, std::memcmp(&expected, &queued[0].command, sizeof(PlayerCommand)));
            EXPECT_EQ(nullptr, context().network_client);
        }
    }
}

}  // namespace
