#pragma once

// Game commands: what a client's gameplay, contract, exchange or timetable request becomes before the host
// executes it later in the same frame. A command names its kind and carries that kind's arguments in the
// kind's own sub-record. The record lives only in the host's queue and on the stack of the procedures that
// build and execute it; it never crosses the wire or reaches the database.

#include "engine/math/vec2l.h"
#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "engine/wire/packet_type.h"
#include "game/object/records/craft_order.h"
#include "game/object/records/player_timetable.h"
#include "game/object/ids.h"
#include "game/object/kind_codes.h"
#include "game/player_contract/player_contract.h"
#include "game/object/records/recipe.h"

#include <algorithm>
#include <iterator>
#include <cstring>
#include <span>
#include <tuple>
#include <type_traits>

enum class PlayerCommandKind : u8 {
    NONE = 0,
    SPAWN_BED = 1,
    SPAWN_WORKSHOP = 2,
    SPAWN_WALL = 3,
    SPAWN_EXCHANGE = 4,
    SPAWN_WHEATS = 5,
    GATHER = 6,
    SELECT_ORE = 7,
    REAP_WHEATS = 8,
    SELECT_TREE = 9,
    SELECT_HUNT_TARGET = 10,
    SPAWN_STOCKPILE = 11,
    CRAFT_ORDER = 12,
    REMOVE_CRAFT_ORDER = 13,
    PROPOSE_PLAYER_CONTRACT = 14,
    ACCEPT_PLAYER_CONTRACT = 15,
    REJECT_PLAYER_CONTRACT = 16,
    BREAK_PLAYER_CONTRACT = 17,
    EXCHANGE_DEPOSIT = 18,
    EXCHANGE_WITHDRAW = 19,
    BID_ORDER = 20,
    ASK_ORDER = 21,
    CANCEL_ORDER = 22,
    SPAWN_ENTITY = 23,
    SET_PLAYER_TIMETABLE = 24,
};
REFLECT_ENUM(PlayerCommandKind, NONE, SPAWN_BED, SPAWN_WORKSHOP, SPAWN_WALL, SPAWN_EXCHANGE, SPAWN_WHEATS, GATHER,
             SELECT_ORE, REAP_WHEATS, SELECT_TREE, SELECT_HUNT_TARGET, SPAWN_STOCKPILE, CRAFT_ORDER,
             REMOVE_CRAFT_ORDER, PROPOSE_PLAYER_CONTRACT, ACCEPT_PLAYER_CONTRACT, REJECT_PLAYER_CONTRACT,
             BREAK_PLAYER_CONTRACT, EXCHANGE_DEPOSIT, EXCHANGE_WITHDRAW, BID_ORDER, ASK_ORDER, CANCEL_ORDER,
             SPAWN_ENTITY, SET_PLAYER_TIMETABLE);
// A kind byte outside the list (a command that reached the dispatcher damaged) prints as out of range.
inline void format_value(Format_Buffer& out, PlayerCommandKind value) { format_protocol_enum(out, value); }

inline constexpr PlayerCommandKind LAST_PLAYER_COMMAND_KIND = PlayerCommandKind::SET_PLAYER_TIMETABLE;

// The sub-records, one per kind, in kind order. Their members are listed in argument order: the generic
// constructor below copies its arguments into them in that order.
struct SpawnTileCommand {
    world_tile tile{};
};
REFLECT(SpawnTileCommand, MEMBER(tile));

struct SpawnWorkshopCommand {
    world_tile tile{};
    WORKSHOP_TYPE workshop_type = WORKSHOP_TYPE::NONE;
};
REFLECT(SpawnWorkshopCommand, MEMBER(tile), MEMBER(workshop_type));

// The two corners of a rectangle of tiles, in any order.
struct AreaCommand {
    world_tile start{};
    world_tile end{};
};
REFLECT(AreaCommand, MEMBER(start), MEMBER(end));

struct BlockTargetCommand {
    world_tile tile{};
    ::block_id block_id = 0;
};
REFLECT(BlockTargetCommand, MEMBER(tile), MEMBER(block_id));

struct HuntTargetCommand {
    ::entity_id entity_id = 0;
};
REFLECT(HuntTargetCommand, MEMBER(entity_id));

struct CraftOrderCommand {
    world_tile workshop_tile{};
    block_id workshop_id = 0;
    CRAFT_ORDER_TYPE craft_order_type = CRAFT_ORDER_TYPE::NONE;
    const TypeInfo* item_type = nullptr;
    s32 amount = 0;
};
REFLECT(CraftOrderCommand, MEMBER(workshop_tile), MEMBER(workshop_id), MEMBER(craft_order_type), MEMBER(item_type),
        MEMBER(amount));

struct RemoveCraftOrderCommand {
    world_tile workshop_tile{};
    block_id workshop_id = 0;
    ::craftorder_id craftorder_id = 0;
};
REFLECT(RemoveCraftOrderCommand, MEMBER(workshop_tile), MEMBER(workshop_id), MEMBER(craftorder_id));

struct ProposePlayerContractCommand {
    player_id liege_id = 0;
    player_id vassal_id = 0;
    player_contract_id supersedes_contract_id = 0;  // 0 for none
    s64 term_count = 0;                             // the first `term_count` rows of `terms` are used
    PlayerContractTerm terms[CONTRACT_TERM_SLOTS] = {};
};
REFLECT(ProposePlayerContractCommand, MEMBER(liege_id), MEMBER(vassal_id), MEMBER(supersedes_contract_id),
        MEMBER(term_count), MEMBER(terms));

struct PlayerContractIdCommand {
    player_contract_id contract_id = 0;
};
REFLECT(PlayerContractIdCommand, MEMBER(contract_id));

// Deposits and withdrawals. Every exchange sub-record begins with the exchange's tile and block id.
struct ExchangeCustodyCommand {
    world_tile exchange_tile{};
    block_id exchange_id = 0;
    const TypeInfo* item_type = nullptr;
    s64 amount = 0;
};
REFLECT(ExchangeCustodyCommand, MEMBER(exchange_tile), MEMBER(exchange_id), MEMBER(item_type), MEMBER(amount));

struct ExchangeOrderCommand {
    world_tile exchange_tile{};
    block_id exchange_id = 0;
    const TypeInfo* item_type = nullptr;
    s64 price = 0;   // gold per unit
    s64 volume = 0;  // units
};
REFLECT(ExchangeOrderCommand, MEMBER(exchange_tile), MEMBER(exchange_id), MEMBER(item_type), MEMBER(price),
        MEMBER(volume));

struct CancelOrderCommand {
    world_tile exchange_tile{};
    block_id exchange_id = 0;
    ORDER_TYPE order_type = ORDER_TYPE::NONE;
    u64 order_id = 0;  // an ask order's or a bid order's id, as `order_type` says
};
REFLECT(CancelOrderCommand, MEMBER(exchange_tile), MEMBER(exchange_id), MEMBER(order_type), MEMBER(order_id));

struct SpawnEntityCommand {
    ENTITY_TYPE entity_type = ENTITY_TYPE::NONE;
    world_tile tile{};
};
REFLECT(SpawnEntityCommand, MEMBER(entity_type), MEMBER(tile));

struct SetPlayerTimetableCommand {
    PlayerTimetable timetable{};
};
REFLECT(SetPlayerTimetableCommand, MEMBER(timetable));

// The kind, then one sub-record per kind in kind order: separate members, not overlapping storage. A
// command carries all of them, and every byte outside `kind` and its own kind's sub-record is zero.
struct PlayerCommand {
    PlayerCommandKind kind = PlayerCommandKind::NONE;
    SpawnTileCommand spawn_bed{};
    SpawnWorkshopCommand spawn_workshop{};
    SpawnTileCommand spawn_wall{};
    SpawnTileCommand spawn_exchange{};
    AreaCommand spawn_wheats{};
    AreaCommand gather{};
    BlockTargetCommand select_ore{};
    AreaCommand reap_wheats{};
    BlockTargetCommand select_tree{};
    HuntTargetCommand select_hunt_target{};
    AreaCommand spawn_stockpile{};
    CraftOrderCommand craft_order{};
    RemoveCraftOrderCommand remove_craft_order{};
    ProposePlayerContractCommand propose_player_contract{};
    PlayerContractIdCommand accept_player_contract{};
    PlayerContractIdCommand reject_player_contract{};
    PlayerContractIdCommand break_player_contract{};
    ExchangeCustodyCommand exchange_deposit{};
    ExchangeCustodyCommand exchange_withdraw{};
    ExchangeOrderCommand bid_order{};
    ExchangeOrderCommand ask_order{};
    CancelOrderCommand cancel_order{};
    SpawnEntityCommand spawn_entity{};
    SetPlayerTimetableCommand set_player_timetable{};
};
// Member I after `kind` is the sub-record of kind I: the constructors and the exchange target rely on it.
REFLECT(PlayerCommand, MEMBER(kind), MEMBER(spawn_bed), MEMBER(spawn_workshop), MEMBER(spawn_wall),
        MEMBER(spawn_exchange), MEMBER(spawn_wheats), MEMBER(gather), MEMBER(select_ore), MEMBER(reap_wheats),
        MEMBER(select_tree), MEMBER(select_hunt_target), MEMBER(spawn_stockpile), MEMBER(craft_order),
        MEMBER(remove_craft_order), MEMBER(propose_player_contract), MEMBER(accept_player_contract),
        MEMBER(reject_player_contract), MEMBER(break_player_contract), MEMBER(exchange_deposit),
        MEMBER(exchange_withdraw), MEMBER(bid_order), MEMBER(ask_order), MEMBER(cancel_order),
        MEMBER(spawn_entity), MEMBER(set_player_timetable));
static_assert(member_count<PlayerCommand>() == static_cast<std::size_t>(LAST_PLAYER_COMMAND_KIND) + 1);
// Commands are copied as bytes into and out of the queue, and zero-filled as bytes.
static_assert(std::is_trivially_copyable_v<PlayerCommand>);

// The element of the host's queue and the argument of every executor.
struct QueuedPlayerCommand {
    player_id actor = 0;  // the player on whose behalf the command runs; 0 for none
    PlayerCommand command{};
};

// The sub-record type of a kind.
template <PlayerCommandKind Kind>
using player_command_args_t = member_type_at<PlayerCommand, static_cast<std::size_t>(Kind)>;

template <PlayerCommandKind Kind>
constexpr player_command_args_t<Kind>& player_command_args(PlayerCommand& command) {
    return member_at<PlayerCommand, static_cast<std::size_t>(Kind)>.of(command);
}
template <PlayerCommandKind Kind>
constexpr const player_command_args_t<Kind>& player_command_args(const PlayerCommand& command) {
    return member_at<PlayerCommand, static_cast<std::size_t>(Kind)>.of(command);
}

// One argument into its member; a fixed array takes a range's elements into its first slots (the caller
// keeps the range within the array).
template <class Member, class Arg>
void assign_player_command_member(Member& member, const Arg& argument) {
    if constexpr (std::is_array_v<Member>) std::ranges::copy(argument, std::begin(member));
    else member = argument;
}

// The constructors' one rule: a zero-filled command of the kind whose sub-record receives the arguments,
// one per listed member, in order. Nothing is validated here.
template <PlayerCommandKind Kind, class... Args>
PlayerCommand make_player_command(const Args&... args) {
    using Sub = player_command_args_t<Kind>;
    static_assert(sizeof...(Args) == member_count<Sub>(), "one argument per member of the kind's sub-record");
    PlayerCommand command;
    std::memset(static_cast<void*>(&command), 0, sizeof(command));
    command.kind = Kind;
    Sub& sub = player_command_args<Kind>(command);
    const auto arguments = std::forward_as_tuple(args...);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (assign_player_command_member(member_at<Sub, I>.of(sub), std::get<I>(arguments)), ...);
    }(std::make_index_sequence<sizeof...(Args)>());
    return command;
}

inline PlayerCommand make_spawn_bed_command(world_tile tile) {
    return make_player_command<PlayerCommandKind::SPAWN_BED>(tile);
}
inline PlayerCommand make_spawn_workshop_command(world_tile tile, WORKSHOP_TYPE workshop_type) {
    return make_player_command<PlayerCommandKind::SPAWN_WORKSHOP>(tile, workshop_type);
}
inline PlayerCommand make_spawn_wall_command(world_tile tile) {
    return make_player_command<PlayerCommandKind::SPAWN_WALL>(tile);
}
inline PlayerCommand make_spawn_exchange_command(world_tile tile) {
    return make_player_command<PlayerCommandKind::SPAWN_EXCHANGE>(tile);
}
inline PlayerCommand make_spawn_wheats_command(world_tile start, world_tile end) {
    return make_player_command<PlayerCommandKind::SPAWN_WHEATS>(start, end);
}
inline PlayerCommand make_gather_command(world_tile start, world_tile end) {
    return make_player_command<PlayerCommandKind::GATHER>(start, end);
}
inline PlayerCommand make_select_ore_command(world_tile tile, block_id ore) {
    return make_player_command<PlayerCommandKind::SELECT_ORE>(tile, ore);
}
inline PlayerCommand make_reap_wheats_command(world_tile start, world_tile end) {
    return make_player_command<PlayerCommandKind::REAP_WHEATS>(start, end);
}
inline PlayerCommand make_select_tree_command(world_tile tile, block_id tree) {
    return make_player_command<PlayerCommandKind::SELECT_TREE>(tile, tree);
}
inline PlayerCommand make_select_hunt_target_command(entity_id target) {
    return make_player_command<PlayerCommandKind::SELECT_HUNT_TARGET>(target);
}
inline PlayerCommand make_spawn_stockpile_command(world_tile start, world_tile end) {
    return make_player_command<PlayerCommandKind::SPAWN_STOCKPILE>(start, end);
}
inline PlayerCommand make_craft_order_command(world_tile workshop_tile, block_id workshop_id, CRAFT_ORDER_TYPE type,
                                              const TypeInfo* item_type, s32 amount) {
    return make_player_command<PlayerCommandKind::CRAFT_ORDER>(workshop_tile, workshop_id, type, item_type, amount);
}
inline PlayerCommand make_remove_craft_order_command(world_tile workshop_tile, block_id workshop_id,
                                                     craftorder_id order) {
    return make_player_command<PlayerCommandKind::REMOVE_CRAFT_ORDER>(workshop_tile, workshop_id, order);
}
// The one constructor with a rule of its own: `term_count` is the smaller of the list's length and the 16
// slots, and only that many terms, the first ones in order, are copied; the rest are dropped without notice.
PlayerCommand make_propose_player_contract_command(player_id liege, player_id vassal,
                                                   std::span<const PlayerContractTerm> terms,
                                                   player_contract_id supersedes);
inline PlayerCommand make_accept_player_contract_command(player_contract_id contract) {
    return make_player_command<PlayerCommandKind::ACCEPT_PLAYER_CONTRACT>(contract);
}
inline PlayerCommand make_reject_player_contract_command(player_contract_id contract) {
    return make_player_command<PlayerCommandKind::REJECT_PLAYER_CONTRACT>(contract);
}
inline PlayerCommand make_break_player_contract_command(player_contract_id contract) {
    return make_player_command<PlayerCommandKind::BREAK_PLAYER_CONTRACT>(contract);
}
inline PlayerCommand make_exchange_deposit_command(world_tile exchange_tile, block_id exchange_id,
                                                   const TypeInfo* item_type, s64 amount) {
    return make_player_command<PlayerCommandKind::EXCHANGE_DEPOSIT>(exchange_tile, exchange_id, item_type, amount);
}
inline PlayerCommand make_exchange_withdraw_command(world_tile exchange_tile, block_id exchange_id,
                                                    const TypeInfo* item_type, s64 amount) {
    return make_player_command<PlayerCommandKind::EXCHANGE_WITHDRAW>(exchange_tile, exchange_id, item_type, amount);
}
inline PlayerCommand make_bid_order_command(world_tile exchange_tile, block_id exchange_id, const TypeInfo* item_type,
                                            s64 price, s64 volume) {
    return make_player_command<PlayerCommandKind::BID_ORDER>(exchange_tile, exchange_id, item_type, price, volume);
}
inline PlayerCommand make_ask_order_command(world_tile exchange_tile, block_id exchange_id, const TypeInfo* item_type,
                                            s64 price, s64 volume) {
    return make_player_command<PlayerCommandKind::ASK_ORDER>(exchange_tile, exchange_id, item_type, price, volume);
}
inline PlayerCommand make_cancel_order_command(world_tile exchange_tile, block_id exchange_id, ORDER_TYPE order_type,
                                               u64 order_id) {
    return make_player_command<PlayerCommandKind::CANCEL_ORDER>(exchange_tile, exchange_id, order_type, order_id);
}
inline PlayerCommand make_spawn_entity_command(ENTITY_TYPE entity_type, world_tile tile) {
    return make_player_command<PlayerCommandKind::SPAWN_ENTITY>(entity_type, tile);
}
inline PlayerCommand make_set_player_timetable_command(const PlayerTimetable& timetable) {
    return make_player_command<PlayerCommandKind::SET_PLAYER_TIMETABLE>(timetable);
}

// Kinds 14 to 17.
bool is_player_contract_command(PlayerCommandKind kind);
// Kinds 18 to 22.
bool is_exchange_command(PlayerCommandKind kind);

// The exchange an exchange command addresses, as its sub-record names it; zeros for any other kind.
struct ExchangeCommandTarget {
    world_tile tile{};
    block_id id = 0;
};
ExchangeCommandTarget exchange_command_target(const PlayerCommand& command);
