// Contract rows against a real database: a contract and its terms written whole, directly and through the
// consumer of the frame's committed changes, and the server's refusals reported as failures; the end order
// stored with the row and the id high-water mark that outlives a forgotten contract's row.

#include "targets/server/database/rows/db_player_contract_rows.h"

#include "game/player_contract/player_contract_table.h"
#include "game/simulation/authoritative_host.h"
#include "targets/server/adapters/projections/player_contract_projection.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/database/startup/db_id_watermarks.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/runtime_state.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class Contract_Rows : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        for (int id : {5, 6, 7}) ASSERT_EQ("", database().add_account(id, "p" + std::to_string(id)));
    }
    void TearDown() override {
        if (main_db_backend.pipeline_active) db_async_shutdown(main_db_backend);
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        reset_player_contracts();
        reset_server_world_change_consumers();
        committed_world_change_consumer = nullptr;
        Fresh_Database_Test::TearDown();
    }

    static PlayerContract contract(player_contract_id id, player_id liege, player_id vassal, CONTRACT_STATUS status,
                                   std::initializer_list<std::string> texts = {}) {
        PlayerContract made;
        made.id = id;
        made.liege_id = liege;
        made.vassal_id = vassal;
        made.proposed_by = vassal;
        made.status = status;
        for (const std::string& text : texts) {
            PlayerContractTerm& term = made.terms[made.term_count];
            term.kind = CONTRACT_TERM_KIND::TRIBUTE;
            term.value_a = made.term_count + 10;
            term.value_b = -made.term_count;
            std::memcpy(term.text, text.data(), text.size());
            term.text_length = static_cast<s64>(text.size());
            made.term_count += 1;
        }
        return made;
    }
    std::string rows(const std::string& sql) { return database().query_value(sql); }
    std::string terms_of(player_contract_id id) {
        return rows("SELECT coalesce(string_agg(term_index || ':' || kind || ':' || value_a || ':' || value_b || ':' || text, "
                    "'|' ORDER BY term_index), '') FROM player_contract_terms WHERE contract_id = " + std::to_string(id));
    }
};

TEST_F(Contract_Rows, AContractIsWrittenWholeAndItsTermsReplaced) {
    PlayerContract first = contract(1, 5, 6, CONTRACT_STATUS::PENDING, {"a", "", "three"});
    first.supersedes_contract_id = 0;
    ASSERT_TRUE(db_upsert_player_contract(main_db_backend, &first).ok);
    EXPECT_EQ("5,6,6,1,0", rows("SELECT liege_id || ',' || vassal_id || ',' || proposed_by || ',' || status || ',' || "
                                "supersedes_contract_id FROM player_contracts WHERE id = 1"));
    EXPECT_EQ("0:1:10:0:a|1:1:11:-1:|2:1:12:-2:three", terms_of(1));

    // Fewer terms later: the stale ones go. A term whose 256 bytes are all in use keeps them all, and a
    // length past the array reads no further.
    PlayerContract later = contract(1, 5, 6, CONTRACT_STATUS::ACTIVE, {std::string(256, 'x')});
    later.supersedes_contract_id = 9;
    ASSERT_TRUE(db_upsert_player_contract(main_db_backend, &later).ok);
    EXPECT_EQ("2,9", rows("SELECT status || ',' || supersedes_contract_id FROM player_contracts WHERE id = 1"));
    EXPECT_EQ("1", rows("SELECT count(*) FROM player_contract_terms WHERE contract_id = 1"));
    EXPECT_EQ("256", rows("SELECT length(text) FROM player_contract_terms WHERE contract_id = 1"));
    later.terms[0].text_length = 5000;
    ASSERT_TRUE(db_upsert_player_contract(main_db_backend, &later).ok);
    EXPECT_EQ("256", rows("SELECT length(text) FROM player_contract_terms WHERE contract_id = 1"));

    // No terms: the row and an empty term list.
    PlayerContract bare = contract(1, 5, 6, CONTRACT_STATUS::BROKEN);
    ASSERT_TRUE(db_upsert_player_contract(main_db_backend, &bare).ok);
    EXPECT_EQ("", terms_of(1));
    EXPECT_EQ("4", rows("SELECT status FROM player_contracts WHERE id = 1"));
}

TEST_F(Contract_Rows, RefusalsAreFailuresAndTheProjectionLogsThem) {
    EXPECT_EQ("upsert.player_contracts null contract", db_upsert_player_contract(main_db_backend, nullptr).error);
    EXPECT_FALSE(player_contract_persist(nullptr));

    PlayerContract active = contract(1, 5, 6, CONTRACT_STATUS::ACTIVE);
    ASSERT_TRUE(player_contract_persist(&active));
    // A second ACTIVE liege for 6, a contract with itself, and an unknown player are refused by the server.
    const PlayerContract refused[] = {contract(2, 7, 6, CONTRACT_STATUS::ACTIVE), contract(3, 5, 5, CONTRACT_STATUS::PENDING),
                                      contract(4, 5, 77, CONTRACT_STATUS::PENDING)};
    for (const PlayerContract& bad : refused) {
        SCOPED_TRACE(bad.id);
        Log_Capture capture;
        EXPECT_FALSE(player_contract_persist(&bad));
        EXPECT_EQ(1u, capture.matching(sprint("[Error] [Database] Player contract persistence failed id=%: upsert.player_contracts failed: ",
                                              bad.id)).size())
            << capture.text();
    }
    EXPECT_EQ("1", rows("SELECT string_agg(id::text, ',') FROM player_contracts"));

    // Without a connection there is nothing to write, and that is no failure.
    db_disconnect(main_db_backend);
    EXPECT_TRUE(player_contract_persist(&active));
}

TEST_F(Contract_Rows, TheConsumerWritesAChangedContractAtOnceInTheFramesBatch) {
    install_server_world_change_consumers();
    ASSERT_NE(nullptr, insert_player_contract(contract(1, 5, 6, CONTRACT_STATUS::PENDING, {"tithe"})));
    ASSERT_TRUE(db_async_start(main_db_backend));
    record_committed_world_change(&authoritative_host.committed_changes,
                                  {CommittedWorldObjectKind::PLAYER_CONTRACT, CommittedWorldOperation::CREATE, 1, 1, 0});
    commit_authoritative_world_changes();
    // Queued with the frame's writes: nothing is stored before the batch is closed.
    EXPECT_EQ("0", rows("SELECT count(*) FROM player_contracts"));
    ASSERT_TRUE(db_async_sync_frame(main_db_backend));
    ASSERT_TRUE(db_async_drain(main_db_backend));
    EXPECT_EQ("1", rows("SELECT status FROM player_contracts WHERE id = 1"));
    EXPECT_EQ("0:1:10:0:tithe", terms_of(1));
}

// A contract the table forgot (recorded as DESTROY) loses its row and, with it, its terms; its upsert still
// waiting in the pipeline is stored first, so the delete is the last word. The other contracts stay.
TEST_F(Contract_Rows, AForgottenContractLosesItsRowAndItsTermsThroughTheConsumer) {
    install_server_world_change_consumers();
    ASSERT_NE(nullptr, insert_player_contract(contract(1, 5, 6, CONTRACT_STATUS::REJECTED, {"tithe", "toll"})));
    ASSERT_NE(nullptr, insert_player_contract(contract(2, 5, 7, CONTRACT_STATUS::REJECTED, {"levy"})));
    ASSERT_TRUE(db_async_start(main_db_backend));
    for (player_contract_id id : {1, 2})
        record_committed_world_change(&authoritative_host.committed_changes,
                                      {CommittedWorldObjectKind::PLAYER_CONTRACT, CommittedWorldOperation::CREATE, id, id, 0});
    commit_authoritative_world_changes();
    ASSERT_TRUE(remove_player_contract(1));
    record_committed_world_change(&authoritative_host.committed_changes,
                                  {CommittedWorldObjectKind::PLAYER_CONTRACT, CommittedWorldOperation::DESTROY, 1, 3, 0});
    commit_authoritative_world_changes();
    ASSERT_TRUE(db_async_sync_frame(main_db_backend));
    ASSERT_TRUE(db_async_drain(main_db_backend));
    EXPECT_EQ("2", rows("SELECT string_agg(id::text, ',') FROM player_contracts"));
    EXPECT_EQ("0", rows("SELECT count(*) FROM player_contract_terms WHERE contract_id = 1"));
    EXPECT_EQ("0:1:10:0:levy", terms_of(2));

    // Without a connection there is nothing to delete, and that is no failure.
    db_async_shutdown(main_db_backend);
    db_disconnect(main_db_backend);
    EXPECT_TRUE(player_contract_delete(2));
}

TEST_F(Contract_Rows, ContractsReadBackInIdOrderWithTheirTermsAtTheirIndexes) {
    // Written out of id order; the middle term of the first is missing, the text of the third too long.
    PlayerContract later = contract(9, 6, 7, CONTRACT_STATUS::PENDING, {"n"});
    ASSERT_TRUE(db_upsert_player_contract(main_db_backend, &later).ok);
    PlayerContract first = contract(3, 5, 6, CONTRACT_STATUS::ACTIVE, {"zero", "one", "two"});
    ASSERT_TRUE(db_upsert_player_contract(main_db_backend, &first).ok);
    PlayerContract bare = contract(4, 5, 7, CONTRACT_STATUS::BROKEN);
    bare.supersedes_contract_id = 3;
    ASSERT_TRUE(db_upsert_player_contract(main_db_backend, &bare).ok);
    ASSERT_EQ("", database().exec(
                      "DELETE FROM player_contract_terms WHERE contract_id = 3 AND term_index = 1;"
                      "UPDATE player_contract_terms SET text = repeat('y', 300) WHERE contract_id = 9;"
                      // Rows outside the sixteen terms, and one of no contract that was read (the key is
                      // dropped so that the row can exist).
                      "INSERT INTO player_contract_terms VALUES (3, 16, 1, 1, 1, 'past'), (3, -1, 1, 1, 1, 'before');"
                      "ALTER TABLE player_contract_terms DROP CONSTRAINT player_contract_terms_contract_id_fkey;"
                      "INSERT INTO player_contract_terms VALUES (5, 0, 2, 1, 1, 'orphan');"));

    Log_Capture capture;
    DbPlayerContractsRead read = db_read_player_contracts(main_db_backend);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(3u, read.contracts.size());
    EXPECT_EQ(3u, read.contracts[0].id);
    EXPECT_EQ(4u, read.contracts[1].id);
    EXPECT_EQ(9u, read.contracts[2].id);

    const PlayerContract& three = read.contracts[0];
    EXPECT_EQ(CONTRACT_STATUS::ACTIVE, three.status);
    EXPECT_EQ(5u, three.liege_id);
    EXPECT_EQ(6u, three.vassal_id);
    EXPECT_EQ(3, three.term_count);
    EXPECT_EQ("zero", player_contract_term_text(three.terms[0]));
    EXPECT_EQ(CONTRACT_TERM_KIND::NONE, three.terms[1].kind);
    EXPECT_EQ(0, three.terms[1].text_length);
    EXPECT_EQ("two", player_contract_term_text(three.terms[2]));
    EXPECT_EQ(12, three.terms[2].value_a);
    EXPECT_EQ(-2, three.terms[2].value_b);
    EXPECT_EQ(CONTRACT_TERM_KIND::NONE, three.terms[15].kind);

    EXPECT_EQ(0, read.contracts[1].term_count);
    EXPECT_EQ(3u, read.contracts[1].supersedes_contract_id);
    EXPECT_EQ(CONTRACT_STATUS::BROKEN, read.contracts[1].status);
    EXPECT_EQ(1, read.contracts[2].term_count);
    EXPECT_EQ(std::string(256, 'y'), player_contract_term_text(read.contracts[2].terms[0]));

    // A failed terms query fails the read whole.
    ASSERT_EQ("", database().exec("ALTER TABLE player_contract_terms RENAME COLUMN kind TO sort"));
    DbPlayerContractsRead failed = db_read_player_contracts(main_db_backend);
    EXPECT_FALSE(failed.ok);
    EXPECT_TRUE(failed.contracts.empty());
    EXPECT_FALSE(failed.error.empty());
}

// A database of the version before ends were ordered: its rows read back with end order 0 (they ended before
// every ordered end, in id order), and the high-water mark starts at its highest id. From then on every
// write stores the end order and raises the mark in the same statement, and the id counter starts above the
// mark even when the contract with the highest id has lost its row.
TEST_F(Contract_Rows, OldRowsMigrateWithoutEndOrderAndTheIdCounterStartsAboveEveryIdEverWritten) {
    ASSERT_EQ("", database().exec("DROP TABLE player_contract_id_high_water;"
                                  "ALTER TABLE player_contracts DROP COLUMN end_order;"
                                  "DELETE FROM schema_migrations WHERE version = 14;"
                                  "INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) VALUES "
                                  "(3, 5, 6, 6, 3), (8, 5, 7, 5, 4), (2, 6, 7, 7, 1);"));
    ASSERT_TRUE(run_migrations(main_db_backend).ok);
    EXPECT_EQ("8", rows("SELECT high_water FROM player_contract_id_high_water"));
    auto next_id = [&] {
        Server_Runtime_State state;
        EXPECT_TRUE(db_initialize_application_ids(main_db_backend, state).ok);
        return next_player_contract_id.load();
    };
    auto end_orders = [&] {
        const DbPlayerContractsRead read = db_read_player_contracts(main_db_backend);
        EXPECT_TRUE(read.ok) << read.error;
        std::string text;
        for (std::size_t i = 0; i < read.contracts.size(); ++i)
            text += (text.empty() ? "" : ",") + sprint("%=%", read.contracts[i].id, read.end_orders[i]);
        return text;
    };
    EXPECT_EQ("2=0,3=0,8=0", end_orders());
    EXPECT_EQ(9, next_id());

    // The game's end order goes with the contract's write through the projection.
    ASSERT_NE(nullptr, insert_player_contract(contract(2, 6, 7, CONTRACT_STATUS::PENDING)));
    ASSERT_NE(nullptr, insert_player_contract(contract(12, 5, 6, CONTRACT_STATUS::PENDING)));
    ASSERT_TRUE(set_player_contract_status(12, CONTRACT_STATUS::REJECTED));
    ASSERT_TRUE(set_player_contract_status(2, CONTRACT_STATUS::BROKEN));
    ASSERT_TRUE(player_contract_persist(get_player_contract(12)));
    ASSERT_TRUE(player_contract_persist(get_player_contract(2)));
    EXPECT_EQ(sprint("2=%,3=0,8=0,12=%", player_contract_end_order_of(2), player_contract_end_order_of(12)), end_orders());
    EXPECT_GT(player_contract_end_order_of(2), player_contract_end_order_of(12));
    EXPECT_EQ("12", rows("SELECT high_water FROM player_contract_id_high_water"));

    // The highest id forgotten: its row goes, its id stays taken. A lower id written later lowers nothing.
    ASSERT_TRUE(player_contract_delete(12));
    EXPECT_EQ("2,3,8", rows("SELECT string_agg(id::text, ',' ORDER BY id) FROM player_contracts"));
    EXPECT_EQ(13, next_id());
    PlayerContract lower = contract(4, 5, 6, CONTRACT_STATUS::REJECTED);
    ASSERT_TRUE(db_upsert_player_contract(main_db_backend, &lower, 77).ok);
    EXPECT_EQ(13, next_id());
    EXPECT_EQ("77", rows("SELECT end_order FROM player_contracts WHERE id = 4"));

    // The mark's row lost (as by hand): the first write puts it back.
    ASSERT_EQ("", database().exec("DELETE FROM player_contract_id_high_water"));
    EXPECT_EQ(9, next_id()) << "the stored ids alone";
    ASSERT_TRUE(db_upsert_player_contract(main_db_backend, &lower, 77).ok);
    EXPECT_EQ("4", rows("SELECT high_water FROM player_contract_id_high_water"));
    next_player_contract_id = 1;
}

TEST(Contract_Term_Text, KeepsAtMostTheArrayAndClearsWhatWasThere) {
    PlayerContractTerm term;
    player_contract_set_term_text(&term, std::string(300, 'a'));
    EXPECT_EQ(256, term.text_length);
    player_contract_set_term_text(&term, "hi");
    EXPECT_EQ("hi", player_contract_term_text(term));
    EXPECT_EQ(0, term.text[2]);
    EXPECT_EQ(0, term.text[255]);
    player_contract_set_term_text(&term, "");
    EXPECT_EQ(0, term.text_length);
    EXPECT_EQ(0, term.text[0]);
    player_contract_set_term_text(nullptr, "x");
}

}  // namespace
