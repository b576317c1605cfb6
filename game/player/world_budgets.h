#pragma once

// What the players' commands may make the whole world keep, and the share of it that the accounts one
// address created may hold together.
//
// Each Fobble, spawned animal, live task, stockpile and kept contract costs every frame, every login or
// both, whoever owns it. The per-player bounds keep one account in check; but accounts are free (ten a minute from one
// address) and permanent, so those bounds alone let one address grow the world without end. So the world
// has a budget of each, and the accounts an address created share a part of each budget between them,
// however many they are: while one address does its worst, the rest of the budget stays for everyone else.
//
// An account belongs to the address it was created from, for good (the tie is stored with the account).
// Accounts without one (the seeded ones, and those of a server that did not keep the tie) count toward the
// world's budget and their own bounds only. A command past a budget is refused as one past the player's
// own bound is; the tasks, creatures and contracts the world makes itself are counted but never refused.
//
// Threads: main thread (commands, logins, loads); the groups never read any of this.

#include "definitions/types.h"
#include "game/object/ids.h"
#include "game/server_config/server_config.h"

#include <string>
#include <string_view>
#include <vector>

// The Fobbles and the animals players spawn (cows, pigs) have budgets of their own: the game's rules keep
// an owned animal for good (nothing hunts it), so what animals take must never be the Fobbles' room.
enum class WORLD_BUDGET : u8 { FOBBLES = 0, TASKS = 1, STOCKPILES = 2, CONTRACTS = 3, ANIMALS = 4, COUNT = 5 };

// The budgets in force (the defaults, or the configuration's values set at start-up), by `WORLD_BUDGET`,
// an address's share of each in percent, and the address's share of stockpiles as a number of its own.
extern s64 world_budget_limits[static_cast<int>(WORLD_BUDGET::COUNT)];
extern s64 address_budget_percent;
extern s64 address_stockpile_limit;

s64 world_budget_limit(WORLD_BUDGET budget);
// The part of the budget the accounts of one address may hold together: at least 1.
s64 address_budget_share(WORLD_BUDGET budget);
// Sets every budget and the share from the configuration.
void configure_world_budgets(const Server_Config& config);

// The address (IPv4, as the network keeps it) the account was created from; 0 when unknown.
u32 player_creating_address(player_id id);
// The accounts created from the address, in the order they were tied.
const std::vector<player_id>& players_of_address(u32 address);
// Ties the account to the address it was created from (a repeated tie of the same pair changes nothing; a
// tie to address 0 is none).
void tie_player_to_address(player_id id, u32 address);
// Forgets every tie (start-up, world reset, shutdown).
void reset_player_addresses();

// "a.b.c.d" of an address as the network keeps it.
std::string address_text(u32 address);

enum class BUDGET_ROOM : u8 { FREE = 0, WORLD_FULL = 1, ADDRESS_FULL = 2 };

// Whether `needed` more of the budget's things fit: `world_held` of them in the world, `address_held` held
// by the accounts of the actor's address (not looked at for an actor without one). Always FREE inside a
// `World_Made_Scope`.
BUDGET_ROOM world_budget_room(WORLD_BUDGET budget, player_id actor, s64 world_held, s64 address_held, s64 needed);

// While one lives, what is made is the world's own doing (a new account's first Fobble), counted by the
// budgets but never refused by them: the account was let in on the promise of its start.
class World_Made_Scope {
public:
    World_Made_Scope();
    ~World_Made_Scope();
    World_Made_Scope(const World_Made_Scope&) = delete;
    World_Made_Scope& operator=(const World_Made_Scope&) = delete;

private:
    bool outer_;
};

// Writes the Warning line of a refusal by a budget: the first of the player and budget in 10 s, naming
// the budget and what is held; the others of the interval are counted into the next line.
void note_world_budget_refusal(WORLD_BUDGET budget, player_id actor, BUDGET_ROOM room, s64 held);
// Whether an account created from the address fits: its first Fobble, which is never refused later, must
// fit the address's share of the Fobbles' budget (`address_fobbles` held by its accounts now). Without
// this, an address making accounts at the allowed pace would grow the world by a Fobble per account. A
// refusal writes one Warning line per address and 10 s, naming `name`; the others are counted into it.
bool new_account_room(u32 address, s64 address_fobbles, std::string_view address_text, std::string_view name);

// Forgets the refusal intervals (start-up, world reset).
void reset_world_budget_refusals();
