#pragma once

// The item kinds: each is a record whose only member is its `Item`, the kind's definition (not a stack).

#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/object.h"

enum class TOOL_ACTION : u8 { NONE = 0, WOODCUTTING = 1, MINING = 2 };
REFLECT_ENUM(TOOL_ACTION, NONE, WOODCUTTING, MINING);

struct ToolCapability {
    TOOL_ACTION action = TOOL_ACTION::NONE;
    f32 work_rate_multiplier = 1.0f;
    s32 power = 0;
};
REFLECT(ToolCapability, MEMBER(action), MEMBER(work_rate_multiplier), MEMBER(power));

inline constexpr int TOOL_CAPABILITY_ROWS = 4;

struct ToolDefinition {
    u8 capability_count = 0;  // only the first min(capability_count, 4) rows count
    ToolCapability capabilities[TOOL_CAPABILITY_ROWS]{};
};
REFLECT(ToolDefinition, MEMBER(capability_count), MEMBER(capabilities));

struct Item {
    Object object{type_of<Item>()};
    const TypeInfo* item_type = nullptr;  // the concrete kind; set only by a kind's initialiser
    ToolDefinition tool{};
};
REFLECT(Item, BASE(object), MEMBER(item_type, JsonIgnore), MEMBER(tool));

inline constexpr ToolDefinition AXE_TOOL{1, {{TOOL_ACTION::WOODCUTTING, 2.0f, 1}}};
inline constexpr ToolDefinition PICKAXE_TOOL{1, {{TOOL_ACTION::MINING, 2.0f, 1}}};

// One line per kind: its record, its compiled default and, for the kinds with an order book, the note.
#define FOBBLES_ITEM_KIND(Kind, ...)                                    \
    struct Kind {                                                       \
        Item item{.item_type = type_of<Kind>() __VA_OPT__(, ) __VA_ARGS__}; \
    };                                                                  \
    REFLECT(Kind, BASE(item))

FOBBLES_ITEM_KIND(Berry);
FOBBLES_ITEM_KIND(Gold);
FOBBLES_ITEM_KIND(ItemBed);
FOBBLES_ITEM_KIND(ItemWheat);
FOBBLES_ITEM_KIND(Log);
FOBBLES_ITEM_KIND(Axe, .tool = AXE_TOOL);
FOBBLES_ITEM_KIND(IronOreItem);
FOBBLES_ITEM_KIND(Pickaxe, .tool = PICKAXE_TOOL);
FOBBLES_ITEM_KIND(RawMeat);
FOBBLES_ITEM_KIND(Bread);
FOBBLES_ITEM_KIND(Flour);

#undef FOBBLES_ITEM_KIND

template <> inline constexpr Notes record_notes<Berry> = {Tradeable};
template <> inline constexpr Notes record_notes<ItemBed> = {Tradeable};
template <> inline constexpr Notes record_notes<ItemWheat> = {Tradeable};
template <> inline constexpr Notes record_notes<Log> = {Tradeable};
template <> inline constexpr Notes record_notes<IronOreItem> = {Tradeable};
template <> inline constexpr Notes record_notes<RawMeat> = {Tradeable};
template <> inline constexpr Notes record_notes<Bread> = {Tradeable};
template <> inline constexpr Notes record_notes<Flour> = {Tradeable};
