#include "game/simulation/committed_change_recorders.h"

#include "definitions/logger.h"
#include "game/object/records/block.h"
#include "game/object/records/craft_order.h"
#include "game/chunk/acting_blocks.h"
#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/stepped_creature.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/entity.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_store.h"
#include "game/object/records/player.h"
#include "game/player_contract/player_contract.h"
#include "game/simulation/authoritative_host.h"
#include "game/object/records/stockpile.h"
#include "game/object/records/task.h"

#include <optional>

namespace {

using enum CommittedWorldOperation;

// Revisions never return to 0: 0 is what a record that was never published may hold.
void revision_at_least_one(u64* revision) {
    if (*revision == 0) *revision = 1;
}

void advance_revision(u64* revision) {
    *revision += 1;
    if (*revision == 0) *revision = 1;
}

// The rule shared by blocks, creatures, tasks and craft orders.
void apply_counted_revision(u64* revision, CommittedWorldOperation operation) {
    revision_at_least_one(revision);
    if (operation == UPDATE) advance_revision(revision);
}

CommittedChangeJournal* host_journal() { return &authoritative_host.committed_changes; }

bool carried_slot_off_tile(const Entity& entity) {
    if (entity.item_slots.slots.empty()) return false;
    const world_tile tile = world_to_tile(entity.p);
    for (const ItemSlot& slot : entity.item_slots.slots)
        if (!(slot.pos == tile)) return true;
    return false;
}

// The journal of the creature's group; the host journal for a creature outside every group.
CommittedChangeJournal* journal_of_group(bool in_group, chunk_group_id group_id) {
    if (!in_group) return host_journal();
    return committed_change_journal_of(find_active_chunk_group(group_id));
}

CommittedChangeJournal* journal_of_entity(entity_id id) {
    chunk_group_id group_id = 0;
    const bool in_group = id != 0 && find_entity_chunk_group_id(id, &group_id);
    return journal_of_group(in_group, group_id);
}

bool record(CommittedChangeJournal* journal, CommittedWorldObjectKind kind, CommittedWorldOperation operation, u64 id,
            u64 revision, u64 scope_id = 0) {
    return record_committed_world_change(journal, {kind, operation, id, revision, scope_id});
}

// Main thread only: contracts are proposed, accepted and broken by commands.
u64 player_contract_change_counter = 1;

}  // namespace

CommittedChangeJournal* committed_change_journal_of(ChunkGroup* group) {
    return group ? &group->committed_changes : host_journal();
}

bool record_block_committed_change(Block* block, CommittedWorldOperation operation) {
    if (!block || operation == NONE) return false;
    apply_counted_revision(&block->revision, operation);
    Chunk* chunk = get_chunk(block->pos);
    CommittedChangeJournal* journal = committed_change_journal_of(chunk ? chunk->group : nullptr);
    const bool recorded = record(journal, CommittedWorldObjectKind::BLOCK, operation, block->id, block->revision);
    // Every change of a block is recorded right after it is made, so this is where a block starts or
    // stops acting and where the block indexes learn that it changed. Only the chunk's own group thread,
    // or the main thread while the groups are parked, may touch the chunk's indexes; a change made from
    // elsewhere reaches them when the main thread applies or records it.
    const chunk_group_id thread = current_group_thread();
    if (chunk && (thread == 0 || thread == chunk->chunk_group)) {
        refresh_acting_block(chunk, block);
        note_chunk_blocks_changed(chunk);
    }
    return recorded;
}

bool record_item_committed_change(ItemStack* stack, CommittedWorldOperation operation) {
    // The stack lies in a pool that other groups may change, so the pointer comes from the caller's hold of
    // that pool's lock; the journal's lock comes after it.
    if (!stack || operation == NONE) return false;
    ItemLocator locator;
    const bool located = get_item_locator(stack->id, &locator);
    if (located) require_item_pool_hold(locator.pool_id, "item publication");
    revision_at_least_one(&stack->revision);
    ChunkGroup* group = located ? find_active_chunk_group(locator.pool_id) : nullptr;
    return record(committed_change_journal_of(group), CommittedWorldObjectKind::ITEM, operation, stack->id,
                  stack->revision);
}

bool record_item_spawn_committed_change(const ItemSpawnResult& result) {
    // In the placement's own hold: another group could otherwise reserve or move the new stack in between
    // and the publication would find its revision moved on. The lookup checks that the pool's lock is held.
    if (!result.ok || result.operation == ItemSpawnOperation::NONE) return false;
    ItemStack* stack = get_item_raw(result.id);
    if (!stack) return false;
    if (result.revision != 0 && result.revision != stack->revision) return false;
    switch (result.operation) {
        case ItemSpawnOperation::CREATE: return record_item_committed_change(stack, CREATE);
        case ItemSpawnOperation::UPDATE: return record_item_committed_change(stack, UPDATE);
        case ItemSpawnOperation::NONE: break;
    }
    return false;
}

s64 synchronize_authoritative_entity_item_positions(Entity* entity) {
    if (!entity) return 0;
    World_Shared_Hold hold;
    const world_tile tile = world_to_tile(entity->p);
    s64 published = 0;
    for (ItemSlot& slot : entity->item_slots.slots) {
        if (slot.pos == tile) continue;
        slot.pos = tile;
        ItemStack* stack = slot_get_stack(&slot);
        if (!stack) continue;
        bump_item_stack_revision(stack);
        if (!record_item_committed_change(stack, UPDATE))
            fatal_assertion("entity-owned item position publication failed entity=% stack=%", entity->id, stack->id);
        published += 1;
    }
    return published;
}

bool record_entity_committed_change(Entity* entity, CommittedWorldOperation operation) {
    if (!entity || operation == NONE) return false;
    // A group thread changes only its own creatures; an effect on another group's goes through the queue of
    // game/entity/creature_effects.h. Every change of a creature is recorded, so the check sits here.
    // Walking and grazing animals record every step: their group is found once for the check and the
    // journal both, and for the creature the group step has in hand it is that step's group, which holds it.
    chunk_group_id holder = 0;
    const Stepped_Creature& stepped = stepped_creature();
    const bool in_hand = stepped.record == entity && stepped.group != 0;
    if (in_hand) holder = stepped.group;
    const bool found = in_hand || find_entity_chunk_group_id(entity->id, &holder);
    if (on_group_thread() && found) require_own_group(holder, "recording a creature");
    // A carried stack that must follow the creature to a new tile may sit in another group's pool, which that
    // group's thread may grow meanwhile, and a creature outside every group records into the host journal:
    // both are shared between the groups, so only then does the publication take the shared-state hold (the
    // rule beside `ChunkGroup`). Otherwise it touches the creature and its own group's journal alone, and the
    // groups' walking and grazing animals do not queue on one mutex every step. The slots' tiles are read
    // without the hold: only the creature's own group changes them.
    CommittedChangeJournal* journal = journal_of_group(entity->id != 0 && found, holder);
    const bool follow = operation != DESTROY && carried_slot_off_tile(*entity);
    std::optional<World_Shared_Hold> hold;
    if (follow || journal == host_journal()) hold.emplace();
    // What a creature carries moves with it, so its stacks reach the consumers before the creature does.
    if (follow) synchronize_authoritative_entity_item_positions(entity);
    apply_counted_revision(&entity->revision, operation);
    CommittedWorldChange change{CommittedWorldObjectKind::ENTITY, operation, entity->id, entity->revision, 0};
    if (entity->id != 0 && found) change.place = entity_place(holder, *entity);
    return record_committed_world_change(journal, change, &entity->journal_entry);
}

bool record_task_committed_change(Task* task, CommittedWorldOperation operation, entity_id fallback_entity_id) {
    if (!task || operation == NONE) return false;
    apply_counted_revision(&task->revision, operation);
    const entity_id worker = task->assigned_fobble_id != 0 ? task->assigned_fobble_id : fallback_entity_id;
    return record(journal_of_entity(worker), CommittedWorldObjectKind::TASK, operation, task->id, task->revision);
}

bool record_task_tree_committed_change(task_id root_task_id, CommittedWorldOperation operation, u64 revision) {
    return record(host_journal(), CommittedWorldObjectKind::TASK_TREE, operation, root_task_id, revision);
}

bool record_stockpile_committed_change(Stockpile* stockpile, CommittedWorldOperation operation) {
    if (!stockpile || operation == NONE) return false;
    // Stockpiles are written by every group that moves a stack into or out of one.
    World_Shared_Hold hold;
    revision_at_least_one(&stockpile->revision);
    CommittedChangeJournal* journal = committed_change_journal_of(get_chunk_group(stockpile->start));
    return record(journal, CommittedWorldObjectKind::STOCKPILE, operation, stockpile->id, stockpile->revision);
}

bool record_craft_order_committed_change(const Block* workshop, CraftOrder* order, CommittedWorldOperation operation) {
    if (!workshop || !order || operation == NONE) return false;
    apply_counted_revision(&order->revision, operation);
    CommittedChangeJournal* journal = committed_change_journal_of(get_chunk_group(workshop->pos));
    return record(journal, CommittedWorldObjectKind::CRAFT_ORDER, operation, order->id, order->revision,
                  workshop->id);
}

bool record_player_contract_committed_change(const PlayerContract* contract, CommittedWorldOperation operation) {
    if (!contract || operation == NONE) return false;
    const u64 revision = player_contract_change_counter;
    advance_revision(&player_contract_change_counter);
    return record(host_journal(), CommittedWorldObjectKind::PLAYER_CONTRACT, operation, contract->id, revision);
}

void reset_player_contract_change_revision() { player_contract_change_counter = 1; }

bool record_player_timetable_committed_change(Player* player) {
    if (!player || player->id == 0) return false;
    revision_at_least_one(&player->timetable_revision);
    return record(host_journal(), CommittedWorldObjectKind::PLAYER_TIMETABLE, UPDATE, player->id,
                  player->timetable_revision);
}

bool rollback_unpublished_item_spawn(const ItemSpawnResult& result, s64 count) {
    if (!result.ok || count <= 0) return false;
    ItemStack* stack = get_item_raw(result.id);
    if (!stack || stack->revision != result.revision) return false;
    switch (result.operation) {
        case ItemSpawnOperation::CREATE: return remove_item_from_owner(result.id);
        case ItemSpawnOperation::UPDATE:
            if (count >= stack->count) return false;
            stack->count -= count;
            if (stack->revision > 1) stack->revision -= 1;
            return true;
        case ItemSpawnOperation::NONE: break;
    }
    return false;
}
