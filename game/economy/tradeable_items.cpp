#include "game/economy/tradeable_items.h"

#include "game/object/records/item.h"
#include "game/object/kind_storage.h"
#include "game/object/kinds.h"

bool item_type_is_tradeable(const TypeInfo* item_type) {
    if (!item_type) return false;
    // Read from the note, so that marking a kind tradeable is one line beside its record.
    return for_each_type_until(Item_Kinds{}, [item_type]<class Kind>() {
        return type_of<Kind>() == item_type && record_notes<Kind>.has(Tradeable);
    });
}
