#pragma once

// Every record of the object model, so that per-kind tables made from the kind lists see complete types.

#include "game/object/records/block_kinds.h"
#include "game/object/records/workshop.h"
#include "game/object/records/economy_snapshot.h"
#include "game/object/records/exchange.h"
#include "game/object/records/order.h"
#include "game/object/records/transaction.h"
#include "game/object/records/animals.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item.h"
#include "game/object/records/item_stack.h"
#include "game/object/kind_codes.h"
#include "game/object/records/player.h"
#include "game/object/records/stockpile.h"
#include "game/object/records/task_kinds.h"
