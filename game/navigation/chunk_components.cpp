#include "game/navigation/chunk_components.h"

#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/navigation_epoch.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/navigation/chunk_route.h"

#include <array>
#include <atomic>
#include <unordered_map>
#include <vector>

namespace {

// The four borders in the chunk search's order: +x, -x, +y, -y; opposite borders differ in the lowest bit.
constexpr s64 BORDER_DX[4] = {1, -1, 0, 0};
constexpr s64 BORDER_DY[4] = {0, 0, 1, -1};

// A READY chunk as the labels last saw it: what its walk rule depended on then, which of its borders have a
// portal, and its part's label.
struct Component_Node {
    const Chunk* chunk = nullptr;
    u64 generation_serial = 0;
    u64 terrain_revision = 0;
    u64 epoch = 0;
    u64 seen_in_pass = 0;
    u32 label = 0;
    u8 open_borders = 0;
};

struct Chunk_Components {
    std::unordered_map<chunk_key, Component_Node, Chunk_Key_Hash> nodes;
    bool valid = false;
    u64 revision = 0;      // `ready_walk_rule_revision` when last brought up to date
    u64 store_resets = 0;  // the chunk store's resets then: a reset store may hand its old places out again
    u64 chunk_set = 0;     // `ready_chunk_set_revision` then
    u64 pass = 0;
    std::vector<chunk_key> dirty;
    std::vector<chunk_key> frontier;
    std::vector<chunk_key> advanced;
    // Grows whenever the nodes or their labels may have changed; a thread's remembered labels hold while it
    // stands.
    std::atomic<u64> version{1};
};

Chunk_Components components;
std::atomic<s64> relabels{0};

chunk_key beside(chunk_key key, s64 border) { return chunk_key(key.x + BORDER_DX[border], key.y + BORDER_DY[border]); }

bool node_holds(const Component_Node& node, const Chunk* chunk, u64 epoch) {
    return node.chunk == chunk && node.generation_serial == chunk->generation_serial &&
           node.terrain_revision == chunk->terrain_revision && node.epoch == epoch;
}

// Gives every node the label of its part: a breadth-first walk over open borders from each node not yet
// labelled.
void relabel() {
    for (auto& [key, node] : components.nodes) node.label = 0;
    u32 next = 0;
    for (auto& [key, node] : components.nodes) {
        if (node.label != 0) continue;
        node.label = ++next;
        components.frontier.clear();
        components.frontier.push_back(key);
        while (!components.frontier.empty()) {
            const chunk_key here = components.frontier.back();
            components.frontier.pop_back();
            const u8 open = components.nodes.find(here)->second.open_borders;
            for (s64 border = 0; border < 4; ++border) {
                if (!(open & (1u << border))) continue;
                auto found = components.nodes.find(beside(here, border));
                if (found == components.nodes.end() || found->second.label != 0) continue;
                found->second.label = next;
                components.frontier.push_back(found->first);
            }
        }
    }
    relabels.fetch_add(1, std::memory_order_relaxed);
}

// Looks at the four borders of a dirty node again; true when one opened or closed.
bool recheck_borders(chunk_key key) {
    auto at = components.nodes.find(key);
    if (at == components.nodes.end()) return false;
    bool changed = false;
    for (s64 border = 0; border < 4; ++border) {
        const u8 bit = static_cast<u8>(1u << border);
        const u8 back = static_cast<u8>(1u << (border ^ 1));
        auto other = components.nodes.find(beside(key, border));
        const bool open = other != components.nodes.end() && chunks_share_traversable_portal(key, other->first);
        if (((at->second.open_borders & bit) != 0) == open) continue;
        changed = true;
        if (open) {
            at->second.open_borders |= bit;
            other->second.open_borders |= back;
        } else {
            at->second.open_borders &= static_cast<u8>(~bit);
            if (other != components.nodes.end()) other->second.open_borders &= static_cast<u8>(~back);
        }
    }
    return changed;
}

// Takes in a READY chunk: its node is made or brought up to date, and marked for its borders to be checked
// when anything its walk rule depends on moved.
void take_in(const Chunk& chunk, bool* parts_changed) {
    const u64 epoch = chunk_navigation_epoch(chunk.key);
    auto [at, added] = components.nodes.try_emplace(chunk.key);
    Component_Node& node = at->second;
    node.seen_in_pass = components.pass;
    if (!added && node_holds(node, &chunk, epoch)) return;
    *parts_changed = *parts_changed || added;
    node.chunk = &chunk;
    node.generation_serial = chunk.generation_serial;
    node.terrain_revision = chunk.terrain_revision;
    node.epoch = epoch;
    components.dirty.push_back(chunk.key);
}

// While the same chunks are READY, only those whose blocks changed are looked at again: with work going on
// that is a few chunks a frame, against every loaded chunk.
bool bring_up_to_date_in_place() {
    components.dirty.clear();
    bool parts_changed = false;
    for (chunk_key key : components.advanced) {
        const Chunk* chunk = get_chunk(key);
        if (!chunk || !is_chunk_ready(chunk)) continue;
        take_in(*chunk, &parts_changed);
    }
    for (chunk_key key : components.dirty) parts_changed = recheck_borders(key) || parts_changed;
    return parts_changed;
}

void bring_up_to_date(u64 revision) {
    // Read before the chunks are taken: a change counted after this is taken now or at the next call.
    const u64 chunk_set = ready_chunk_set_revision();
    const bool advanced_complete = take_advanced_ready_chunks(&components.advanced);
    const u64 store_resets = chunk_store_resets();
    if (components.valid && components.store_resets == store_resets && components.chunk_set == chunk_set &&
        advanced_complete) {
        if (bring_up_to_date_in_place()) relabel();
        components.revision = revision;
        components.version.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    components.chunk_set = chunk_set;
    if (!components.valid || components.store_resets != store_resets) {
        components.nodes.clear();
        components.store_resets = store_resets;
    }
    components.pass += 1;
    components.dirty.clear();
    bool parts_changed = !components.valid;
    for_each_loaded_chunk([&](const Chunk& chunk) {
        if (is_chunk_ready(&chunk)) take_in(chunk, &parts_changed);
    });
    // Chunks gone or no longer READY: their neighbours' borders towards them close.
    for (auto at = components.nodes.begin(); at != components.nodes.end();) {
        if (at->second.seen_in_pass == components.pass) {
            ++at;
            continue;
        }
        for (s64 border = 0; border < 4; ++border) {
            auto other = components.nodes.find(beside(at->first, border));
            if (other != components.nodes.end()) other->second.open_borders &= static_cast<u8>(~(1u << (border ^ 1)));
        }
        at = components.nodes.erase(at);
        parts_changed = true;
    }
    for (chunk_key key : components.dirty) parts_changed = recheck_borders(key) || parts_changed;
    if (parts_changed) relabel();
    components.revision = revision;
    components.valid = true;
    components.version.fetch_add(1, std::memory_order_relaxed);
}

bool labels_current(u64 revision) {
    return components.valid && components.revision == revision && components.store_resets == chunk_store_resets();
}

// The labels this thread last looked up (0: not READY), while the components' version stands: a seek asks
// of one worker's chunk against the chunks of every piece of work in its queue, most of them few. Compared
// one by one, the oldest replaced first.
struct Remembered_Label {
    chunk_key key{};
    u64 version = 0;
    u32 label = 0;
};
constexpr std::size_t REMEMBERED_LABELS = 8;

u32 label_of(chunk_key key) {
    thread_local std::array<Remembered_Label, REMEMBERED_LABELS> remembered{};
    thread_local std::size_t oldest = 0;
    const u64 version = components.version.load(std::memory_order_relaxed);
    for (const Remembered_Label& slot : remembered)
        if (slot.version == version && slot.key == key) return slot.label;
    auto found = components.nodes.find(key);
    Remembered_Label& slot = remembered[oldest];
    oldest = (oldest + 1) % REMEMBERED_LABELS;
    slot = {key, version, found == components.nodes.end() ? 0u : found->second.label};
    return slot.label;
}

bool joined_by_labels(chunk_key a, chunk_key b) {
    const u32 from = label_of(a);
    if (from == 0) return false;
    return a == b || label_of(b) == from;
}

}  // namespace

bool chunks_joined(chunk_key a, chunk_key b) {
    const u64 revision = ready_walk_rule_revision();
    if (on_group_thread()) {
        if (!labels_current(revision)) return generated_chunk_route_exists(a, b);
        return joined_by_labels(a, b);
    }
    if (!labels_current(revision)) bring_up_to_date(revision);
    return joined_by_labels(a, b);
}

void refresh_chunk_components() {
    require_off_group_threads("bringing the chunk components up to date");
    const u64 revision = ready_walk_rule_revision();
    if (!labels_current(revision)) bring_up_to_date(revision);
}

s64 chunk_component_relabels() { return relabels.load(std::memory_order_relaxed); }

void forget_chunk_components() {
    require_off_group_threads("forgetting the chunk components");
    components.nodes.clear();
    components.valid = false;
    components.version.fetch_add(1, std::memory_order_relaxed);
}
