#include "targets/server/adapters/world/generated_block_checkpoint_index.h"

#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/tilemap.h"
#include "game/object/block_storage.h"
#include "targets/server/adapters/world/block_persistence.h"
#include "targets/server/database/connection/persistence_state.h"

#include <algorithm>
#include <queue>
#include <set>
#include <unordered_map>
#include <vector>

namespace {

bool is_generated_id(u64 id) { return (id & GENERATED_ID_BIT) != 0; }
bool is_destroyed(const Block& block) {
    return (static_cast<u8>(block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) != 0;
}

// Walk order within the world: the chunk's storage place, then the block's place among its live blocks.
struct Candidate_Order {
    bool operator()(const CheckpointCandidate& a, const CheckpointCandidate& b) const {
        return a.chunk_place != b.chunk_place ? a.chunk_place < b.chunk_place : a.local_index < b.local_index;
    }
};
using Candidate_Set = std::set<CheckpointCandidate, Candidate_Order>;

struct Waiting_Bush {
    f64 last_checkpoint = 0;
    CheckpointCandidate candidate;
    bool operator>(const Waiting_Bush& other) const { return last_checkpoint > other.last_checkpoint; }
};

// Sums of live blocks by chunk place (a Fenwick tree): the sum before a place and the place that holds a
// given walk index, each in logarithmic time.
struct Live_Block_Sums {
    std::vector<s64> tree;  // 1-based
    std::vector<s64> values;

    void resize(std::size_t places) {
        if (places <= values.size()) return;
        values.resize(places, 0);
        tree.assign(places + 1, 0);
        for (std::size_t i = 0; i < values.size(); ++i) add_to_tree(i, values[i]);
    }
    void add_to_tree(std::size_t place, s64 delta) {
        for (std::size_t i = place + 1; i < tree.size(); i += i & (~i + 1)) tree[i] += delta;
    }
    void set(std::size_t place, s64 value) {
        resize(place + 1);
        add_to_tree(place, value - values[place]);
        values[place] = value;
    }
    s64 before(std::size_t place) const {
        s64 sum = 0;
        for (std::size_t i = std::min(place, values.size()); i > 0; i -= i & (~i + 1)) sum += tree[i];
        return sum;
    }
    s64 total() const { return before(values.size()); }
    // The place whose blocks hold walk index `index` (0-based), with the sum before it; values.size() when
    // the index lies past the last block.
    std::size_t place_of(s64 index, s64* sum_before) const {
        std::size_t position = 0;
        s64 sum = 0;
        std::size_t step = 1;
        while (step * 2 < tree.size()) step *= 2;
        for (; step > 0; step /= 2) {
            if (position + step < tree.size() && sum + tree[position + step] <= index) {
                position += step;
                sum += tree[position];
            }
        }
        *sum_before = sum;
        return position;  // the first place whose running sum passes the index
    }
};

struct Known_Chunk {
    u64 generation_serial = 0;
    u32 place = 0;
    u32 version = 0;
    bool ready = false;
};

struct Checkpoint_Index {
    bool valid = false;
    u64 state_generation = 0;
    u64 storage_revision = 0;
    u64 store_resets = 0;
    u32 next_version = 1;
    std::unordered_map<Chunk*, Known_Chunk> chunks;  // every loaded chunk, READY or not
    std::vector<Chunk*> not_ready;                   // looked at every call until READY
    Live_Block_Sums live;
    Candidate_Set first_visits;
    Candidate_Set due;
    std::priority_queue<Waiting_Bush, std::vector<Waiting_Bush>, std::greater<>> waiting;
    std::vector<chunk_key> changed;
};

Checkpoint_Index the_index;

bool current(const CheckpointCandidate& candidate) {
    auto found = the_index.chunks.find(candidate.chunk);
    return found != the_index.chunks.end() && found->second.version == candidate.version;
}

void forget_chunk_candidates(u32 place) {
    for (Candidate_Set* set : {&the_index.first_visits, &the_index.due}) {
        CheckpointCandidate low;
        low.chunk_place = place;
        CheckpointCandidate high;
        high.chunk_place = place + 1;
        set->erase(set->lower_bound(low), set->lower_bound(high));
    }
}

// Files a candidate by its block's present state; a block with no work for the checkpoint is dropped.
void classify(const CheckpointCandidate& candidate, f64 now) {
    const Block& block = *candidate.block;
    if (!is_generated_id(block.id) || is_destroyed(block)) return;
    const BlockPersistenceState* state = block_persistence_state(block.id, false);
    const f64 last = state ? state->last_generated_checkpoint_time : 0.0;
    if (last == 0.0) {
        the_index.first_visits.insert(candidate);
        return;
    }
    if (block.block_type != type_of<Bush>() || block_as<Bush>(candidate.block)->bushstate != BUSH_STATE::GROWING) return;
    if (now - last >= CHECKPOINT_MIN_INTERVAL_SECONDS) the_index.due.insert(candidate);
    else the_index.waiting.push({last, candidate});
}

// Looks at a loaded chunk whole: its live blocks and the candidates among them.
void look_at_chunk(Chunk* chunk, u32 place, f64 now) {
    Known_Chunk& known = the_index.chunks[chunk];
    if (known.version != 0) forget_chunk_candidates(known.place);
    known.generation_serial = chunk->generation_serial;
    known.place = place;
    known.version = the_index.next_version++;
    known.ready = is_chunk_ready(chunk);
    if (!known.ready) {
        the_index.live.set(place, 0);
        the_index.not_ready.push_back(chunk);
        return;
    }
    u32 local = 0;
    for_each_type(Block_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(&chunk->blocks), [&](Kind& record) {
            Block& block = family_base<Block>(record);
            if (is_destroyed(block)) return;
            classify({&block, 0, chunk, place, local, known.version}, now);
            local += 1;
        });
    });
    the_index.live.set(place, local);
}

// Finds the chunks that came, went or moved since the last look; with `all`, looks at every chunk again.
void look_at_chunk_storage(f64 now, bool all) {
    std::unordered_map<Chunk*, Known_Chunk> before;
    before.swap(the_index.chunks);
    the_index.not_ready.clear();
    const auto& storage = world_tilemap.chunk_storage;
    the_index.live.resize(storage.buckets.size() * CHUNK_BUCKET_SLOTS);
    for (auto* bucket : storage.buckets) {
        for (u32 slot = 0; slot < CHUNK_BUCKET_SLOTS; ++slot) {
            const u32 place = bucket->index * CHUNK_BUCKET_SLOTS + slot;
            if (!bucket->occupied[slot]) {
                the_index.live.set(place, 0);
                continue;
            }
            Chunk* chunk = bucket->record(slot);
            auto known = before.find(chunk);
            if (!all && known != before.end() && known->second.generation_serial == chunk->generation_serial &&
                known->second.place == place) {
                the_index.chunks.emplace(chunk, known->second);
                if (!known->second.ready) the_index.not_ready.push_back(chunk);
                continue;
            }
            if (known != before.end()) forget_chunk_candidates(known->second.place);
            look_at_chunk(chunk, place, now);
        }
    }
    // Chunks gone: their places are free now (set to 0 above) and their candidates are forgotten.
    for (auto& [chunk, known] : before) {
        if (!the_index.chunks.contains(chunk)) forget_chunk_candidates(known.place);
    }
}

}  // namespace

s64 refresh_generated_block_checkpoint_index(f64 now) {
    // After the state tables were reset every block's first visit is to be made again; after the chunk
    // store was set up anew no chunk known before is there any more.
    const bool tables_reset = !the_index.valid || the_index.state_generation != persistence_state_generation ||
                              the_index.store_resets != chunk_store_resets();
    if (tables_reset) {
        reset_generated_block_checkpoint_index();
        the_index.valid = true;
        the_index.state_generation = persistence_state_generation;
        the_index.store_resets = chunk_store_resets();
    }
    take_chunks_with_changed_blocks(&the_index.changed);
    if (tables_reset || the_index.storage_revision != chunk_storage_revision()) {
        the_index.storage_revision = chunk_storage_revision();
        look_at_chunk_storage(now, tables_reset);
    }
    // Chunks still being generated when last seen are looked at whole once they are READY.
    std::vector<Chunk*> waiting_chunks;
    waiting_chunks.swap(the_index.not_ready);
    for (Chunk* chunk : waiting_chunks) {
        const Known_Chunk& known = the_index.chunks[chunk];
        if (is_chunk_ready(chunk)) look_at_chunk(chunk, known.place, now);
        else the_index.not_ready.push_back(chunk);
    }
    for (chunk_key key : the_index.changed) {
        Chunk* chunk = get_chunk(key);
        if (!chunk) continue;
        auto known = the_index.chunks.find(chunk);
        if (known != the_index.chunks.end() && known->second.ready) look_at_chunk(chunk, known->second.place, now);
    }
    while (!the_index.waiting.empty() && now - the_index.waiting.top().last_checkpoint >= CHECKPOINT_MIN_INTERVAL_SECONDS) {
        const CheckpointCandidate candidate = the_index.waiting.top().candidate;
        the_index.waiting.pop();
        if (current(candidate)) classify(candidate, now);
    }
    return the_index.live.total();
}

CheckpointCandidate next_generated_block_checkpoint_candidate(s64 from) {
    s64 before = 0;
    const std::size_t place = the_index.live.place_of(from, &before);
    CheckpointCandidate low;
    low.chunk_place = static_cast<u32>(place);
    low.local_index = static_cast<u32>(from - before);
    CheckpointCandidate best;
    for (Candidate_Set* set : {&the_index.first_visits, &the_index.due}) {
        auto found = set->lower_bound(low);
        if (found != set->end() && (!best.block || Candidate_Order{}(*found, best))) best = *found;
    }
    if (best.block) best.walk_index = the_index.live.before(best.chunk_place) + best.local_index;
    return best;
}

void reclassify_generated_block_checkpoint_candidate(const CheckpointCandidate& candidate, f64 now) {
    the_index.first_visits.erase(candidate);
    the_index.due.erase(candidate);
    classify(candidate, now);
}

void reset_generated_block_checkpoint_index() {
    the_index.valid = false;
    the_index.storage_revision = 0;
    the_index.chunks.clear();
    the_index.not_ready.clear();
    the_index.live = {};
    the_index.first_visits.clear();
    the_index.due.clear();
    the_index.waiting = {};
}
