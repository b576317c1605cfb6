#pragma once

// The authoritative host: the queue of the frame's game commands with the dispatcher that executes them
// and the result of the last one; and, for publication, the host journal, into which every change of an
// object outside any chunk group is recorded (task trees, player contracts and timetables always), with
// the frame's commit, which gathers the eight group journals into it and hands the frame's changes on. The
// host journal itself stands with the group journals and the recorders (game/chunk/committed_change_recorders.h),
// which every subsystem records through; the host reaches it as `committed_changes`.
//
// Threads: the queue, the dispatcher, the commit and the reset run on the main thread only. The host
// journal is also written by the recorders from the chunk-group threads; its own lock serialises them.

#include "game/simulation/authoritative_command_result.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/simulation/player_command.h"

#include <vector>

struct AuthoritativeHost {
    // In arrival order. The drain executes a copy of each entry, so that a command queued while it executes
    // another (the executor's or the consumer's own) may move the storage. The storage is kept from frame
    // to frame.
    std::vector<QueuedPlayerCommand> pending_commands;
    CommittedChangeJournal& committed_changes = host_committed_change_journal;
    AuthoritativeCommandResult last_result{};  // of the command the drain executed last
};

extern AuthoritativeHost authoritative_host;

// Whoever consumes the frame's changes (replication, persistence marks, market projections) installs
// itself here at start-up; the consumer must not keep references to the entries, since the host journal
// is reset right after it returns. Null: nobody is listening and the frame's changes are dropped.
using Committed_World_Change_Consumer = void (*)(CommittedChangeJournal& host_journal);
extern Committed_World_Change_Consumer committed_world_change_consumer;

// The server answers the actors of executed commands through this, installed at start-up; it is called
// once per drained command, right after its execution and in queue order. Null: nobody is answered.
using Command_Result_Consumer = void (*)(const QueuedPlayerCommand& queued, const AuthoritativeCommandResult& result);
extern Command_Result_Consumer authoritative_command_result_consumer;

struct Player;

// The write of a player's accepted timetable, installed at start-up by the server: true when it was stored
// (or queued for storing), false when it failed and the player was queued for a later write. Null: there
// is nothing to write to, which counts as stored, as for a server without a database.
using Timetable_Persist_Port = bool (*)(Player* player);
extern Timetable_Persist_Port authoritative_timetable_persist_port;

// Appends {actor, a copy of the command} and gives true; false, with nothing queued, for kind NONE. Nothing
// else is looked at here.
bool enqueue_authoritative_game_command(player_id actor, const PlayerCommand& command);

// The command stage's drain: executes the queued commands in arrival order, each time keeping the result
// as `last_result` and handing entry and result to the result consumer. It walks to the queue's current
// end, so a command queued meanwhile runs in the same drain. Then it empties the queue and releases its
// storage, and returns the number of commands that were queued when it began.
s64 drain_authoritative_game_commands();

// The dispatcher: executes one command by its kind and answers it; a kind it does not execute answers
// INVALID_COMMAND. A direct call (a new player's first worker) leaves the queue and `last_result` alone.
AuthoritativeCommandResult execute_authoritative_game_command(const QueuedPlayerCommand& queued);

// On the main thread, right after the groups finished their step: merges each of the eight group journals
// in group order (active or not) into the host journal and resets it; hands a non-empty host journal to
// the consumer; resets the host journal. Returns the number of entries handed on.
s64 commit_authoritative_world_changes();

// Empties the command queue, the host journal and every group journal and economic-event list without
// handing anything on, and sets `last_result` back to the all-zero result (world reset, shutdown).
void reset_authoritative_host();
