// Creature and item-stack messages as their receivers get them over ENet loopback, read with the test
// client's own readers: the exact bytes of each message, and who receives what.

#include "targets/server/adapters/replication/entity_replication.h"

#include "game/object/records/animals.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "tests/game/item_test_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace {

using testing::ElementsAre;

// Three clients: player 1 watches chunk (0, 0), player 2 chunk (1, 0), player 3 nothing. Player 4 watches
// chunk (0, 0) too but is logged out, and player 5 has a session but is not logged in.
class EntityItemMessages : public Item_Test_World {
protected:
    // Client i stands for player i + 1, so index 0 in each array below belongs to player 1.
    static constexpr std::size_t CLIENTS = 3;

    void SetUp() override {
        Item_Test_World::SetUp();
        for (std::size_t i = 0; i < CLIENTS; ++i) {
            clients_[i] = std::make_unique<Test_Client>();
            ASSERT_TRUE(clients_[i]->connect(server_.port, server_.receive()));
            // The assignment sits inside the condition: peer_of is asked until it yields the
            // server's end of this connection, and peers_[i] keeps that pointer. log_in on the
            // next line needs it, so a client the server does not know yet must not get past here.
            ASSERT_TRUE(clients_[i]->wait_until([&] { return (peers_[i] = server_.peer_of(*clients_[i])) != nullptr; }, server_.receive()));
            server_.log_in(i + 1, peers_[i]);
        }
        add_chunk_subscription(1, chunk_key(0, 0));
        add_chunk_subscription(2, chunk_key(1, 0));
        server_.add_player(4, false);
        add_chunk_subscription(4, chunk_key(0, 0));
    }
    void TearDown() override {
        // The clients go first, while the server and the world their players belong to still
        // exist.
        for (auto& client : clients_) client.reset();
        Item_Test_World::TearDown();
    }

    // What each client received since the last call, in arrival order.
    std::array<std::vector<Bytes>, CLIENTS> received() {
        std::array<std::vector<Bytes>, CLIENTS> out;
        // The marker goes out behind whatever the server has already sent, so the packets ahead of
        // it are the full answer, and an empty list means that nothing was sent rather than that
        // nothing had arrived yet.
        for (std::size_t i = 0; i < CLIENTS; ++i) server_.send_marker(peers_[i]);
        for (std::size_t i = 0; i < CLIENTS; ++i) {
            EXPECT_TRUE(server_.wait_for_marker(*clients_[i]));
            for (const Received_Packet& packet : Loopback_Server::before_marker(*clients_[i])) out[i].push_back(packet.bytes);
            // Without this the next call would count these packets again.
            clients_[i]->clear_packets();
        }
        return out;
    }

    // Declared before clients_, so it is destroyed after them. The pointers in peers_ are
    // borrowed: ENet peers belong to their host and are not freed here.
    Loopback_Server server_;
    std::array<std::unique_ptr<Test_Client>, CLIENTS> clients_;
    std::array<ENetPeer*, CLIENTS> peers_{};
};

// The common creature part as a client reads it: object code 3, kind, id, owner, p, v, a, health, flags.
Wire_Writer& entity_part(Wire_Writer& w, std::uint8_t kind, std::uint64_t id, std::uint64_t owner) {
    // These are 47 bytes: two codes, two 8-byte ids, six floats, health and flags, which puts
    // health at offset 42. The numbers repeat what the exact-bytes test stores in both its cow and
    // its fobble, so change them together. Returning w lets the caller chain the fields of its own
    // kind.
    return w.u8(3).u8(kind).u64(id).u64(owner).f32(40.5f).f32(-8.0f).f32(1).f32(2).f32(0).f32(0).s32(90).u8(1);
}

TEST_F(EntityItemMessages, MessagesHaveTheirExactBytes) {
    Cow cow{};
    // Eight different bytes, so an id that is cut short or sent in another byte order cannot
    // compare equal.
    cow.entity.id = 0x1122334455667788;
    cow.entity.owner_id = 3;
    cow.entity.p = {40.5f, -8.0f};
    cow.entity.v = {1, 2};
    cow.entity.health = 90;
    cow.entity.lifecycle_state = ENTITY_STATE::NONE;
    cow.target_p = {6, 7};
    cow.state = COW_STATE::EATING;
    cow.eatingspeed = 1.5f;
    cow.eatingtimer = 2.5f;

    // Just some of the fields are set. The rest are expected with the values a fresh Fobble
    // carries: of the seven s32 values after the name, six stay 1 and the last is the agility of
    // 7.
    Fobble fobble{};
    fobble.entity.id = 9;
    fobble.entity.owner_id = 1;
    fobble.entity.p = {40.5f, -8.0f};
    fobble.entity.v = {1, 2};
    fobble.entity.health = 90;
    fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
    fobble.name = "Abcdefghij";
    fobble.target_p = {3, 4};
    fobble.abilities.agility = 7;
    fobble.equipped_tool_id = 55;
    fobble.selected = true;
    fobble.state = FOBBLE_STATE::MINING;
    fobble.taskid = 66;
    fobble.assigned = true;

    const item_id carried = put(carrier(), CARRIER_TILE, 12);
    const ItemStack* stack = get_item(carried);
    ASSERT_NE(nullptr, stack);

    Wire_Writer cow_bytes;
    // The four head bytes are written while the argument is evaluated, so they precede the common
    // part. The second is the operation (1 UPSERT, 2 UPDATE, 3 DESTROY), the third says ENTITY and
    // the fourth gives the kind, which the common part then repeats. Size: 4 + 47 + 17 = 68.
    entity_part(cow_bytes.u8(4).u8(1).u8(3).u8(1), 1, 0x1122334455667788, 3).f32(6).f32(7).u8(3).f32(1.5f).f32(2.5f);
    Wire_Writer fobble_bytes;
    // The string is an 8-byte length and its 10 characters, which makes 4 + 47 + 8 + 18 + 63 = 140
    // bytes.
    entity_part(fobble_bytes.u8(4).u8(1).u8(3).u8(2), 2, 9, 1)
        .f32(3).f32(4).string("Abcdefghij").f32(32)
        .s32(1).s32(1).s32(1).s32(1).s32(1).s32(1).s32(7)
        .f32(100).u64(55).u8(1).u64(0).u8(9).u64(66).u8(1);
    // The stack (object code 5, id, owner, Gold's code 2, count, state), then its slot on the carrier
    // (owner kind ENTITY 3 and key, tile, index 0, stack id, OCCUPIED 4).
    auto item_bytes = [&](std::uint8_t replication) {
        // The stack part takes 30 bytes with its head and the slot part 42, together 72. UPSERT
        // and UPDATE differ in the operation byte alone, hence the parameter.
        Wire_Writer w;
        w.u8(4).u8(replication).u8(4).u8(5).u64(carried).u64(OWNER).u8(2).s64(12).u8(0);
        w.u8(3).u64(CARRIER).s64(CARRIER_TILE.x).s64(CARRIER_TILE.y).s64(0).u64(carried).u8(4);
        return w.bytes();
    };

    struct Case {
        const char* what;
        std::function<void()> send;
        Bytes expected;
        // Counted separately from expected, so a change of layout made in both the sender and the
        // expected bytes still fails here.
        std::size_t size;
    };
    const Case cases[] = {
        {"Cow UPSERT", [&] { send_replication_init_entity(cow, peers_[0]); }, cow_bytes, 68},
        {"Fobble UPSERT with a 10-byte name", [&] { send_replication_init_entity(fobble, peers_[0]); }, fobble_bytes, 140},
        {"DESTROY ENTITY", [&] { send_replication_destroy_entity(&cow.entity); },
         Wire_Writer().u8(4).u8(3).u8(3).u8(1).u64(0x1122334455667788), 12},
        {"item UPSERT", [&] { send_replication_init_item(stack, peers_[0]); }, item_bytes(1), 72},
        {"item UPDATE", [&] { send_replication_update_item(stack); }, item_bytes(2), 72},
        {"DESTROY ITEM", [&] { send_replication_destroy_item(stack); }, Wire_Writer().u8(4).u8(3).u8(4).u64(carried), 11},
    };
    // The cow stands at (40.5, -8), in chunk (0, -1): player 1 watches it for the destroy.
    add_chunk_subscription(1, chunk_key(0, -1));
    // Just client 0 is compared, yet received() drains all three. That matters because the update
    // and the destroy of the carried stack are broadcast, and the copies for players 2 and 3 would
    // otherwise pile up.
    for (const Case& c : cases) {
        c.send();
        std::vector<Bytes> got = received()[0];
        ASSERT_EQ(1u, got.size()) << c.what;
        EXPECT_EQ(c.size, got[0].size()) << c.what;
        EXPECT_EQ(c.expected, got[0]) << c.what;
    }
}

// Runs every sender against the same world and counts what each client gets. The senders only send
// messages: a stack or creature whose DESTROY went out is still in the world, so later cases can
// use it again.
TEST_F(EntityItemMessages, EachMessageReachesItsAudience) {
    const item_id carried = put(carrier(), CARRIER_TILE);
    const item_id on_a = put(ground_a(), GROUND_A);
    const item_id on_b = put(ground_b(), GROUND_B);
    const item_id stocked = put(stockpile(), STOCKPILE_IN_B);
    Cow* cow = nullptr;
    {
        Cow record{};
        record.entity.id = 70;
        record.entity.lifecycle_state = ENTITY_STATE::NONE;
        record.entity.p = tile_to_world_center(GROUND_B);
        entity_storage_add(&group_b->entities, record);
        register_entity_in_group(70, group_b);
        // Later steps change the creature through this pointer, so it has to be the stored record,
        // not the local one that ends with this block. Registering the id beforehand is what the
        // by-id cases rely on.
        cow = kind_storage_find<Cow>(&group_b->entities, 70);
        ASSERT_NE(nullptr, cow);
    }
    // This stack was never put anywhere, so no slot refers to it. An UPSERT has no slot to
    // describe and fails, while a DESTROY needs nothing but the id and goes to everybody.
    ItemStack gone{};
    gone.id = 999;

    using Who = std::array<bool, CLIENTS>;
    struct Case {
        const char* what;
        // Senders that return nothing are wrapped to return true, so their result column says
        // nothing about delivery; reached does.
        std::function<bool()> send;  // the sender's result
        bool result;
        // An empty {} means that no client is reached.
        Who reached;
    };
    const Case cases[] = {
        {"a carried stack goes to every logged-in player", [&] { return send_replication_init_item(get_item(carried)); }, true,
         {true, true, true}},
        {"its update too", [&] { send_replication_update_item(get_item(carried)); return true; }, true, {true, true, true}},
        {"a given peer gets a carried stack alone", [&] { return send_replication_init_item(get_item(carried), peers_[2]); }, true,
         {false, false, true}},
        {"a ground stack goes to its chunk's subscribers", [&] { return send_replication_init_item(get_item(on_a)); }, true,
         {true, false, false}},
        {"a stockpile stack goes to its slot chunk's subscribers", [&] { return send_replication_init_item(get_item(stocked)); },
         true, {false, true, false}},
        {"an update of a ground stack", [&] { send_replication_update_item(get_item(on_b)); return true; }, true,
         {false, true, false}},
        {"by id, a live stack", [&] { return send_replication_init_item_by_id(on_b); }, true, {false, true, false}},
        {"by id, id 0", [&] { return send_replication_init_item_by_id(0); }, false, {}},
        {"by id, no such stack", [&] { return send_replication_init_item_by_id(12345); }, false, {}},
        {"a stack nothing holds", [&] { return send_replication_init_item(&gone); }, false, {}},
        {"a null stack", [&] { return send_replication_init_item(nullptr); }, false, {}},
        {"DESTROY of a carried stack goes to everybody", [&] { send_replication_destroy_item(get_item(carried)); return true; },
         true, {true, true, true}},
        {"DESTROY of a stockpile stack goes to its chunk", [&] { send_replication_destroy_item(get_item(stocked)); return true; },
         true, {false, true, false}},
        {"DESTROY of a stack without holder or tile goes to everybody", [&] { send_replication_destroy_item(&gone); return true; },
         true, {true, true, true}},
        {"DESTROY of null sends nothing", [&] { send_replication_destroy_item(nullptr); return true; }, true, {}},
        {"a creature UPSERT goes to its chunk's subscribers", [&] { return send_replication_init_entity(*cow); }, true,
         {false, true, false}},
        {"by id, with a peer, to that peer alone", [&] { return send_replication_init_entity_by_id(70, peers_[0]); }, true,
         {true, false, false}},
        {"by id, id 0", [&] { return send_replication_init_entity_by_id(0); }, false, {}},
        {"by id, an unknown id", [&] { return send_replication_init_entity_by_id(71); }, false, {}},
        {"a creature DESTROY goes to its chunk", [&] { send_replication_destroy_entity(&cow->entity); return true; }, true,
         {false, true, false}},
        {"a creature DESTROY of null sends nothing", [&] { send_replication_destroy_entity(nullptr); return true; }, true, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.send()) << c.what;
        std::array<std::vector<Bytes>, CLIENTS> got = received();
        // Exactly one message is required, so a client that is sent the same one twice fails as
        // well.
        for (std::size_t i = 0; i < CLIENTS; ++i) EXPECT_EQ(c.reached[i] ? 1u : 0u, got[i].size()) << c.what << ", client " << i;
    }

    // A creature in a chunk nobody logged in watches: built, but nobody took it.
    cow->entity.p = tile_to_world_center(world_tile(-40, 0));
    EXPECT_FALSE(send_replication_init_entity(*cow));
    // A destroyed creature is not found by id, and nothing is sent.
    cow->entity.p = tile_to_world_center(GROUND_B);
    // The position was put back in player 2's chunk first, so the lifecycle state is the one thing
    // left that can stop the send.
    cow->entity.lifecycle_state = ENTITY_STATE::DESTROYED;
    EXPECT_FALSE(send_replication_init_entity_by_id(70));
    // One call covers both sends above, the unwatched creature and the destroyed one.
    std::array<std::vector<Bytes>, CLIENTS> got = received();
    for (const std::vector<Bytes>& packets : got) EXPECT_TRUE(packets.empty());
}

TEST_F(EntityItemMessages, ALiveCreatureSharingItsIdWithADestroyedOneIsFoundById) {
    // The destroyed pig is stored first, so a search that stops at the first matching id would
    // pick it. Health tells the two apart in the bytes: 1 is the destroyed pig, 2 the live one.
    for (bool destroyed : {true, false}) {
        Pig pig{};
        pig.entity.id = 80;
        pig.entity.health = destroyed ? 1 : 2;
        pig.entity.lifecycle_state = destroyed ? ENTITY_STATE::DESTROYED : ENTITY_STATE::NONE;
        pig.entity.p = tile_to_world_center(GROUND_A);
        entity_storage_add(&group_a->entities, pig);
    }
    register_entity_in_group(80, group_a);
    EXPECT_TRUE(send_replication_init_entity_by_id(80, peers_[0]));
    std::vector<Bytes> got = received()[0];
    ASSERT_EQ(1u, got.size());
    // Skips the 4 head bytes, two codes, id, owner and six floats, 46 bytes in all, to land on
    // health.
    EXPECT_EQ(2, Wire_Reader(got[0], 4 + 1 + 1 + 8 + 8 + 24).s32()) << "the live pig, not the destroyed one";

    // A committed update of the id batches the live pig too, for player 1, who watches its chunk.
    Entity_Update_Publish publish;
    // Queueing takes just the id, so the record is looked up again here; the packet leaves when
    // the publish is finished.
    EXPECT_TRUE(queue_committed_entity_update(80, publish));
    finish_entity_update_publish(publish);
    got = received()[0];
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(2, got[0][1]) << "an UPDATE";
    // The same offset holds for an UPDATE, whose three head bytes are followed by the kind code of
    // its first entry.
    EXPECT_EQ(2, Wire_Reader(got[0], 4 + 1 + 1 + 8 + 8 + 24).s32()) << "the live pig's update, not the destroyed one's";
}

TEST_F(EntityItemMessages, StacksWithoutSlotOrStackGiveTheirItemsWarnings) {
    ItemStack gone{};
    gone.id = 999;
    // The type is set because the missing-slot warnings print its name.
    gone.item_type = type_of<Log>();
    Log_Capture capture;
    send_replication_init_item(nullptr);
    send_replication_update_item(nullptr);
    send_replication_init_item(&gone);
    send_replication_update_item(&gone);
    // ElementsAre wants these lines, in this order, and no others, so each of the four calls must
    // write exactly one warning.
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Items] item.replication init failed: null stack\n",
                                             "[Warning] [Items] item.replication update failed: null stack\n",
                                             "[Warning] [Items] item.replication init failed: missing slot stack=999 type=Log\n",
                                             "[Warning] [Items] item.replication update failed: missing slot stack=999 type=Log\n"));
}

}  // namespace
