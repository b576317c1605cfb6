#pragma once

// Every record of the object model, so that per-kind tables made from the kind lists see complete types.

#include "game/block/block_kinds.h"
#include "game/block/workshop.h"
#include "game/economy/economy_snapshot.h"
#include "game/economy/exchange.h"
#include "game/economy/order.h"
#include "game/economy/transaction.h"
#include "game/entity/animals.h"
#include "game/entity/fobble.h"
#include "game/item/item.h"
#include "game/item/item_stack.h"
#include "game/object/kind_codes.h"
#include "game/player/player.h"
#include "game/stockpile/stockpile.h"
#include "game/task/task_kinds.h"
