#pragma once

// The timetable's port to the database: the write of one player's timetable and the retry list of the
// players whose write still has to succeed (its storage is the database layer's, which queues failed
// pipelined writes on it). Main thread only.

#include "game/object/records/player.h"
#include "targets/server/database/connection/db_timetable_retries.h"

// False, nothing queued, for a null player or one whose timetable is not valid; true without a write when
// the main connection is absent; otherwise the write's answer, and a failed write queues the player.
bool player_timetable_persist_authoritative(Player* player);
// Tries every listed player once: a player that is gone, or whose write succeeds, leaves the list.
void flush_player_timetable_persistence_retries();
void reset_player_timetable_persistence_retries();
