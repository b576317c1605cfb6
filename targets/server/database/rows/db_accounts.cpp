/*
 * Reads and writes account and chunk-claim rows, and turns a read account into a player held in
 * memory. The reads block and copy their cells out of the result, so the returned lists outlive
 * it; their `ok` is set only once the rows have been gone through. The updates of `users` go
 * through send_write, which queues on a running pipeline, where success means no more than
 * accepted, and otherwise executes and checks. Account creation needs its verdict at once, so it
 * leaves the pipeline behind a barrier. Accounts from db_read_accounts go to load_account_player,
 * which fills `authoritative_players` and queues the repair of an unusable timetable.
 */
#include "targets/server/database/rows/db_accounts.h"

#include "definitions/logger.h"
#include "game/object/json_rule.h"
#include "game/player/authoritative_players.h"
#include "game/player/user_name.h"
#include "game/task/default_timetable.h"
#include "game/task/player_task_limit.h"
#include "game/task/task_manager.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/db_timetable_retries.h"
#include "targets/server/runtime_state.h"

#include <array>
#include <cstdlib>

namespace {

// Column numbers by name; false with the read's error text when one is missing, so no cell of column -1
// is ever read.
template <std::size_t N>
bool find_columns(const PGresult* result, const std::array<const char*, N>& names, std::array<int, N>& columns,
                  std::string_view label, std::string& error) {
    // Stops at the first missing name, so after a false return `columns` is only partly filled and
    // must not be used.
    for (std::size_t i = 0; i < N; ++i) {
        columns[i] = PQfnumber(result, names[i]);
        if (columns[i] < 0) {
            error = sprint("%.% failed: column % missing", "read", label, names[i]);
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", error);
            return false;
        }
    }
    return true;
}

// Copies the cell, so the text stays valid after the result that holds it has been cleared.
std::string cell_text(const PGresult* result, int row, int column) {
    return std::string(db_text_value(result, row, column));
}

// Leaves `value` untouched when the cell cannot be read as 8 bytes, so callers preset it to the
// fallback they want, usually 0. The bits are taken over as two's complement: eight bytes of 0xFF
// give -1.
bool cell_int8(const PGresult* result, int row, int column, s64& value) {
    u64 bits = 0;
    if (!db_binary_cell(result, row, column, 8, bits)) return false;
    value = static_cast<s64>(bits);
    return true;
}

// A write that follows the pipeline's mode: queued when it runs (success means queued, a refused send
// fails with an empty text, the send having logged why), else run and checked.
DbResult send_write(PostgresBackend& backend, std::string_view sql, s32 count, const Oid* types,
                    const char* const* values, const int* lengths, const int* formats, std::string_view operation,
                    std::string_view table, s64 row_id) {
    // `row_id` matters only on this branch: together with the two labels it identifies the write
    // when its batch is rolled back, both for counting failures and for finding a newer write of
    // the same row.
    if (backend.pipeline_active) {
        bool queued = db_async_send_params(backend, operation, table, row_id, sql, count, types, values, lengths,
                                           formats, 0, PGRES_COMMAND_OK);
        return {queued, {}};
    }
    // A string_view need not end in a NUL, which the C string passed to the blocking call must
    // have.
    std::string text(sql);
    return db_exec_blocking(backend, text.c_str(), count, types, values, lengths, formats, 0, PGRES_COMMAND_OK,
                            operation, table)
        .check;
}

// The account's statement failed, perhaps because the connection went down while it was under way: whether
// it committed is then unknown,
// and a row that did commit would make every later try of the name fail on its unique key until a restart
// loaded it. The row is looked up on a connection of its own (the main one is being reopened by the
// pipeline); true when the name is stored under `id`.
bool account_stored_despite_lost_answer(const std::string& conninfo, const std::string& name, player_id id) {
    // Without a connection the question stays open and the answer is false, so the creation is
    // reported as failed.
    Db_Connect_Outcome connected = db_connect_waiting(conninfo);
    if (!connected.conn) return false;
    const char* values[1] = {name.c_str()};
    const int lengths[1] = {static_cast<int>(name.size())};
    const int formats[1] = {0};
    PGresult* result = db_exec_params_waiting(connected.conn, "SELECT id FROM users WHERE username = $1", 1, nullptr, values,
                                              lengths, formats, 0);
    // The tests run left to right, so cell (0, 0) is read only when exactly one row came back.
    // Comparing the id tells this attempt's row from an older account of the same name: if the
    // name belongs to id 7 and this attempt used id 12, the result is false.
    bool stored = result && PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 &&
                  std::strtoll(PQgetvalue(result, 0, 0), nullptr, 10) == static_cast<s64>(id);
    // Cleared only after the comparison, because PQgetvalue points into the result's own memory.
    if (result) PQclear(result);
    PQfinish(connected.conn);
    return stored;
}


}  // namespace

std::string player_timetable_to_json(const PlayerTimetable& timetable) { return json_write_document(timetable); }

// Parses into a local first, so text that cannot be read leaves the caller's timetable as it was.
// Only the reading is judged here; whether the timetable's content is acceptable is a separate
// test with player_timetable_valid.
bool player_timetable_from_json(std::string_view text, PlayerTimetable& timetable) {
    PlayerTimetable parsed{};
    if (!json_read_document(text, parsed, "users.timetable")) return false;
    timetable = parsed;
    return true;
}

DbAccountsRead db_read_accounts(PostgresBackend& backend) {
    DbAccountsRead read;
    // The LEFT JOIN keeps accounts that have no address row; their `created_from` arrives as NULL.
    // The timetable is also selected as text under a name of its own, because the JSON reader
    // works on text.
    const char* sql = "SELECT users.*, timetable::text AS timetable_text, account_addresses.address AS created_from FROM users "
                      "LEFT JOIN account_addresses ON account_addresses.user_id = users.id";
    f64 start = db_log_begin("read", "users", sql, "");
    DbBlockingResult reply = db_read_rows(backend, sql, 1, "users");
    if (!reply.ok()) {
        read.error = reply.check.error;
        return read;
    }
    const PGresult* result = reply.get();
    // The enumerators index `names` and `column` alike, so all three must keep the same order and
    // length. CAMERA_X is 8, `names[8]` is "camera_x", and `column[8]` then holds that column's
    // number in the result, wherever `users.*` happened to put it.
    enum { ID, USERNAME, PASSWORD, COLOUR, FIRSTNAME, LASTNAME, EMAIL, CREATED, CAMERA_X, CAMERA_Y, CAMERA_SET, TIMETABLE, CREATED_FROM };
    static constexpr std::array<const char*, 13> names = {"id", "username", "password", "colour", "firstname",
                                                          "lastname", "email", "created", "camera_x", "camera_y",
                                                          "camera_position_set", "timetable_text", "created_from"};
    std::array<int, 13> column{};
    if (!find_columns(result, names, column, "users", read.error)) {
        return read;
    }

    int rows = PQntuples(result);
    read.accounts.reserve(static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row) {
        Account account;
        s64 id = 0;
        s32 colour = 0;
        cell_int8(result, row, column[ID], id);
        // Tested while still signed: cast to the unsigned id, -1 would become
        // 18446744073709551615. Only this row is dropped; the read as a whole still succeeds.
        if (id < 0) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.users: account id % is negative; skipping.", id);
            continue;
        }
        account.id = static_cast<u64>(id);
        account.username = cell_text(result, row, column[USERNAME]);
        account.password = cell_text(result, row, column[PASSWORD]);
        db_binary_int4(result, row, column[COLOUR], colour);
        // The packed colour is stored in a signed 4-byte column, so colours with the top bit set
        // read as negative numbers. The cast restores the bits: -16776961 becomes 0xFF0000FF.
        account.colour = static_cast<u32>(colour);
        account.first_name = cell_text(result, row, column[FIRSTNAME]);
        account.last_name = cell_text(result, row, column[LASTNAME]);
        account.email = cell_text(result, row, column[EMAIL]);
        cell_int8(result, row, column[CREATED], account.created);
        db_binary_float4(result, row, column[CAMERA_X], account.camera_x);
        db_binary_float4(result, row, column[CAMERA_Y], account.camera_y);
        db_binary_bool(result, row, column[CAMERA_SET], account.camera_position_set);
        s64 created_from = 0;
        // No row: an account of a server that did not keep the tie, or a seeded one.
        if (!PQgetisnull(result, row, column[CREATED_FROM])) cell_int8(result, row, column[CREATED_FROM], created_from);
        // db_create_user widens the unsigned 32-bit address to 8 bytes, so a value above the
        // signed 32-bit range survives the round trip. 0 stands for no recorded address.
        account.created_from = static_cast<u32>(created_from);

        // The default and the repair flag are set first and replaced only by a stored timetable
        // that passes both tests below, so a missing, unreadable or invalid one ends in the same
        // state. load_account_player acts on the flag.
        account.timetable = make_default_player_timetable();
        account.timetable_needs_repair = true;
        if (PQgetisnull(result, row, column[TIMETABLE])) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE,
                "CONTENT WARNING: missing timetable for user id=%; using compiled default and scheduling repair.",
                account.id);
        } else {
            PlayerTimetable stored{};
            // Both tests are needed: text can parse into a timetable whose content is still not
            // valid.
            if (player_timetable_from_json(db_text_value(result, row, column[TIMETABLE]), stored) &&
                player_timetable_valid(stored)) {
                account.timetable = stored;
                account.timetable_needs_repair = false;
            } else {
                log(LOG_WARNING, LOG_TOPIC_DATABASE,
                    "CONTENT WARNING: invalid/unsupported timetable for user id=%; using compiled default and "
                    "scheduling repair.",
                    account.id);
            }
        }
        read.accounts.push_back(std::move(account));
    }
    // Set last, so a caller never sees `ok` on a read that stopped early. The count logged next
    // leaves out skipped rows.
    read.ok = true;
    db_log_finish("read", "users", start, static_cast<s32>(read.accounts.size()), "");
    return read;
}

// Works in a fixed order: check the name, take the ids, open the barrier if the pipeline runs,
// insert, close the barrier, and only then look up a failed insert on a second connection. The
// caller gets an id only with `ok`.
DbCreateUser db_create_user(PostgresBackend& backend, std::string_view username, u32 created_from) {
    DbCreateUser created;
    std::string name(username);
    std::string context = sprint("username=%", name);
    f64 start = db_log_begin("create", "users", "INSERT subscription + user", context);
    // A name the column cannot hold would only fail at the server after the player existed, and one no
    // person can read would be sent to every client: neither takes an id.
    if (!user_name_usable(username)) {
        created.error = "invalid user name";
        return created;
    }
    // Both ids are chosen here and not by the server, which lets one statement use them in several
    // tables and lets the lookup after a lost answer know which id to expect. Nothing below hands
    // them back on failure.
    player_id id = allocate_player_id();
    s64 subscription = allocate_subscription_id();

    // One statement writes the subscription, the address and the user, so they are stored together
    // or not at all. With `created_from` 0 the `WHERE $4 <> 0` yields no address row, which
    // db_read_accounts later reads back as 0.
    const char* sql =
        "WITH new_subscription AS (INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, "
        "status) VALUES ($1, '', '', 'active')), new_address AS (INSERT INTO account_addresses (user_id, address) "
        "SELECT $2, $4 WHERE $4 <> 0) INSERT INTO users (id, username, password, firstname, lastname, "
        "email, subscription_id) VALUES ($2, $3, '', '', '', '', $1)";
    // `values` points into these locals and into `name`, so they have to live until the call has
    // returned.
    DbInt8 subscription_param(subscription);
    DbInt8 id_param(static_cast<s64>(id));
    DbInt8 address_param(static_cast<s64>(created_from));
    // Type 0 leaves the type of the name to the server, which infers it from the column. The
    // binary parameters declare theirs, since their 8 raw bytes only make sense as an int8.
    const Oid types[4] = {DB_INT8_OID, DB_INT8_OID, 0, DB_INT8_OID};
    const char* values[4] = {subscription_param.bytes, id_param.bytes, name.c_str(), address_param.bytes};
    const int lengths[4] = {8, 8, static_cast<int>(name.size()), 8};
    const int formats[4] = {1, 1, 0, 1};

    // The player must not exist before its row does: every later write of it refers to `users(id)`. With
    // the pipeline on, the statement runs inside a barrier so that its verdict is known here.
    bool barrier = backend.pipeline_active;
    // Returning here needs no lookup of the row: the insert has not been sent yet.
    if (barrier && !db_sync_barrier_begin(backend, "account creation")) {
        created.error = "create.users failed: could not open the synchronous barrier";
        return created;
    }
    DbResult check = db_exec_blocking(backend, sql, 4, types, values, lengths, formats, 0, PGRES_COMMAND_OK,
                                      "create", "users")
                         .check;
    // Logged and not returned as an error, because `check` already holds the insert's verdict and
    // a stored account must not be reported as failed over the pipeline's mode.
    if (barrier && !db_sync_barrier_end(backend, "account creation")) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "create.users: could not re-enter pipeline mode after account creation");
    }
    // Any failure is checked, not only a broken connection: libpq may not have seen the end of the session
    // yet when the statement's error arrives. A refused statement finds no row under this id.
    if (!check.ok && account_stored_despite_lost_answer(backend.conninfo, name, id)) {
        log(LOG_WARNING, LOG_TOPIC_DATABASE, "create.users: the answer was lost with the connection; user % is stored as id=%",
            name, id);
        // From here the creation counts as an ordinary success; the old error text stays in
        // `check` and is not passed on.
        check.ok = true;
    }
    if (!check.ok) {
        created.error = check.error;
        return created;
    }
    created.ok = true;
    created.id = id;
    db_log_finish("create", "users", start, 1, sprint("id=%", id));
    return created;
}

DbStartingBundleRead db_starting_bundle_issued(PostgresBackend& backend, player_id id) {
    DbStartingBundleRead read;
    // The double cast turns the boolean into an 8-byte integer, 1 or 0, so that cell_int8 can read
    // it.
    const char* sql = "SELECT starting_bundle_issued::int::int8 AS issued FROM users WHERE id = $1";
    DbInt8 key(static_cast<s64>(id));
    const Oid types[1] = {DB_INT8_OID};
    const char* values[1] = {key.bytes};
    const int lengths[1] = {8};
    const int formats[1] = {1};
    DbBlockingResult reply =
        db_exec_blocking(backend, sql, 1, types, values, lengths, formats, 1, PGRES_TUPLES_OK, "read", "users.starting_bundle");
    if (!reply.ok()) {
        read.error = reply.check.error;
        return read;
    }
    const PGresult* result = reply.get();
    s64 issued = 0;
    int column = PQfnumber(result, "issued");
    // An unknown player gives no row and is reported as an error, so that it cannot be mistaken
    // for a player whose bundle is still to be issued.
    if (PQntuples(result) != 1 || column < 0 || !cell_int8(result, 0, column, issued)) {
        read.error = "starting bundle player not found";
        return read;
    }
    read.ok = true;
    read.issued = issued != 0;
    return read;
}

// Setting the flag twice changes nothing, so the statement can be repeated. An "update" has no
// retry list of its own in db_requeue_pending_write; after a rollback caused by another statement
// its kept copy is sent again.
DbResult db_mark_starting_bundle_issued(PostgresBackend& backend, player_id id) {
    const char* sql = "UPDATE users SET starting_bundle_issued = true WHERE id = $1";
    DbInt8 key(static_cast<s64>(id));
    const Oid types[1] = {DB_INT8_OID};
    const char* values[1] = {key.bytes};
    const int lengths[1] = {8};
    const int formats[1] = {1};
    return send_write(backend, sql, 1, types, values, lengths, formats, "update", "users.starting_bundle",
                      static_cast<s64>(id));
}

// The label "users.camera" keeps these writes apart from other updates of the same user. After a
// rollback, an older position of player 5 is dropped if a newer one for player 5 is already
// queued, while a queued "users.starting_bundle" write of that player does not displace it.
DbResult db_update_player_camera_position(PostgresBackend& backend, player_id id, vec2 position) {
    const char* sql = "UPDATE users SET camera_x = $1, camera_y = $2, camera_position_set = true WHERE id = $3";
    std::string x = db_float_text(position.x);
    std::string y = db_float_text(position.y);
    DbInt8 key(static_cast<s64>(id));
    const Oid types[3] = {DB_FLOAT4_OID, DB_FLOAT4_OID, DB_INT8_OID};
    const char* values[3] = {x.c_str(), y.c_str(), key.bytes};
    const int lengths[3] = {static_cast<int>(x.size()), static_cast<int>(y.size()), 8};
    const int formats[3] = {0, 0, 1};
    std::string context = sprint("owner=% pos=%", id, position);
    f64 start = db_log_begin("update", "users.camera", sql, context);
    DbResult sent = send_write(backend, sql, 3, types, values, lengths, formats, "update", "users.camera",
                               static_cast<s64>(id));
    // A queued write has no outcome yet, so the finish is logged only when the statement really
    // ran.
    if (sent.ok && !backend.pipeline_active) db_log_finish("update", "users.camera", start, 1, "");
    return sent;
}

// Labelled "upsert" although it is an UPDATE: db_requeue_pending_write matches that word with
// "users.timetable" and queues a retry from the player's timetable of that moment. Under another
// label the old text would be sent again instead.
DbResult db_update_player_timetable(PostgresBackend& backend, player_id id, const PlayerTimetable& timetable) {
    if (!player_timetable_valid(timetable)) return {false, "invalid player timetable"};
    const char* sql = "UPDATE users SET timetable = $1::jsonb WHERE id = $2";
    std::string text = player_timetable_to_json(timetable);
    DbInt8 key(static_cast<s64>(id));
    // The timetable goes as text with its type left open; the `$1::jsonb` cast in the statement
    // settles it.
    const Oid types[2] = {0, DB_INT8_OID};
    const char* values[2] = {text.c_str(), key.bytes};
    const int lengths[2] = {static_cast<int>(text.size()), 8};
    const int formats[2] = {0, 1};
    f64 start = db_log_begin("upsert", "users.timetable", sql, sprint("owner=%", id));
    DbResult sent = send_write(backend, sql, 2, types, values, lengths, formats, "upsert", "users.timetable",
                               static_cast<s64>(id));
    if (sent.ok && !backend.pipeline_active) db_log_finish("upsert", "users.timetable", start, 1, "");
    return sent;
}

DbChunkClaimsRead db_read_chunk_claims(PostgresBackend& backend) {
    DbChunkClaimsRead read;
    // Sorted by the server, so `claims` comes out in ascending `spiral_index` without sorting
    // here.
    const char* sql = "SELECT x, y, owner_id, spiral_index FROM chunk_claims ORDER BY spiral_index";
    f64 start = db_log_begin("read", "chunk_claims", sql, "");
    DbBlockingResult reply = db_read_rows(backend, sql, 1, "chunk_claims");
    if (!reply.ok()) {
        read.error = reply.check.error;
        return read;
    }
    const PGresult* result = reply.get();
    static constexpr std::array<const char*, 4> names = {"x", "y", "owner_id", "spiral_index"};
    std::array<int, 4> column{};
    if (!find_columns(result, names, column, "chunk_claims", read.error)) {
        return read;
    }
    int rows = PQntuples(result);
    read.claims.reserve(static_cast<std::size_t>(rows));
    for (int row = 0; row < rows; ++row) {
        s64 x = 0, y = 0, owner = 0, spiral = 0;
        cell_int8(result, row, column[0], x);
        cell_int8(result, row, column[1], y);
        cell_int8(result, row, column[2], owner);
        cell_int8(result, row, column[3], spiral);
        // Skipped for the same reason as a negative account id: the cast to the unsigned player id
        // would turn it into a huge, unrelated one.
        if (owner < 0) {
            log(LOG_WARNING, LOG_TOPIC_DATABASE, "read.chunk_claims: claim of chunk (%, %) has negative owner %; skipping.",
                x, y, owner);
            continue;
        }
        read.claims.push_back({chunk_key{x, y}, static_cast<player_id>(owner), spiral});
    }
    read.ok = true;
    db_log_finish("read", "chunk_claims", start, static_cast<s32>(read.claims.size()), "");
    return read;
}

DbResult db_insert_chunk_claim(PostgresBackend& backend, const ChunkClaim& claim) {
    const char* sql = "INSERT INTO chunk_claims(x, y, owner_id, spiral_index) VALUES ($1, $2, $3, $4)";
    DbInt8 x(claim.key.x);
    DbInt8 y(claim.key.y);
    DbInt8 owner(static_cast<s64>(claim.owner_id));
    DbInt8 spiral(claim.spiral_index);
    const Oid types[4] = {DB_INT8_OID, DB_INT8_OID, DB_INT8_OID, DB_INT8_OID};
    const char* values[4] = {x.bytes, y.bytes, owner.bytes, spiral.bytes};
    const int lengths[4] = {8, 8, 8, 8};
    const int formats[4] = {1, 1, 1, 1};
    std::string context = sprint("owner=% key=% spiral_index=%", claim.owner_id, claim.key, claim.spiral_index);
    f64 start = db_log_begin("create", "chunk_claims", sql, context);
    DbResult sent = db_send_or_exec_params(backend, sql, 4, types, values, lengths, formats, "create",
                                           "chunk_claims", static_cast<s64>(claim.owner_id));
    if (sent.ok) db_log_finish("create", "chunk_claims", start, 1, "");
    return sent;
}

// Returns how many markers were accepted, which on a running pipeline means queued, not committed.
// A refused one stays in the list for a later call.
s64 db_write_starting_bundle_markers(PostgresBackend& backend) {
    std::vector<player_id>& list = server_runtime_state.starting_bundle_marker_retries;
    if (list.empty()) return 0;
    // The list is left as it is, so the markers are merely postponed to a later call.
    if (backend.pipeline_active && db_async_isolated_writes_owed(backend)) return 0;
    s64 written = 0;
    std::size_t position = 0;
    // `position` moves only past a refused marker, since erasing shifts the next one into its
    // place. With 4, 9, 6 and 9 refused: 4 is erased, 9 is passed over, 6 is erased, leaving 9 and
    // a return of 2.
    while (position < list.size()) {
        if (db_mark_starting_bundle_issued(backend, list[position]).ok) {
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
            written += 1;
        } else {
            position += 1;
        }
    }
    return written;
}

namespace {

// Eight upper-case hex digits.
std::string hex_text(u32 value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    // Fills from the right, four bits a step, and runs through all eight places, so leading zeros
    // are kept: 0x1A gives "0000001A".
    for (int i = 7; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = digits[value & 0xF];
    return text;
}

}  // namespace

// The top three bytes become the components, each scaled from 0..255 to 0..1, and the lowest byte
// is ignored: 0xFF8000FF gives about (1.0, 0.502, 0.0).
vec3 decode_packed_colour(u32 packed) {
    return {static_cast<f32>(((packed >> 24) & 0xFF) / 255.0), static_cast<f32>(((packed >> 16) & 0xFF) / 255.0),
            static_cast<f32>(((packed >> 8) & 0xFF) / 255.0)};
}

// Its task manager is its own from here on.
void load_account_player(const Account& account) {
    // The player is put together in a local and moved into the map in one step. The defaults come
    // first, because the account's values have to overwrite them.
    Player player;
    init_player_defaults(&player);
    player.id = account.id;
    player.username = account.username;
    player.colour = decode_packed_colour(account.colour);
    player.timetable = account.timetable;
    player.timetable_revision = 1;
    player.saved_camera_pos = {account.camera_x, account.camera_y};
    player.saved_camera_pos_set = account.camera_position_set;
    player.task_manager = new TaskManager();
    init_task_manager(player.task_manager);
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Loaded player account id=% username='%' packed_colour=0x% decoded_colour=%",
        player.id, player.username, hex_text(account.colour), player.colour);
    // The index operator creates the entry if the id is new. An existing entry's manager has to be
    // released before the move below, which overwrites the only pointer to it seen here.
    Player& stored = authoritative_players[player.id];
    if (stored.task_manager) {
        // A repeated id in the table cannot come from the primary key; the later row wins, as a map would
        // have it, and the earlier player's manager is not leaked.
        deinit_task_manager(stored.task_manager);
        delete stored.task_manager;
    }
    // After this the map's entry is the player and the local is moved from, so the address tie is
    // given `stored`.
    stored = std::move(player);
    // Before the account's tasks are loaded into its store, so that they count toward its address.
    tie_account_to_address(&stored, account.created_from);
    // Queued once the player is in the map with the default timetable, because the retry writes
    // the timetable the player has at that moment. This is how the default replaces the unusable
    // stored one.
    if (account.timetable_needs_repair) queue_player_timetable_persistence_retry(account.id);
}
