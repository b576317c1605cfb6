/*
 * Turns typed arguments into player commands and appends them, with the acting player, to the
 * authoritative host's queue. Nothing is executed or checked against the world here: true means
 * the command was queued, not that it will succeed. The drain later runs the queue in the order of
 * these calls and hands each outcome to the result consumer, if one is installed. The queue is a
 * plain vector without a lock, so calls belong on the main thread.
 */
#include "game/simulation/authoritative_submit.h"

#include "game/simulation/authoritative_host.h"

bool submit_spawn_bed(player_id actor, world_tile tile) {
    return enqueue_authoritative_game_command(actor, make_spawn_bed_command(tile));
}
bool submit_spawn_workshop(player_id actor, world_tile tile, WORKSHOP_TYPE workshop_type) {
    return enqueue_authoritative_game_command(actor, make_spawn_workshop_command(tile, workshop_type));
}
bool submit_spawn_wall(player_id actor, world_tile tile) {
    return enqueue_authoritative_game_command(actor, make_spawn_wall_command(tile));
}
bool submit_spawn_exchange(player_id actor, world_tile tile) {
    return enqueue_authoritative_game_command(actor, make_spawn_exchange_command(tile));
}
bool submit_spawn_wheats(player_id actor, world_tile start, world_tile end) {
    return enqueue_authoritative_game_command(actor, make_spawn_wheats_command(start, end));
}
bool submit_gather(player_id actor, world_tile start, world_tile end) {
    return enqueue_authoritative_game_command(actor, make_gather_command(start, end));
}
// Names the target by tile and block id together, as the tree selection does.
bool submit_select_ore(player_id actor, world_tile tile, block_id ore) {
    return enqueue_authoritative_game_command(actor, make_select_ore_command(tile, ore));
}
bool submit_reap_wheats(player_id actor, world_tile start, world_tile end) {
    return enqueue_authoritative_game_command(actor, make_reap_wheats_command(start, end));
}
bool submit_select_tree(player_id actor, world_tile tile, block_id tree) {
    return enqueue_authoritative_game_command(actor, make_select_tree_command(tile, tree));
}
// A creature is named by its id alone; no tile goes with it, unlike the ore and tree selections.
bool submit_select_hunt_target(player_id actor, entity_id target) {
    return enqueue_authoritative_game_command(actor, make_select_hunt_target_command(target));
}
// A degenerate rectangle is still queued: corners (2, 2) and (2, 8) give true here, and the drain
// then answers INVALID_AREA because low.x equals high.x.
bool submit_spawn_stockpile(player_id actor, world_tile start, world_tile end) {
    return enqueue_authoritative_game_command(actor, make_spawn_stockpile_command(start, end));
}
bool submit_craft_order(player_id actor, block_id workshop_id, world_tile workshop_tile, CRAFT_ORDER_TYPE type,
                        const TypeInfo* item_type, s32 amount) {
    // The builder takes the tile before the workshop id, the reverse of this function's own
    // parameters; the amount goes on unchecked.
    return enqueue_authoritative_game_command(
        actor, make_craft_order_command(workshop_tile, workshop_id, type, item_type, amount));
}
bool submit_remove_craft_order(player_id actor, block_id workshop_id, world_tile workshop_tile, craftorder_id order) {
    return enqueue_authoritative_game_command(actor, make_remove_craft_order_command(workshop_tile, workshop_id, order));
}
// The actor is passed apart from liege and vassal, and nothing here requires it to be one of the
// two.
bool submit_propose_player_contract(player_id actor, player_id liege, player_id vassal,
                                    std::span<const PlayerContractTerm> terms, player_contract_id supersedes) {
    return enqueue_authoritative_game_command(
        actor, make_propose_player_contract_command(liege, vassal, terms, supersedes));
}
// Accepting, rejecting and breaking reach the same executor, so the command kind set by the
// builder is what tells them apart.
bool submit_accept_player_contract(player_id actor, player_contract_id contract) {
    return enqueue_authoritative_game_command(actor, make_accept_player_contract_command(contract));
}
bool submit_reject_player_contract(player_id actor, player_contract_id contract) {
    return enqueue_authoritative_game_command(actor, make_reject_player_contract_command(contract));
}
bool submit_break_player_contract(player_id actor, player_contract_id contract) {
    return enqueue_authoritative_game_command(actor, make_break_player_contract_command(contract));
}
// Even a successful answer from the drain does not mean the goods have arrived, since workers
// still have to carry them.
bool submit_exchange_deposit(player_id actor, world_tile exchange_tile, block_id exchange_id,
                             const TypeInfo* item_type, s64 amount) {
    return enqueue_authoritative_game_command(
        actor, make_exchange_deposit_command(exchange_tile, exchange_id, item_type, amount));
}
bool submit_exchange_withdraw(player_id actor, world_tile exchange_tile, block_id exchange_id,
                              const TypeInfo* item_type, s64 amount) {
    return enqueue_authoritative_game_command(
        actor, make_exchange_withdraw_command(exchange_tile, exchange_id, item_type, amount));
}
// Price and volume are neighbours of the same type, so swapping them compiles: a bid for 20 pieces
// at 5 would become one for 5 pieces at 20. The ask below has the same signature and differs by
// its command kind.
bool submit_bid_order(player_id actor, world_tile exchange_tile, block_id exchange_id, const TypeInfo* item_type,
                      s64 price, s64 volume) {
    return enqueue_authoritative_game_command(
        actor, make_bid_order_command(exchange_tile, exchange_id, item_type, price, volume));
}
bool submit_ask_order(player_id actor, world_tile exchange_tile, block_id exchange_id, const TypeInfo* item_type,
                      s64 price, s64 volume) {
    return enqueue_authoritative_game_command(
        actor, make_ask_order_command(exchange_tile, exchange_id, item_type, price, volume));
}
// The order type travels with the id because the market's cancel call takes both, along with the
// actor.
bool submit_cancel_order(player_id actor, world_tile exchange_tile, block_id exchange_id, ORDER_TYPE order_type,
                         u64 order_id) {
    return enqueue_authoritative_game_command(
        actor, make_cancel_order_command(exchange_tile, exchange_id, order_type, order_id));
}
// Creature limits are tested when the command runs. With room for one more creature, two calls in
// a frame both return true, and the second command is then refused with ENTITY_SPAWN_FAILED.
bool submit_spawn_entity(player_id actor, ENTITY_TYPE entity_type, world_tile tile) {
    return enqueue_authoritative_game_command(actor, make_spawn_entity_command(entity_type, tile));
}
// An invalid timetable is queued too and refused at execution, before the player is changed. Two
// valid ones in the same frame both run: the later stands, and the revision moves on twice.
bool submit_set_player_timetable(player_id actor, const PlayerTimetable& timetable) {
    return enqueue_authoritative_game_command(actor, make_set_player_timetable_command(timetable));
}
