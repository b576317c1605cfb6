#pragma once

// What the request handlers call: one procedure per client request, taking the acting player first and
// then the request's arguments in the order the request carries them. Each builds the command of its kind
// and queues it for the actor; the result is the queue's (true: queued; none of these builds kind NONE).

#include "game/simulation/player_command.h"

#include <span>

bool submit_spawn_bed(player_id actor, world_tile tile);
bool submit_spawn_workshop(player_id actor, world_tile tile, WORKSHOP_TYPE workshop_type);
bool submit_spawn_wall(player_id actor, world_tile tile);
bool submit_spawn_exchange(player_id actor, world_tile tile);
bool submit_spawn_wheats(player_id actor, world_tile start, world_tile end);
bool submit_gather(player_id actor, world_tile start, world_tile end);
bool submit_select_ore(player_id actor, world_tile tile, block_id ore);
bool submit_reap_wheats(player_id actor, world_tile start, world_tile end);
bool submit_select_tree(player_id actor, world_tile tile, block_id tree);
bool submit_select_hunt_target(player_id actor, entity_id target);
bool submit_spawn_stockpile(player_id actor, world_tile start, world_tile end);
// The craft-order requests carry the workshop's id before its tile; the command holds the tile first.
bool submit_craft_order(player_id actor, block_id workshop_id, world_tile workshop_tile, CRAFT_ORDER_TYPE type,
                        const TypeInfo* item_type, s32 amount);
bool submit_remove_craft_order(player_id actor, block_id workshop_id, world_tile workshop_tile, craftorder_id order);
// At most the first 16 terms are kept; the list stays the caller's.
bool submit_propose_player_contract(player_id actor, player_id liege, player_id vassal,
                                    std::span<const PlayerContractTerm> terms, player_contract_id supersedes);
bool submit_accept_player_contract(player_id actor, player_contract_id contract);
bool submit_reject_player_contract(player_id actor, player_contract_id contract);
bool submit_break_player_contract(player_id actor, player_contract_id contract);
bool submit_exchange_deposit(player_id actor, world_tile exchange_tile, block_id exchange_id,
                             const TypeInfo* item_type, s64 amount);
bool submit_exchange_withdraw(player_id actor, world_tile exchange_tile, block_id exchange_id,
                              const TypeInfo* item_type, s64 amount);
bool submit_bid_order(player_id actor, world_tile exchange_tile, block_id exchange_id, const TypeInfo* item_type,
                      s64 price, s64 volume);
bool submit_ask_order(player_id actor, world_tile exchange_tile, block_id exchange_id, const TypeInfo* item_type,
                      s64 price, s64 volume);
bool submit_cancel_order(player_id actor, world_tile exchange_tile, block_id exchange_id, ORDER_TYPE order_type,
                         u64 order_id);
// Any entity kind the client names, NONE included: the host refuses NONE when it executes the command.
bool submit_spawn_entity(player_id actor, ENTITY_TYPE entity_type, world_tile tile);
bool submit_set_player_timetable(player_id actor, const PlayerTimetable& timetable);
