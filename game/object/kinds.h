#pragma once

// The ordered kind list of every family, in kind-code order: a kind's code is its position in its list
// plus one, and every per-kind table and loop of the system is made from these lists. Adding a kind is one
// entry here and one enumerator in kind_codes.h.

#include "engine/reflect/type_list.h"
#include "game/object/empty.h"
#include "game/object/type_info.h"

#include <array>

struct Block;
struct CraftOrder;
struct Entity;
struct Item;
struct ItemStack;
struct Order;
struct Player;
struct Stockpile;
struct Task;
struct Transaction;

struct Bed;
struct Bush;
struct Door;
struct Exchange;
struct Tree;
struct Wall;
struct Wheat;
struct Workshop;
struct IronOre;

struct Berry;
struct Gold;
struct ItemBed;
struct ItemWheat;
struct Log;
struct Axe;
struct IronOreItem;
struct Pickaxe;
struct RawMeat;
struct Bread;
struct Flour;

struct Cow;
struct Fobble;
struct Pig;

struct AskOrder;
struct BidOrder;

struct BuildTask;
struct BuildsiteHaulTask;
struct CraftHaulTask;
struct CraftTask;
struct ExchangeDepositTask;
struct ExchangeWithdrawTask;
struct GatherTask;
struct HuntTask;
struct ReapTask;
struct SowTask;
struct StockpileHaulTask;
struct WalkTask;
struct WoodCutTask;
struct MineOreTask;
struct EatTask;
struct SleepTask;

// The object record types, in OBJECT_TYPE order.
using Object_Types = Type_List<Block, CraftOrder, Entity, Item, ItemStack, Order, Player, Stockpile, Task, Transaction>;
using Block_Kinds = Type_List<Bed, Bush, Door, Exchange, Tree, Wall, Wheat, Workshop, IronOre>;
using Item_Kinds = Type_List<Berry, Gold, ItemBed, ItemWheat, Log, Axe, IronOreItem, Pickaxe, RawMeat, Bread, Flour>;
using Entity_Kinds = Type_List<Cow, Fobble, Pig>;
using Order_Kinds = Type_List<AskOrder, BidOrder>;
using Task_Kinds = Type_List<BuildTask, BuildsiteHaulTask, CraftHaulTask, CraftTask, ExchangeDepositTask,
                             ExchangeWithdrawTask, GatherTask, HuntTask, ReapTask, SowTask, StockpileHaulTask,
                             WalkTask, WoodCutTask, MineOreTask, EatTask, SleepTask>;

template <class... Kinds>
constexpr std::array<const TypeInfo*, sizeof...(Kinds)> kind_types(Type_List<Kinds...>) {
    return {type_of<Kinds>()...};
}

// The descriptors of a list, index = code - 1.
template <class List>
inline constexpr auto kind_table = kind_types(List{});

// By identity: any type that is not a kind of the list (Empty, null, a family base, another family's
// kind) gives 0.
template <class List>
constexpr u8 kind_code_in(const TypeInfo* type) {
    for (std::size_t i = 0; i < List::size; ++i)
        if (kind_table<List>[i] == type) return static_cast<u8>(i + 1);
    return 0;
}

// Codes 1 to the list's size give their kind; 0 and every code past the last give `Empty`, never null.
template <class List>
constexpr const TypeInfo* kind_from_code_in(u8 code) {
    if (code >= 1 && code <= List::size) return kind_table<List>[code - 1];
    return type_of<Empty>();
}
