#pragma once

// Reading a workshop's stored JSON (game/object/workshop_json.h) back into the workshop: item kinds by
// name, the active recipe from the catalogue, the craft-order ids and the live craft-order count.

#include "game/object/workshop_json.h"

#include <string_view>

// Whether the text reads but names a type or state (of the workshop or of one of its orders) outside its
// enumeration: JSON numbers are taken as enumeration values unchecked, and an older server stored a
// client's unknown workshop type so. False for an empty text and for one that does not read.
bool workshop_text_names_unlisted_value(std::string_view text);

// True and nothing changed for a null workshop or an empty text; false and nothing changed for a text that
// does not parse or that names a type or state outside its enumeration. The active recipe is a copy of the
// catalogue's recipe for the stored name, serving the order that makes its output (one in progress before
// one waiting); when no recipe resolves or no order makes its output the cycle is dropped (no active
// recipe, progress 0, CRAFTING becomes IDLE) and the orders stay as stored. Order rows naming no item kind
// are dropped, every restored order id is kept from being handed out again, and the live craft-order count
// gains the orders read less those the workshop held before.
bool workshop_apply_specialization_from_json(Workshop* workshop, std::string_view text);
