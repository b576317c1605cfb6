#pragma once

// Accounts and the player columns of `users`, and the home-chunk claims of `chunk_claims`: the two
// start-up reads, account creation, the starting-bundle marker, the saved camera and the timetable.
// Main thread, main connection. Every procedure answers with success and an error text, empty on success.

#include "engine/math/vec2.h"
#include "engine/math/vec3.h"
#include "game/chunk/chunk_claims.h"
#include "game/object/records/player_timetable.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string>
#include <string_view>
#include <vector>

// One `users` row as the start-up read delivers it. The texts are kept whole, as stored.
struct Account {
    u64 id = 0;
    std::string username;
    std::string password;
    u32 colour = 0;  // red in bits 24-31, green 16-23, blue 8-15
    std::string first_name;
    std::string last_name;
    std::string email;
    s64 created = 0;  // microseconds since 2000-01-01 00:00:00 UTC
    f32 camera_x = 0;
    f32 camera_y = 0;
    bool camera_position_set = false;
    PlayerTimetable timetable{};
    // `timetable` holds the default because the stored one was missing or unusable.
    bool timetable_needs_repair = false;
    // The address the account was created from; 0 when none was stored.
    u32 created_from = 0;
};

struct DbAccountsRead {
    bool ok = false;
    std::string error;
    std::vector<Account> accounts;
};

struct DbCreateUser {
    bool ok = false;
    std::string error;
    player_id id = 0;
};

struct DbStartingBundleRead {
    bool ok = false;
    std::string error;
    bool issued = false;
};

struct DbChunkClaimsRead {
    bool ok = false;
    std::string error;
    std::vector<ChunkClaim> claims;
};

// The timetable column's text and its reading; a text that does not parse gives false.
std::string player_timetable_to_json(const PlayerTimetable& timetable);
bool player_timetable_from_json(std::string_view text, PlayerTimetable& timetable);

DbAccountsRead db_read_accounts(PostgresBackend& backend);
// Refuses a name the rule of user names refuses (game/player/user_name.h; it fits the column's 20
// characters) before taking any id. Otherwise takes a player id, then a
// subscription id (both used up whatever follows) and writes both rows; with the pipeline on it runs inside
// the synchronous barrier "account creation", so the answer is the server's verdict, not a queueing.
// `created_from`, the address (IPv4 as the network keeps it) the account is created from, is stored with it
// (0: none).
DbCreateUser db_create_user(PostgresBackend& backend, std::string_view username, u32 created_from = 0);
// Always blocking: with the pipeline on, its callers hold a synchronous barrier around it.
DbStartingBundleRead db_starting_bundle_issued(PostgresBackend& backend, player_id id);
DbResult db_mark_starting_bundle_issued(PostgresBackend& backend, player_id id);
DbResult db_update_player_camera_position(PostgresBackend& backend, player_id id, vec2 position);
// Refuses a timetable that is not valid ("invalid player timetable"), sending nothing.
DbResult db_update_player_timetable(PostgresBackend& backend, player_id id, const PlayerTimetable& timetable);
DbChunkClaimsRead db_read_chunk_claims(PostgresBackend& backend);
DbResult db_insert_chunk_claim(PostgresBackend& backend, const ChunkClaim& claim);

// Writes every marker listed by `queue_starting_bundle_marker_retry` (database/connection/
// db_starting_bundle_markers) through `db_mark_starting_bundle_issued`; a marker whose write is refused stays
// listed. While the pipeline is on, the frame flush calls it after the frame's rows, so that a marker goes
// in the same batch as the start it vouches for, and a marker waits while a row write is held for a batch
// of its own (which would commit after the marker's). Returns the number written (queued, with the
// pipeline on).
s64 db_write_starting_bundle_markers(PostgresBackend& backend);

// The packed colour of an account: red in bits 24-31, green 16-23, blue 8-15, each channel / 255.
vec3 decode_packed_colour(u32 packed);
// One logged-out player of a stored account into the players table, with a task manager of its own (a
// repeated id replaces the earlier player); a timetable the read had to repair is queued for its write.
void load_account_player(const Account& account);
