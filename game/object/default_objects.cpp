/*
 * Defines the default object tables and binds the generic registration and lookup to each family.
 * A family is filled once, either by its registration call or by its first lookup, and later
 * registrations return at once.
 */
#include "game/object/default_objects.h"

#include "game/object/records.h"

Object_Cdos object_cdos;
Block_Cdos block_cdos;
Item_Cdos item_cdos;
Entity_Cdos entity_cdos;
Order_Cdos order_cdos;
Task_Cdos task_cdos;

void register_block_cdos() { register_cdo_family(block_cdos); }
void register_item_cdos() { register_cdo_family(item_cdos); }
void register_entity_cdos() { register_cdo_family(entity_cdos); }
void register_order_cdos() { register_cdo_family(order_cdos); }
void register_task_cdos() { register_cdo_family(task_cdos); }
void register_object_cdos() { register_cdo_family(object_cdos); }

// The object family is not registered here, so its first lookup does the file work.
void register_default_objects() {
    register_block_cdos();
    register_item_cdos();
    register_entity_cdos();
    register_order_cdos();
    register_task_cdos();
}

// A first lookup fills the table without a lock, so registration must come before concurrent use.
// The returned pointer belongs to the table.
const Block* block_cdo(const TypeInfo* type) { return cdo_family_lookup(block_cdos, type); }
const Item* item_cdo(const TypeInfo* type) { return cdo_family_lookup(item_cdos, type); }
const Entity* entity_cdo(const TypeInfo* type) { return cdo_family_lookup(entity_cdos, type); }
const Order* order_cdo(const TypeInfo* type) { return cdo_family_lookup(order_cdos, type); }
const Task* task_cdo(const TypeInfo* type) { return cdo_family_lookup(task_cdos, type); }
const Object* object_cdo(const TypeInfo* type) { return cdo_family_lookup(object_cdos, type); }
