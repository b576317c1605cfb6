/*
 * Brings the database schema up to date at start-up by running the SQL scripts whose version is
 * not yet recorded in `schema_migrations`. The scripts are compiled in as string constants,
 * gathered with their versions in one table, and run in the order of that table. Each runs in a
 * transaction together with the insert of its version, so a script takes effect once and an
 * interrupted start resumes where it stopped. Later scripts build on the tables and seeded rows of
 * earlier ones, so their order matters.
 */
#include "targets/server/database/startup/db_migrations.h"

#include "definitions/logger.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_statement.h"

#include <algorithm>
#include <vector>

namespace {

// Tables are created in the order their foreign keys need: subscriptions before users, blocks
// before the orders, entities before tasks. CREATE TYPE has no IF NOT EXISTS in PostgreSQL, so the
// type is dropped first; a plain DROP refuses while a column still uses the type. The cascade on
// `tasks.parent_id` is what lets the server delete a whole task tree with one statement. The seeds
// at the end follow the same rule, subscription 1 before the admin who refers to it, and the world
// clock's reader fails without its row.
constexpr std::string_view MIGRATION_1 = R"SQL(
DROP TYPE IF EXISTS subscription_status;
CREATE TYPE subscription_status AS ENUM ('incomplete', 'incomplete_expired', 'trialing', 'active', 'past_due', 'canceled', 'unpaid', 'paused');
CREATE TABLE IF NOT EXISTS subscriptions (
    id BIGINT NOT NULL PRIMARY KEY,
    stripe_subscription_id text NOT NULL,
    stripe_checkout_id text NOT NULL,
    status subscription_status NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
    id BIGINT NOT NULL PRIMARY KEY,
    username varchar(20) NOT NULL UNIQUE,
    password text NOT NULL,
    colour int4 NOT NULL DEFAULT -1,
    firstname varchar(255) NOT NULL,
    lastname varchar(255) NOT NULL,
    email varchar(255) NOT NULL,
    subscription_id BIGINT NOT NULL UNIQUE REFERENCES subscriptions (id),
    created timestamptz NOT NULL DEFAULT now(),
    starting_bundle_issued boolean NOT NULL DEFAULT false
);
CREATE TABLE IF NOT EXISTS block_types (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS item_types (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS entity_types (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS blocks (
    id BIGSERIAL PRIMARY KEY,
    block_type BIGINT NOT NULL REFERENCES block_types (id),
    owner_id BIGINT REFERENCES users (id),
    x int8 NOT NULL,
    y int8 NOT NULL,
    health int8 NOT NULL,
    state int8 NOT NULL,
    build_progress float4 NOT NULL,
    needed_materials jsonb,
    data jsonb,
    generated boolean NOT NULL DEFAULT false,
    deleted boolean NOT NULL DEFAULT false,
    generator_version bigint
);
CREATE INDEX IF NOT EXISTS blocks_xy ON blocks (x, y);
CREATE INDEX IF NOT EXISTS blocks_generated_xy ON blocks (generated, x, y);
CREATE TABLE IF NOT EXISTS ask_orders (
    id BIGINT NOT NULL PRIMARY KEY,
    owner_id BIGINT REFERENCES users (id),
    exchange_id BIGINT REFERENCES blocks (id),
    item_type BIGINT REFERENCES item_types (id),
    price int8,
    volume int8,
    created timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS bid_orders (
    id BIGINT NOT NULL PRIMARY KEY,
    owner_id BIGINT REFERENCES users (id),
    exchange_id BIGINT REFERENCES blocks (id),
    item_type BIGINT REFERENCES item_types (id),
    price int8,
    volume int8,
    created timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS transactions (
    id BIGINT NOT NULL PRIMARY KEY,
    price int8,
    volume int8,
    exchange_id BIGINT REFERENCES blocks (id),
    item_type BIGINT REFERENCES item_types (id),
    buyer BIGINT REFERENCES users (id),
    seller BIGINT REFERENCES users (id),
    created timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS entities (
    id BIGSERIAL PRIMARY KEY,
    entity_type BIGINT NOT NULL REFERENCES entity_types (id),
    owner_id BIGINT REFERENCES users (id),
    x float4 NOT NULL,
    y float4 NOT NULL,
    health int8 NOT NULL,
    data jsonb,
    deleted boolean NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS entities_xy ON entities (x, y);
CREATE INDEX IF NOT EXISTS entities_deleted_xy ON entities (deleted, x, y);
CREATE TABLE IF NOT EXISTS stockpiles (
    id BIGINT NOT NULL PRIMARY KEY,
    owner_id BIGINT REFERENCES users (id),
    start_x int8 NOT NULL,
    start_y int8 NOT NULL,
    end_x int8 NOT NULL,
    end_y int8 NOT NULL,
    current int8 NOT NULL,
    capacity int8 NOT NULL
);
CREATE TABLE IF NOT EXISTS stockpile_slots (
    stockpile_id BIGINT NOT NULL REFERENCES stockpiles (id) ON DELETE CASCADE,
    x int8 NOT NULL,
    y int8 NOT NULL,
    item_id int8 NOT NULL DEFAULT 0,
    state int8 NOT NULL,
    PRIMARY KEY (stockpile_id, x, y)
);
CREATE INDEX IF NOT EXISTS stockpiles_owner ON stockpiles (owner_id);
CREATE INDEX IF NOT EXISTS stockpiles_bounds ON stockpiles (start_x, start_y, end_x, end_y);
CREATE INDEX IF NOT EXISTS stockpile_slots_item ON stockpile_slots (item_id);
CREATE TABLE IF NOT EXISTS task_types (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS tasks (
    id BIGINT NOT NULL PRIMARY KEY,
    task_type BIGINT NOT NULL REFERENCES task_types (id),
    owner_id BIGINT NOT NULL REFERENCES users (id),
    parent_id BIGINT REFERENCES tasks (id) ON DELETE CASCADE,
    assigned_fobble_id BIGINT REFERENCES entities (id) ON DELETE SET NULL,
    state int8 NOT NULL,
    location_x int8 NOT NULL,
    location_y int8 NOT NULL,
    order_index int8 NOT NULL DEFAULT 0,
    data jsonb
);
CREATE INDEX IF NOT EXISTS tasks_owner ON tasks (owner_id);
CREATE INDEX IF NOT EXISTS tasks_parent ON tasks (parent_id);
CREATE INDEX IF NOT EXISTS tasks_type ON tasks (task_type);
CREATE TABLE IF NOT EXISTS item_stacks (
    id BIGINT NOT NULL PRIMARY KEY,
    item_type BIGINT NOT NULL REFERENCES item_types (id),
    count int8 NOT NULL,
    state int8 NOT NULL,
    owner_id bigint NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS item_slots (
    stack_id BIGINT NOT NULL PRIMARY KEY REFERENCES item_stacks (id) ON DELETE CASCADE,
    owner_kind int8 NOT NULL,
    owner_key int8 NOT NULL,
    x int8 NOT NULL,
    y int8 NOT NULL,
    slot_index int8 NOT NULL DEFAULT 0,
    state int8 NOT NULL
);
CREATE INDEX IF NOT EXISTS item_slots_owner ON item_slots (owner_kind, owner_key);
CREATE INDEX IF NOT EXISTS item_slots_xy ON item_slots (x, y);
CREATE TABLE IF NOT EXISTS world_clock (
    id int2 NOT NULL PRIMARY KEY CHECK (id = 1),
    elapsed_game_seconds float8 NOT NULL
);
INSERT INTO world_clock (id, elapsed_game_seconds) VALUES (1, 21600.0) ON CONFLICT (id) DO NOTHING;
INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status)
    VALUES (1, 'dev-admin', 'dev-admin', 'active') ON CONFLICT (id) DO NOTHING;
INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id)
    VALUES (1, 'admin', '', 'Dev', 'Admin', 'admin@localhost', 1) ON CONFLICT (username) DO NOTHING;
)SQL";

// The partial unique index lets a vassal have at most one contract with status 2, while other
// statuses are unlimited: vassal 7 may have three rows with status 1, but a second row with status
// 2 is refused. Terms go with their contract. `supersedes_contract_id` is a plain number without a
// foreign key, so 0 can stand for none and the contract it names may be deleted.
constexpr std::string_view MIGRATION_2 = R"SQL(
CREATE TABLE IF NOT EXISTS player_contracts (
    id BIGINT NOT NULL PRIMARY KEY,
    liege_id BIGINT NOT NULL REFERENCES users (id),
    vassal_id BIGINT NOT NULL REFERENCES users (id),
    proposed_by BIGINT NOT NULL REFERENCES users (id),
    status int8 NOT NULL,
    supersedes_contract_id BIGINT NOT NULL DEFAULT 0,
    created timestamptz NOT NULL DEFAULT now(),
    updated timestamptz NOT NULL DEFAULT now(),
    CHECK (liege_id <> vassal_id)
);
CREATE TABLE IF NOT EXISTS player_contract_terms (
    contract_id BIGINT NOT NULL REFERENCES player_contracts (id) ON DELETE CASCADE,
    term_index int8 NOT NULL,
    kind int8 NOT NULL,
    value_a int8 NOT NULL DEFAULT 0,
    value_b int8 NOT NULL DEFAULT 0,
    text text NOT NULL DEFAULT '',
    PRIMARY KEY (contract_id, term_index)
);
CREATE UNIQUE INDEX IF NOT EXISTS player_contracts_one_active_liege ON player_contracts (vassal_id) WHERE status = 2;
CREATE INDEX IF NOT EXISTS player_contracts_liege_status ON player_contracts (liege_id, status);
CREATE INDEX IF NOT EXISTS player_contracts_vassal_status ON player_contracts (vassal_id, status);
CREATE INDEX IF NOT EXISTS player_contract_terms_contract ON player_contract_terms (contract_id, term_index);
)SQL";

// Three uniqueness rules work together: a chunk has one owner, an owner has one chunk, and a
// spiral index is used once. An owner holding (0, 0) therefore cannot also insert (1, 0); the old
// claim has to be changed or removed first.
constexpr std::string_view MIGRATION_3 = R"SQL(
CREATE TABLE IF NOT EXISTS chunk_claims (
    x int8 NOT NULL,
    y int8 NOT NULL,
    owner_id BIGINT NOT NULL REFERENCES users (id),
    spiral_index int8 NOT NULL,
    claimed_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (x, y)
);
CREATE UNIQUE INDEX IF NOT EXISTS chunk_claims_owner ON chunk_claims (owner_id);
CREATE UNIQUE INDEX IF NOT EXISTS chunk_claims_spiral_index ON chunk_claims (spiral_index);
)SQL";

// NOT NULL columns added to a table with rows need a default to fill those rows. The flag tells a
// stored position of (0, 0) from one that was never set.
constexpr std::string_view MIGRATION_4 = R"SQL(
ALTER TABLE users ADD COLUMN IF NOT EXISTS camera_x float4 NOT NULL DEFAULT 0.0;
ALTER TABLE users ADD COLUMN IF NOT EXISTS camera_y float4 NOT NULL DEFAULT 0.0;
ALTER TABLE users ADD COLUMN IF NOT EXISTS camera_position_set boolean NOT NULL DEFAULT false;
)SQL";

// None of these scripts creates `camera_z`, so on a database built from them IF EXISTS turns this
// into a no-op.
constexpr std::string_view MIGRATION_5 = R"SQL(
ALTER TABLE users DROP COLUMN IF EXISTS camera_z;
)SQL";

// Resets the colour of every stored account, so it depends on running only once: a second run
// would wipe colours stored since. The default matches the one migration 1 already sets.
constexpr std::string_view MIGRATION_6 = R"SQL(
ALTER TABLE users ALTER COLUMN colour SET DEFAULT -1;
UPDATE users SET colour = -1;
)SQL";

// The subscription comes first because the user refers to it. With this user stored, owner id 0
// satisfies the foreign keys to `users`, so code that treats 0 as no owner has to check for it
// itself.
constexpr std::string_view MIGRATION_7 = R"SQL(
INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status)
    VALUES (0, 'gaia', 'gaia', 'active') ON CONFLICT (id) DO NOTHING;
INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id)
    VALUES (0, 'gaia', '', 'Gaia', 'World', 'gaia@localhost', 0) ON CONFLICT (id) DO NOTHING;
)SQL";

// The column and index already exist where migration 1 created them, so there those two statements
// do nothing. The updates give back full health only to animals that are not deleted but stand at
// zero or below: a Cow at 0 goes to 100, while one at 40 stays. If a kind has no row in
// `entity_types`, the subquery gives NULL, the comparison matches nothing and no entity changes.
constexpr std::string_view MIGRATION_8 = R"SQL(
ALTER TABLE entities ADD COLUMN IF NOT EXISTS deleted boolean NOT NULL DEFAULT false;
CREATE INDEX IF NOT EXISTS entities_deleted_xy ON entities (deleted, x, y);
UPDATE entities SET health = 100
    WHERE NOT deleted AND health <= 0 AND entity_type = (SELECT id FROM entity_types WHERE name = 'Cow');
UPDATE entities SET health = 80
    WHERE NOT deleted AND health <= 0 AND entity_type = (SELECT id FROM entity_types WHERE name = 'Pig');
)SQL";

// Replaces the parent key of migration 1, found under the name PostgreSQL gives such a constraint
// by default. Being deferred, it is checked at commit and not at each statement, so one
// transaction may write child 9 before its parent 4. The cascade has to be stated again, since the
// new constraint takes over nothing from the dropped one.
constexpr std::string_view MIGRATION_9 = R"SQL(
ALTER TABLE tasks DROP CONSTRAINT IF EXISTS tasks_parent_id_fkey;
ALTER TABLE tasks ADD CONSTRAINT tasks_parent_id_fkey FOREIGN KEY (parent_id) REFERENCES tasks (id)
    ON DELETE CASCADE DEFERRABLE INITIALLY DEFERRED;
)SQL";

// `game_created` stays nullable because transactions stored before this have no value for it. The
// CHECK on `economy_state.id` limits that table to one row. The daily tables must be filled from
// the top down: the day in `daily_economy`, then each player's wealth, then the items of that
// wealth. Deleting a wealth row takes its items along, but a day cannot be deleted while wealth
// rows refer to it, as that key has no cascade. Quantities of production lines must be above zero;
// which way the goods went is told by `direction`.
constexpr std::string_view MIGRATION_10 = R"SQL(
ALTER TABLE transactions ADD COLUMN IF NOT EXISTS game_created float8;
CREATE TABLE IF NOT EXISTS economy_state (
    id int2 NOT NULL PRIMARY KEY CHECK (id = 1),
    accounting_epoch float8 NOT NULL,
    open_day int8 NOT NULL,
    config_version int8 NOT NULL,
    first_day int8 NOT NULL,
    first_day_partial boolean NOT NULL
);
CREATE TABLE IF NOT EXISTS economy_base_prices (
    item_type int8 NOT NULL PRIMARY KEY REFERENCES item_types (id),
    price int8 NOT NULL CHECK (price > 0)
);
CREATE TABLE IF NOT EXISTS economic_production_events (
    id int8 NOT NULL PRIMARY KEY,
    producer_id int8 NOT NULL REFERENCES users (id),
    game_created float8 NOT NULL,
    game_day int8 NOT NULL,
    location_x int8 NOT NULL,
    location_y int8 NOT NULL,
    kind int8 NOT NULL,
    source_id int8 NOT NULL,
    created timestamptz NOT NULL DEFAULT now()
);
CREATE TABLE IF NOT EXISTS economic_production_lines (
    event_id int8 NOT NULL REFERENCES economic_production_events (id) ON DELETE CASCADE,
    line_index int8 NOT NULL,
    direction int8 NOT NULL,
    item_type int8 NOT NULL REFERENCES item_types (id),
    quantity int8 NOT NULL CHECK (quantity > 0),
    PRIMARY KEY (event_id, line_index)
);
CREATE TABLE IF NOT EXISTS daily_item_prices (
    game_day int8 NOT NULL,
    item_type int8 NOT NULL REFERENCES item_types (id),
    price int8 NOT NULL CHECK (price > 0),
    source int8 NOT NULL,
    eligible_volume int8 NOT NULL,
    quote_depth int8 NOT NULL,
    confidence int8 NOT NULL,
    PRIMARY KEY (game_day, item_type)
);
CREATE TABLE IF NOT EXISTS daily_economy (
    game_day int8 NOT NULL PRIMARY KEY,
    nominal_output int8 NOT NULL,
    nominal_inputs int8 NOT NULL,
    nominal_value_added int8 NOT NULL,
    real_output int8 NOT NULL,
    real_inputs int8 NOT NULL,
    real_value_added int8 NOT NULL,
    event_count int8 NOT NULL,
    gdp_valid boolean NOT NULL,
    partial boolean NOT NULL,
    world_wealth int8 NOT NULL,
    gold_supply int8 NOT NULL,
    wealth_valid boolean NOT NULL
);
CREATE TABLE IF NOT EXISTS daily_player_wealth (
    game_day int8 NOT NULL REFERENCES daily_economy (game_day),
    player_id int8 NOT NULL REFERENCES users (id),
    gold int8 NOT NULL,
    non_gold_value int8 NOT NULL,
    total int8 NOT NULL,
    valid boolean NOT NULL,
    PRIMARY KEY (game_day, player_id)
);
CREATE TABLE IF NOT EXISTS daily_player_wealth_items (
    game_day int8 NOT NULL,
    player_id int8 NOT NULL,
    item_type int8 NOT NULL REFERENCES item_types (id),
    quantity int8 NOT NULL,
    unit_price int8 NOT NULL,
    value int8 NOT NULL,
    price_source int8 NOT NULL,
    PRIMARY KEY (game_day, player_id, item_type),
    FOREIGN KEY (game_day, player_id) REFERENCES daily_player_wealth (game_day, player_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS economic_production_events_day ON economic_production_events (game_day);
CREATE INDEX IF NOT EXISTS economic_production_events_producer ON economic_production_events (producer_id);
CREATE INDEX IF NOT EXISTS economic_production_lines_item ON economic_production_lines (item_type);
CREATE INDEX IF NOT EXISTS daily_item_prices_item_day ON daily_item_prices (item_type, game_day);
CREATE INDEX IF NOT EXISTS daily_player_wealth_player_day ON daily_player_wealth (player_id, game_day);
CREATE INDEX IF NOT EXISTS daily_player_wealth_items_player_day ON daily_player_wealth_items (player_id, game_day);
)SQL";

// Left nullable and without a default, so NULL marks an account that has no timetable yet; the
// next migration relies on that to leave stored ones alone.
constexpr std::string_view MIGRATION_11 = R"SQL(
ALTER TABLE users ADD COLUMN IF NOT EXISTS timetable jsonb;
)SQL";

// The seeded accounts (gaia and admin) get the default timetable that a new player gets, so that a first
// start finds no account without one. A timetable stored already (the start-up's repair wrote one, or the
// admin changed it) stays.
constexpr std::string_view MIGRATION_12_SEEDED_ACCOUNTS_DEFAULT_TIMETABLE = R"SQL(
UPDATE users SET timetable = '{"schema_version": 1, "slots": ["SLEEP", "SLEEP", "SLEEP", "SLEEP", "SLEEP", "SLEEP",
    "WORK", "WORK", "WORK", "WORK", "WORK", "WORK", "EAT", "WORK", "WORK", "WORK", "WORK", "WORK", "EAT",
    "FREE_TIME", "FREE_TIME", "FREE_TIME", "SLEEP", "SLEEP"]}'::jsonb
    WHERE id IN (0, 1) AND timetable IS NULL;
)SQL";

// The address each account was created from: the accounts one address created share that address's part
// of the world's budgets for good, across restarts. A table of its own, so that the accounts' rows stay as
// they are; an account made before it has no row and belongs to no address.
constexpr std::string_view MIGRATION_13_ACCOUNT_ADDRESSES = R"SQL(
CREATE TABLE IF NOT EXISTS account_addresses (
    user_id BIGINT NOT NULL PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
    address BIGINT NOT NULL
);
)SQL";

// When each contract ended among the others, so that each party keeps its latest ends (0: in play, or
// ended before this was stored; those ended first, in id order). And the highest contract id ever
// written: a contract is forgotten once no party keeps it, its row deleted, and the id counter must not
// hand out its id again, also when it was the highest. One row, raised by every contract write in the same
// statement; it starts at the highest id stored now.
constexpr std::string_view MIGRATION_14_CONTRACT_END_ORDER_AND_ID_HIGH_WATER = R"SQL(
ALTER TABLE player_contracts ADD COLUMN IF NOT EXISTS end_order BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS player_contract_id_high_water (
    singleton BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (singleton),
    high_water BIGINT NOT NULL
);
INSERT INTO player_contract_id_high_water(singleton, high_water)
    SELECT TRUE, COALESCE(MAX(id), 0) FROM player_contracts
    ON CONFLICT (singleton) DO NOTHING;
)SQL";

// The version is the key under which a script is remembered, so a released entry must keep its
// number, and editing its SQL has no effect on databases that already ran it. A schema change
// needs a new entry with an unused version, placed after the scripts it depends on.
constexpr DbMigration BUILTIN_MIGRATIONS[] = {
    {1, MIGRATION_1}, {2, MIGRATION_2}, {3, MIGRATION_3}, {4, MIGRATION_4},   {5, MIGRATION_5},   {6, MIGRATION_6},
    {7, MIGRATION_7}, {8, MIGRATION_8}, {9, MIGRATION_9}, {10, MIGRATION_10}, {11, MIGRATION_11},
    {12, MIGRATION_12_SEEDED_ACCOUNTS_DEFAULT_TIMETABLE}, {13, MIGRATION_13_ACCOUNT_ADDRESSES},
    {14, MIGRATION_14_CONTRACT_END_ORDER_AND_ID_HIGH_WATER},
};

// An empty text is blank as well, since the search then finds nothing either.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// The span refers to a constant array with static lifetime, so callers may keep it.
std::span<const DbMigration> db_builtin_migrations() { return BUILTIN_MIGRATIONS; }

DbResult run_migrations(PostgresBackend& backend) { return run_migrations(backend, db_builtin_migrations()); }

// Stops at the first failure and keeps what was committed before it. With versions 1 to 3 recorded
// and 1 to 5 in the list, a failing 5 leaves 4 applied, and the next start tries only 5 again. The
// list is a parameter, so the same steps work for any set of scripts.
DbResult run_migrations(PostgresBackend& backend, std::span<const DbMigration> migrations) {
    // Must come before the history query, which would fail on a new database without the table.
    // There the table starts empty, so every script that is not blank counts as pending.
    PGresult* created = db_exec_waiting(backend.conn,
                               "CREATE TABLE IF NOT EXISTS schema_migrations (version BIGINT PRIMARY KEY, applied_at "
                               "timestamptz NOT NULL DEFAULT now())");
    // The check has to read the result before PQclear frees it.
    DbResult check = db_result_ok(created, PGRES_COMMAND_OK, "migrate", "schema_migrations");
    if (created) PQclear(created);
    if (!check.ok) return check;

    std::vector<s64> applied;
    {
        // The 1 asks for binary results, matching the int8 reader below. The block releases this
        // result before any script runs.
        DbBlockingResult history = db_exec_blocking(backend, "SELECT version FROM schema_migrations", 0, nullptr,
                                                    nullptr, nullptr, nullptr, 1, PGRES_TUPLES_OK, "migrate",
                                                    "schema_migrations");
        if (!history.ok()) return history.check;
        int column = PQfnumber(history.get(), "version");
        for (int row = 0; row < PQntuples(history.get()); ++row) {
            s64 version = 0;
            if (db_binary_int8_value(history.get(), row, column, version)) applied.push_back(version);
        }
    }

    // Serves only the closing log message; the highest version does not decide what runs.
    s64 current = applied.empty() ? 0 : *std::max_element(applied.begin(), applied.end());
    s64 applied_count = 0;
    for (const DbMigration& migration : migrations) {
        // A blank script is passed over without being recorded, so it will run once SQL is filled
        // in under the same version.
        if (blank(migration.sql)) continue;
        // Looks for the exact version instead of comparing with the highest. With 1, 2 and 4
        // recorded, 3 still runs.
        if (std::find(applied.begin(), applied.end(), migration.version) != applied.end()) continue;

        // The migration and its history row commit together or not at all.
        std::string script = sprint("BEGIN;\n%\nINSERT INTO schema_migrations(version) VALUES (%);\nCOMMIT;",
                                    migration.sql, migration.version);
        std::string detail = sprint("version %", migration.version);
        f64 start = db_log_begin("migrate", "schema", script, detail);
        // PostgreSQL takes several statements in one string only when no parameters are bound,
        // which is why the version is written into the script text and not passed as $1.
        PGresult* result = db_exec_waiting(backend.conn, script.c_str());
        check = db_result_ok(result, PGRES_COMMAND_OK, "migrate", sprint("v%", migration.version));
        if (result) PQclear(result);
        if (!check.ok) {
            // After an error PostgreSQL skips the rest of the script, COMMIT included, and leaves
            // the connection inside the failed transaction, where it refuses further commands
            // until a ROLLBACK. The rollback's own outcome is ignored, because the caller needs
            // the error that caused it.
            PGresult* rollback = db_exec_waiting(backend.conn, "ROLLBACK");
            if (rollback) PQclear(rollback);
            std::string message = sprint("migration % failed: %", migration.version, check.error);
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", message);
            return {false, message};
        }
        db_log_finish("migrate", "schema", start, -1, detail);
        log(LOG_NONE, LOG_TOPIC_DATABASE, "Applied migration %.", migration.version);
        applied_count += 1;
        // Takes the larger value because a gap filled late must not lower the reported version:
        // with 4 recorded and 3 just applied, it stays 4.
        current = std::max(current, migration.version);
    }

    // Having nothing to apply is the usual outcome of a restart and counts as success.
    if (applied_count == 0) {
        log(LOG_NONE, LOG_TOPIC_DATABASE, "Database schema up to date (version %).", current);
    } else {
        log(LOG_NONE, LOG_TOPIC_DATABASE, "Database migrations: applied % (schema now at version %).", applied_count,
            current);
    }
    return {true, {}};
}
