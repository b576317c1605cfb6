/*
 * Routes one queued exchange command to the market call for its kind and turns the result into the
 * command's answer. The target is read before any check, so refusals carry the same exchange id as
 * successes.
 */
#include "game/simulation/authoritative_exchange_command.h"

#include "game/economy/exchange_deposits.h"
#include "game/economy/exchange_orders.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"

AuthoritativeCommandResult execute_authoritative_exchange_command(const QueuedPlayerCommand& queued) {
    const PlayerCommand& command = queued.command;
    const ExchangeCommandTarget target = exchange_command_target(command);
    auto answer = [&](EXCHANGE_ACTION_RESULT result) { return make_exchange_command_result(queued, target.id, result); };
    // Actor 0 stands for no player, so it is refused before any lookup.
    if (queued.actor == 0) return answer(EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    Player* player = get_player(queued.actor);
    Exchange* exchange = get_kind_from_chunk<Exchange>(target.tile, target.id);
    // A missing player and a missing exchange get the same answer, so the reply does not tell them
    // apart. Past this line both pointers are non-null, and the cases pass them on unchecked.
    if (!player || !exchange) return answer(EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    switch (command.kind) {
        case PlayerCommandKind::BID_ORDER: {
            const ExchangeOrderCommand& order = command.bid_order;
            return answer(exchange_place_bid(exchange, queued.actor, order.item_type, order.price, order.volume));
        }
        case PlayerCommandKind::ASK_ORDER: {
            const ExchangeOrderCommand& order = command.ask_order;
            return answer(exchange_place_ask(exchange, queued.actor, order.item_type, order.price, order.volume));
        }
        case PlayerCommandKind::CANCEL_ORDER: {
            const CancelOrderCommand& cancel = command.cancel_order;
            return answer(exchange_cancel_order(exchange, queued.actor, cancel.order_type, cancel.order_id));
        }
        case PlayerCommandKind::EXCHANGE_DEPOSIT: {
            const ExchangeCustodyCommand& deposit = command.exchange_deposit;
            return answer(exchange_request_deposit(exchange, player, deposit.item_type, deposit.amount));
        }
        case PlayerCommandKind::EXCHANGE_WITHDRAW: {
            const ExchangeCustodyCommand& withdraw = command.exchange_withdraw;
            return answer(exchange_request_withdraw(exchange, player, withdraw.item_type, withdraw.amount));
        }
        // The dispatcher sends just the five kinds above, so this answers a direct call with
        // another kind, or one added there without a case here.
        default: return answer(EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    }
}
