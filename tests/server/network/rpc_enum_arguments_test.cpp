// Every request whose arguments hold an enumeration or kind value, through the server's own table over real
// ENet loopback: a value outside its kind's list makes the request malformed at its reader (one ERROR, the
// malformed lines, nothing queued), exactly as a short request; a listed value reaches the handler, which
// queues its command. The argument is the only byte or word that differs between the two.

#include "definitions/context.h"
#include "targets/server/adapters/network/client_limits.h"
#include "tests/support/log_capture.h"
#include "tests/support/logged_in_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

Bytes tile_and_exchange() { return Wire_Writer().s64(3).s64(-4).u64(600).bytes(); }

// A request's arguments with `value` in the place of the argument under test.
using Arguments = Bytes (*)(std::uint64_t value);

struct Enum_Argument {
    const char* request;
    std::uint16_t id;
    const char* argument;
    Arguments arguments;
    std::vector<std::uint64_t> unknown;
    std::uint64_t known;
};

const Enum_Argument ENUM_ARGUMENTS[] = {
    {"SPAWN_WORKSHOP", 35, "workshop type", [](std::uint64_t v) { return Wire_Writer().s64(3).s64(-4).u8(static_cast<std::uint8_t>(v)).bytes(); },
     {4, 200, 255}, 3},
    {"SPAWN_WORKSHOP", 35, "workshop type NONE", [](std::uint64_t v) { return Wire_Writer().s64(3).s64(-4).u8(static_cast<std::uint8_t>(v)).bytes(); },
     {}, 0},
    {"CRAFT_ORDER", 6, "order kind",
     [](std::uint64_t v) { return Wire_Writer().u64(55).s64(3).s64(-4).u8(static_cast<std::uint8_t>(v)).u8(10).s32(2).bytes(); }, {3, 255}, 2},
    {"CRAFT_ORDER", 6, "item code",
     [](std::uint64_t v) { return Wire_Writer().u64(55).s64(3).s64(-4).u8(1).u8(static_cast<std::uint8_t>(v)).s32(2).bytes(); }, {12, 255}, 11},
    {"SPAWN_ENTITY", 30, "creature kind", [](std::uint64_t v) { return Wire_Writer().u8(static_cast<std::uint8_t>(v)).s64(3).s64(-4).bytes(); },
     {4, 255}, 3},
    {"CANCEL_ORDER", 5, "order kind",
     [](std::uint64_t v) { return Wire_Writer().raw(tile_and_exchange()).u8(static_cast<std::uint8_t>(v)).u64(9).bytes(); }, {3, 255}, 2},
    {"ASK_ORDER", 2, "item code",
     [](std::uint64_t v) { return Wire_Writer().raw(tile_and_exchange()).u8(static_cast<std::uint8_t>(v)).s64(5).s64(1).bytes(); }, {12, 255}, 1},
    {"BID_ORDER", 3, "item code",
     [](std::uint64_t v) { return Wire_Writer().raw(tile_and_exchange()).u8(static_cast<std::uint8_t>(v)).s64(5).s64(1).bytes(); }, {12, 255}, 1},
    {"EXCHANGE_DEPOSIT", 10, "item code",
     [](std::uint64_t v) { return Wire_Writer().raw(tile_and_exchange()).u8(static_cast<std::uint8_t>(v)).s64(1).bytes(); }, {12, 255}, 1},
    {"EXCHANGE_WITHDRAW", 11, "item code",
     [](std::uint64_t v) { return Wire_Writer().raw(tile_and_exchange()).u8(static_cast<std::uint8_t>(v)).s64(1).bytes(); }, {12, 255}, 2},
    // The last hour's activity: the check covers every slot, not only the first.
    {"SET_PLAYER_TIMETABLE", 27, "activity of hour 23",
     [](std::uint64_t v) {
         Bytes slots(23, 4);
         slots.push_back(static_cast<std::uint8_t>(v));
         return Wire_Writer().u8(1).raw(slots).bytes();
     },
     {5, 255}, 1},
    // The second term's kind, a signed eight-byte value: the check reaches into every element of the array.
    {"PROPOSE_PLAYER_CONTRACT", 19, "kind of the second term",
     [](std::uint64_t v) {
         Wire_Writer w;
         w.u64(7).u64(8).s64(2);
         for (std::uint64_t kind : {std::uint64_t{6}, v}) w.u64(kind).s64(0).s64(0).s64(0).raw(Bytes(256, 0));
         return w.u64(0).bytes();
     },
     {8, static_cast<std::uint64_t>(-1), std::uint64_t{1} << 40}, 7},
};

class EnumArguments : public Logged_In_Requests {};

TEST_F(EnumArguments, AValueOutsideItsKindsListIsMalformedAtTheReaderAndAListedOneReachesTheHandler) {
    for (const Enum_Argument& c : ENUM_ARGUMENTS) {
        SCOPED_TRACE(std::string(c.request) + ", " + c.argument);
        for (std::uint64_t value : c.unknown) {
            SCOPED_TRACE("unknown value " + std::to_string(value));
            // Each request starts a new interval of refusals, so each writes its lines.
            reset_client_limits();
            Log_Capture capture;
            deliver({client_packet::rpc(c.id, c.arguments(value))});
            EXPECT_THAT(command_stage_answers(), ElementsAre(Bytes{1, 1, 9}));
            EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Malformed RPC request. " + sender() + "\n",
                                                     "[Warning] [Network] Dropped malformed packet of type RPC. " + sender() + "\n"));
            EXPECT_TRUE(take_queue().empty());
            EXPECT_EQ(nullptr, context().network_client);
        }
        SCOPED_TRACE("listed value " + std::to_string(c.known));
        Log_Capture capture;
        deliver({client_packet::rpc(c.id, c.arguments(c.known))});
        EXPECT_THAT(command_stage_answers(), IsEmpty());
        EXPECT_EQ(1u, take_queue().size());
        EXPECT_TRUE(capture.matching("Malformed").empty()) << capture.text();
    }
}

}  // namespace
