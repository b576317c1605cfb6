#pragma once

// The six kind enumerations and their fixed maps. A kind crosses every boundary of the process (packets,
// replication messages, generated ids, per-kind tables) as its one-byte code and is held inside the
// process as its type descriptor. The codes never change: the database stores them inside generated ids.
// Each enumerator is its kind's struct name in upper case and must stay at its kind's place in kinds.h.

#include "engine/reflect/reflect_enum.h"
#include "game/object/kinds.h"

#include <string_view>

enum class OBJECT_TYPE : u8 {
    NONE = 0,
    BLOCK = 1,
    CRAFTORDER = 2,
    ENTITY = 3,
    ITEM = 4,
    ITEMSTACK = 5,
    ORDER = 6,
    PLAYER = 7,
    STOCKPILE = 8,
    TASK = 9,
    TRANSACTION = 10,
};
REFLECT_ENUM(OBJECT_TYPE, NONE, BLOCK, CRAFTORDER, ENTITY, ITEM, ITEMSTACK, ORDER, PLAYER, STOCKPILE, TASK, TRANSACTION);

enum class BLOCK_TYPE : u8 {
    NONE = 0,
    BED = 1,
    BUSH = 2,
    DOOR = 3,
    EXCHANGE = 4,
    TREE = 5,
    WALL = 6,
    WHEAT = 7,
    WORKSHOP = 8,
    IRONORE = 9,
};

enum class ITEM_TYPE : u8 {
    NONE = 0,
    BERRY = 1,
    GOLD = 2,
    ITEMBED = 3,
    ITEMWHEAT = 4,
    LOG = 5,
    AXE = 6,
    IRONOREITEM = 7,
    PICKAXE = 8,
    RAWMEAT = 9,
    BREAD = 10,
    FLOUR = 11,
};

enum class ENTITY_TYPE : u8 {
    NONE = 0,
    COW = 1,
    FOBBLE = 2,
    PIG = 3,
};

enum class TASK_TYPE : u8 {
    NONE = 0,
    BUILDTASK = 1,
    BUILDSITEHAULTASK = 2,
    CRAFTHAULTASK = 3,
    CRAFTTASK = 4,
    EXCHANGEDEPOSITTASK = 5,
    EXCHANGEWITHDRAWTASK = 6,
    GATHERTASK = 7,
    HUNTTASK = 8,
    REAPTASK = 9,
    SOWTASK = 10,
    STOCKPILEHAULTASK = 11,
    WALKTASK = 12,
    WOODCUTTASK = 13,
    MINEORETASK = 14,
    EATTASK = 15,
    SLEEPTASK = 16,
};

enum class ORDER_TYPE : u8 {
    NONE = 0,
    ASKORDER = 1,
    BIDORDER = 2,
};

constexpr OBJECT_TYPE object_type_code(const TypeInfo* type) { return OBJECT_TYPE(kind_code_in<Object_Types>(type)); }
constexpr BLOCK_TYPE block_type_code(const TypeInfo* type) { return BLOCK_TYPE(kind_code_in<Block_Kinds>(type)); }
constexpr ITEM_TYPE item_type_code(const TypeInfo* type) { return ITEM_TYPE(kind_code_in<Item_Kinds>(type)); }
constexpr ENTITY_TYPE entity_type_code(const TypeInfo* type) { return ENTITY_TYPE(kind_code_in<Entity_Kinds>(type)); }
constexpr TASK_TYPE task_type_code(const TypeInfo* type) { return TASK_TYPE(kind_code_in<Task_Kinds>(type)); }
constexpr ORDER_TYPE order_type_code(const TypeInfo* type) { return ORDER_TYPE(kind_code_in<Order_Kinds>(type)); }

constexpr const TypeInfo* object_type_from_code(u8 code) { return kind_from_code_in<Object_Types>(code); }
constexpr const TypeInfo* block_type_from_code(u8 code) { return kind_from_code_in<Block_Kinds>(code); }
constexpr const TypeInfo* item_type_from_code(u8 code) { return kind_from_code_in<Item_Kinds>(code); }
constexpr const TypeInfo* entity_type_from_code(u8 code) { return kind_from_code_in<Entity_Kinds>(code); }
constexpr const TypeInfo* task_type_from_code(u8 code) { return kind_from_code_in<Task_Kinds>(code); }
constexpr const TypeInfo* order_type_from_code(u8 code) { return kind_from_code_in<Order_Kinds>(code); }

// The struct name of an object record type by its OBJECT_TYPE code ("Block" to "Transaction"); the empty
// string for 0 and every code past 10.
std::string_view object_type_name(u8 code);
