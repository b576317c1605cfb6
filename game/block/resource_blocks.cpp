#include "game/block/resource_blocks.h"

#include "definitions/logger.h"
#include "game/block/block_acting_rules.h"
#include "game/chunk/chunk_group.h"
#include "game/chunk/economic_event_recording.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/item.h"
#include "game/item/item_store.h"
#include "game/object/kind_codes.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/item/item_committed_change_recorders.h"

#include <mutex>
#include <unordered_set>

ResourceBlockHooks resource_block_hooks;

namespace {

// Trees and ores that warned once of a yield they cannot give. Such a block stays in the acting set and
// fails on every step; a line per step (240 a second) would drown the log, so only its first is written.
// The mark is kept here rather than in the block, whose layout is what storage and the wire carry.
std::mutex warned_mutex;
std::unordered_set<block_id> warned_blocks;

// True the first time for a block.
bool first_warning(block_id id) {
    std::lock_guard lock(warned_mutex);
    return warned_blocks.insert(id).second;
}

bool destroyed(const Block& block) {
    return (static_cast<u8>(block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) != 0;
}

// Adds the growth of dt seconds; true when the progress then reaches 1, which it is clamped to.
bool grow(f32* progress, f32 dt) {
    *progress += RESOURCE_GROWTH_PER_SECOND * dt;
    if (*progress < 1.0f) return false;
    *progress = 1.0f;
    return true;
}

// `grew_only`: the step changed the crop's growth and nothing else.
void record_update(Block* block, bool grew_only = false) {
    record_block_committed_change(block, CommittedWorldOperation::UPDATE, grew_only);
}

CommittedWorldOperation as_committed(ItemSpawnOperation operation) {
    return operation == ItemSpawnOperation::CREATE ? CommittedWorldOperation::CREATE : CommittedWorldOperation::UPDATE;
}

// What the yield looked like once it was published: -1 and zero values when no live stack has the id.
struct Yield_Seen {
    bool live = false;
    s64 count = -1;
    u64 slot_owner = 0;
    world_tile slot_pos{};
};

Yield_Seen look_at_yield(item_id id) {
    Yield_Seen seen;
    if (const ItemStack* stack = get_item(id)) {
        seen.live = true;
        seen.count = stack->count;
    }
    if (const ItemSlot* slot = get_item_slot(id)) {
        seen.slot_owner = slot->owner.key;
        seen.slot_pos = slot->pos;
    }
    return seen;
}

// The kind-specific parts of a depletion.
struct Depletion {
    ECONOMIC_PRODUCTION_KIND production = ECONOMIC_PRODUCTION_KIND::HARVEST;
    const TypeInfo* yield = nullptr;
    ItemSpawnResult (*spawn)(world_tile, s64, player_id) = nullptr;
    const char* spawn_failed = "";
};

// How far a depletion got: the yield spawned on the block's tile for the producer, and each of its three
// records (the stack, the production event in the group of the tile, the block's DESTROY). The kinds
// differ in which failed record stops the process with which message.
struct Depletion_Records {
    bool spawned = false;
    ItemSpawnResult spawn{};
    bool item_recorded = false;
    bool event_recorded = false;
    bool block_recorded = false;
};

// Inside the caller's hold. A failed spawn changes nothing and is tried again on the next step.
Depletion_Records spawn_and_record_yield(Block* block, s64 material, player_id producer, const Depletion& kind) {
    Depletion_Records records;
    records.spawn = kind.spawn(block->pos, material, producer);
    if (!records.spawn.ok) {
        // A material of 0 or less can never be spawned: its only line is the first.
        if (material > 0 || first_warning(block->id))
            log(LOG_WARNING, LOG_TOPIC_ITEMS, kind.spawn_failed, block->id, block->pos, material,
                static_cast<u32>(records.spawn.error));
        return records;
    }
    records.spawned = true;
    records.item_recorded = record_item_spawn_committed_change(records.spawn);
    return records;
}

void record_event_and_destroy(Block* block, s64 material, player_id producer, const Depletion& kind,
                              ChunkGroup* group, Depletion_Records* records) {
    EconomicProductionEvent event;
    event.producer_id = producer;
    event.game_created = -1.0;
    event.location = block->pos;
    event.kind = kind.production;
    event.source_id = block->id;
    add_production_event_line(&event, kind.yield, material, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    records->event_recorded = record_economic_production_event(group, event) != 0;
    block->state = static_cast<BLOCK_STATE>(static_cast<u8>(block->state) | static_cast<u8>(BLOCK_STATE::DESTROYED));
    records->block_recorded = record_block_committed_change(block, CommittedWorldOperation::DESTROY);
}

// Whether the step has a depletion to do: worked down to 0 or below, live, and with a producer named.
bool worked_down(const Block& block, player_id producer) {
    return block.health <= 0 && !destroyed(block) && producer != 0;
}

// The block's own group, which alone changes the block, its pool and its events.
ChunkGroup* own_group(const Block& block, std::string_view what) {
    ChunkGroup* group = get_chunk_group(block.pos);
    require_own_group(group ? group->id : 0, what);
    return group;
}

template <class Kind>
void set_update(std::array<Block_Update_Procedure, Block_Kinds::size>& updates, Block_Update_Procedure update) {
    updates[static_cast<std::size_t>(block_type_code(type_of<Kind>())) - 1] = update;
}

template <class Kind>
void update_as(Block* block, f32 dt) {
    update_block(block_as<Kind>(block), dt);
}

}  // namespace

void update_block(Wheat* wheat, f32 dt) {
    if (wheat->wheatstate != WHEAT_STATE::GROWING) return;
    const bool grown = grow(&wheat->growthprogress, dt);
    if (grown) wheat->wheatstate = WHEAT_STATE::GROWN;
    record_update(&wheat->block, !grown);
}

void update_block(Bush* bush, f32 dt) {
    const bool started = bush->bushstate == BUSH_STATE::IDLE;
    if (started) {
        bush->bushstate = BUSH_STATE::GROWING;
        bush->growthprogress = 0;
    }
    if (bush->bushstate != BUSH_STATE::GROWING) return;
    const bool grown = grow(&bush->growthprogress, dt);
    if (grown) bush->bushstate = BUSH_STATE::GROWN;
    record_update(&bush->block, !started && !grown);
}

void update_block(IronOre* ore, f32) {
    Block* block = &ore->block;
    const player_id producer = ore->economic_producer_id;
    if (!worked_down(*block, producer)) return;
    ChunkGroup* group = own_group(*block, "iron ore depletion");
    static const Depletion kind{ECONOMIC_PRODUCTION_KIND::MINING, type_of<IronOreItem>(), spawn_iron_ore_item,
                                "item.spawn_from_ore failed ore=% pos=% material=% error=%"};
    // The placement, its publication and the records that name it are one step for the other groups.
    World_Shared_Hold hold;
    Depletion_Records records = spawn_and_record_yield(block, ore->material, producer, kind);
    if (!records.spawned) return;
    if (!records.item_recorded)
        fatal_assertion("Ore item commit publication failed ore=% stack=%", block->id, records.spawn.id);
    record_event_and_destroy(block, ore->material, producer, kind, group, &records);
    if (!records.event_recorded || !records.block_recorded)
        fatal_assertion("Ore depletion commit publication failed ore=% stack=%", block->id, records.spawn.id);
    const Yield_Seen seen = look_at_yield(records.spawn.id);
    log(LOG_NONE, LOG_TOPIC_ITEMS, "item.spawn_from_ore ore=% pos=% material=% stack=% operation=% count=% owner=% slot_pos=%",
        block->id, block->pos, ore->material, records.spawn.id, as_committed(records.spawn.operation), seen.count,
        seen.slot_owner, seen.slot_pos);
}

void update_block(Tree* tree, f32) {
    Block* block = &tree->block;
    const player_id producer = tree->economic_producer_id;
    if (!worked_down(*block, producer)) return;
    ChunkGroup* group = own_group(*block, "tree depletion");
    static const Depletion kind{ECONOMIC_PRODUCTION_KIND::HARVEST, type_of<Log>(), spawn_log,
                                "item.spawn_from_tree failed tree=% pos=% material=% error=%"};
    // As for the ore. The wake-up of the fobbles waiting for logs comes right after the hold: the seeks it
    // starts search routes, which never run under the hold.
    bool announce = false;
    {
        World_Shared_Hold hold;
        Depletion_Records records = spawn_and_record_yield(block, tree->material, producer, kind);
        if (!records.spawned) return;
        record_event_and_destroy(block, tree->material, producer, kind, group, &records);
        if (!records.item_recorded || !records.event_recorded || !records.block_recorded)
            fatal_assertion("Tree depletion commit publication failed tree=% stack=%", block->id, records.spawn.id);
        const Yield_Seen seen = look_at_yield(records.spawn.id);
        log(LOG_NONE, LOG_TOPIC_ITEMS,
            "item.spawn_from_tree tree=% pos=% material=% stack=% count=% owner=% slot_pos=%", block->id, block->pos,
            tree->material, records.spawn.id, seen.count, seen.slot_owner, seen.slot_pos);
        announce = seen.live;
    }
    if (!announce) return;
    if (!resource_block_hooks.announce_available_item)
        fatal_assertion("tree % felled with no announcement of its logs installed", block->id);
    resource_block_hooks.announce_available_item(type_of<Log>());
}

std::array<Block_Update_Procedure, Block_Kinds::size> block_update_procedures() {
    std::array<Block_Update_Procedure, Block_Kinds::size> updates{};
    set_update<Bush>(updates, update_as<Bush>);
    set_update<Tree>(updates, update_as<Tree>);
    set_update<Wheat>(updates, update_as<Wheat>);
    set_update<IronOre>(updates, update_as<IronOre>);
    return updates;
}

void install_block_updates() {
    chunk_group_update_table.blocks = block_update_procedures();
    chunk_group_update_table.block_acts = block_acting_rules();
}

void reset_resource_block_warnings() {
    std::lock_guard lock(warned_mutex);
    warned_blocks.clear();
}
