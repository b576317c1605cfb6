#pragma once

// The pass that brings every fobble to what its owner's timetable names for the hour: working fobbles take
// queued work, eating fobbles fetch the nearest owned Bread, sleeping fobbles go to a bed of their owner,
// fobbles in free time stand idle. It runs once per frame before the frame's requests, and once for one
// player right after that player's timetable was replaced, so that the change takes effect in the same
// command.
//
// Each fobble keeps the activity it is in (`active_timetable_activity`, NONE until a pass first sees it),
// the activity waiting while its task refuses to be paused (`pending_timetable_activity`) and the game
// time before which it does not try again to eat or to sleep (`timetable_retry_at`). A fobble first seen
// with a task counts as already in the hour's activity when that task is its own eat or sleep task, and as
// working otherwise. Within a player, fobbles are served in ascending id order, so the lower id wins a
// contested Bread or bed.
//
// The pass looks at every fobble and every eat and sleep task of a player once: the player's fobbles are
// bucketed by owner and the personal tasks by the fobble they target at the start of the pass (storage
// order kept), and each task's state and the fobble's current task are tested at the fobble's turn, so a
// change made earlier in the pass is seen.
//
// Threads: main thread only, in the command stage, with the groups parked (never on a group thread:
// checked). It changes fobbles, tasks, items and beds of every group without the shared-state hold, and
// runs outside it, since seeks and the Bread and bed searches search paths.

#include "game/object/records/player_timetable.h"
#include "game/object/records/fobble.h"

struct Player;

// Game seconds before a fobble that found no Bread or no bed tries again.
inline constexpr f64 TIMETABLE_RETRY_GAME_SECONDS = 300.0;

// Every player of the players table in table order (id 0 skipped); the sum of the players' counts.
s64 reconcile_all_player_timetables(f64 t);

// The player's live fobbles brought to the activity of its timetable at game time t; the number of them.
// 0, with nothing touched, for null or a player whose timetable is not valid.
s64 reconcile_player_timetable(Player* player, f64 t);

// One fobble and one activity: its stale personal tasks cancelled; the activity changed when it differs
// (a personal task cancelled with "timetable activity changed", any other task paused, or, when the pause
// is refused, the change left pending while the fobble works on); then, without a task, the activity
// started. Nothing for a null player or fobble.
void fobble_timetable_apply_activity(Player* player, Fobble* fobble, FOBBLE_TIMETABLE_ACTIVITY activity, f64 t);

// Cancels with "stale timetable personal task" the player's eat tasks and then sleep tasks, each in
// storage order, that target the fobble, are not its current task and are neither COMPLETED nor CANCELLED.
void fobble_timetable_remove_stale_personal_tasks(Player* player, Fobble* fobble);

// The state set, velocity and acceleration zeroed and the fobble recorded; nothing for null, a fobble with
// a task or one already in the state.
void fobble_timetable_set_idle_state(Fobble* fobble, FOBBLE_STATE state);

// IDLE; then, below full hunger and once its retry time has come, the nearest owned Bread reserved and an
// EatTask for it assigned. No Bread, no slot or no task: the reservation given back and a retry 300 game
// seconds later.
void fobble_timetable_start_eating(Player* player, Fobble* fobble, f64 t);

// IDLE; then, once its retry time has come, sleep started in a free bed of the owner, or a retry 300 game
// seconds later.
void fobble_timetable_request_sleep(Fobble* fobble, f64 t);
