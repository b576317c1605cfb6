/*
 * Defines the shared rule table and the fatal stop for a rule that is missing.
 */
#include "game/item/item_holders.h"

#include "definitions/logger.h"

Item_Holder_Table item_holder_table;

void item_holder_rule_missing(const char* rule) {
    fatal_assertion("item holder rule % is not installed", rule);
}
