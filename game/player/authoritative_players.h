#pragma once

// Every account's player, logged in or not, in one process-wide table keyed by player id. The table holds
// the players by value; a lookup returns a reference into it that stays valid until the next insertion or
// the teardown, so callers never keep one across either.
//
// Threads: the table is changed only on the main thread while the chunk groups are parked or stopped; the
// groups look players up by id while they step, which only reads it.

#include "engine/math/vec2l.h"
#include "game/object/records/player.h"

#include <string_view>
#include <unordered_map>
#include <vector>

extern std::unordered_map<player_id, Player> authoritative_players;

// The passes that start from the few players who have something for them (those with fobbles, those
// logged in) still visit them in the order a walk of the whole table would: the order decides, among
// other things, which player's new task takes which id. A walk costs a miss per account, and accounts are
// never removed, so the table's order is remembered by one walk and kept while the table stays as it was
// (same size, same buckets, same first entry, no change announced); only the main thread uses it.
//
// Whoever empties and refills the table, or removes and inserts in one breath, announces it here. The
// teardown does.
void note_authoritative_players_changed();
// Sorts the ids into the table's iteration order; ids that no player of the table has are dropped, and so
// is a repeated id.
void order_players_as_table(std::vector<player_id>& ids);

// Every member zero, empty or false, except the header and `timetable_revision` 1.
void init_player_defaults(Player* player);

Player* get_player(player_id id);
// The first player, in table order, whose user name has exactly these bytes.
Player* get_player(std::string_view username);

// Cell n mod 64 of a square spiral around (0, 0): legs of 1, 1, 2, 2, 3, 3, ... cells, turning +x, +y,
// -x, -y after each leg. n is not negative.
vec2l player_spawn_offset(s64 n);
