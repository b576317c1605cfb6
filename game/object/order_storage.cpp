/*
 * Instantiates the shared kind-storage reset for the order kinds.
 */
#include "game/object/order_storage.h"

void reset_order_storage(OrderStorage* storage) { kind_storage_reset(storage); }
