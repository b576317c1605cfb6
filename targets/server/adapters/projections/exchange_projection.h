#pragma once

// The market's committed changes as the server mirrors them: order and transaction changes set the
// persistence states the frame flush writes from and reach the exchange's subscribers; a player's custody
// change refreshes the economy's holdings and that player's view of the exchange's items. The market's own
// matching and settlement record these changes; the projections only follow them. Main thread.

#include "game/object/records/exchange.h"
#include "game/object/records/committed_world_change.h"
#include "engine/wire/packet.h"
#include "targets/server/adapters/replication/server_events.h"

#include <cstddef>

// EXCHANGE_ASSETS, EXCHANGE_BID_ORDER, EXCHANGE_ASK_ORDER or EXCHANGE_TRANSACTION of the exchange named by
// the change's scope. False, with the warning "exchange change projection skipped missing exchange=% kind=%
// id=%", when that exchange is not in the world; false for a change of any other kind.
bool project_server_exchange_change(const CommittedWorldChange& change);

// A client reads at most this many elements into one list.
inline constexpr std::size_t EXCHANGE_ITEMS_SNAPSHOT_MAX_STACKS = 4096;

// The player's view of its custody at the exchange: each of its stacks there that still has a slot, in slot
// order, with that slot, sent to the player's peer as EXCHANGE_ITEMS_SNAPSHOT, even when it holds none.
// Nothing for a null exchange, an unknown player or one without a peer. A view of more than
// EXCHANGE_ITEMS_SNAPSHOT_MAX_STACKS stacks, or of more bytes than a packet may hold, keeps its first stacks
// with their slots, with the warning "% for exchange % cut to % of % elements." once per exchange and frame.
void send_exchange_items_snapshot(Exchange* exchange, player_id player);
// The same view packed, for a sender of its own: false, with nothing packed, for a null exchange or an
// unknown player.
bool pack_exchange_items_snapshot(Exchange* exchange, player_id player, Packet& packet);

// Whether this is the first cut of the event for the exchange in this frame: its warning is written once per
// exchange and frame, however often the snapshot is sent.
bool exchange_snapshot_first_cut_this_frame(RPC_SERVER_ID event, block_id exchange);
