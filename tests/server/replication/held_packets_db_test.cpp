// Packets held for their frame's writes, over a real database: they go within the receive wait once the
// database has answered for the writes, not at the next frame's start, and never before it answers.

#include "engine/platform/clock.h"
#include "engine/wire/packet.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime.h"
#include "tests/support/db_test_database.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

namespace {

class Held_Packets : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        reset_server_persistence_state();
        ASSERT_TRUE(db_connect(backend, database().url()).ok);
        ASSERT_TRUE(db_async_start(backend));
    }

    void TearDown() override {
        reset_client_outbox();
        db_disconnect(backend);
        reset_server_persistence_state();
        Fresh_Database_Test::TearDown();
    }

    // A frame whose one write keeps the database busy for `seconds`, and that told the client something.
    void frame_told(ENetPeer* peer, double seconds) {
        const std::string sql = "SELECT pg_sleep(" + std::to_string(seconds) + ")";
        ASSERT_TRUE(db_async_send_params(backend, "sleep", "none", 1, sql, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                         PGRES_TUPLES_OK));
        Packet packet;
        const u8 bytes[2] = {10, 1};
        pw_bytes(packet, bytes, 2);
        ASSERT_TRUE(server_send_packet(peer, &packet, 0));
        ASSERT_TRUE(db_async_sync_frame(backend));
        client_outbox_close_frame(client_outbox_main_pipeline(), clock_seconds());
    }

    // The server's own receive wait, as the frame calls it.
    static void receive_wait(f64 seconds) {
        ENetEvent event = {};
        server_default_frame_hooks().service_client_host(event, seconds);
    }

    PostgresBackend& backend = main_db_backend;
    Loopback_Server server;
};

TEST_F(Held_Packets, GoWithinTheReceiveWaitOnceTheDatabaseAnswersAndNotBefore) {
    Test_Client client;
    ENetPeer* peer = server.connect(client);
    ASSERT_NE(nullptr, peer);
    release_client_outbox();  // the pipeline runs: packets wait for their writes
    const f64 told = clock_seconds();
    ASSERT_NO_FATAL_FAILURE(frame_told(peer, 0.5));
    ASSERT_EQ(1, client_outbox_held_count());

    receive_wait(0.01);
    // Only a machine that stalled this thread for the whole write could see it stored already.
    if (clock_seconds() - told < 0.5) {
        EXPECT_EQ(1, client_outbox_held_count()) << "the write is not stored yet";
    }

    // Nothing but the receive wait runs: no frame start pumps the database in between.
    for (int wait = 0; wait < 40 && client_outbox_held_count() > 0; ++wait) receive_wait(0.5);
    EXPECT_EQ(0, client_outbox_held_count()) << "the database answered during the wait";
    EXPECT_GE(db_async_stored_through_batch_id(backend), db_async_last_batch_id(backend));
    ASSERT_TRUE(client.wait_for_packets(1, [] {})) << "already sent: the client needs nothing more of the server";
    EXPECT_EQ((Bytes{10, 1}), client.packets().front().bytes);
}

}  // namespace
