#include "targets/server/adapters/replication/block_replication.h"

namespace {

// The chunk that the block index places the id in.
Chunk* chunk_of_block(block_id id) {
    if (id == 0) return nullptr;
    chunk_key key;
    if (!find_block_chunk_key(id, &key)) return nullptr;
    return get_chunk(key);
}

// The first block with the id, kinds in code order and each kind's slots in storage order, handed to
// `send`; false when there is none (or only destroyed ones, unless `with_destroyed`).
template <class Send>
bool send_first_block_with_id(block_id id, bool with_destroyed, Send&& send) {
    Chunk* chunk = chunk_of_block(id);
    if (!chunk) return false;
    bool found = false;
    for_each_type_until(Block_Kinds{}, [&]<class Kind>() {
        Bucket_Slot<Kind> slot = bucket_array_find(&kind_array<Kind>(&chunk->blocks), [&](const Kind& block) {
            const Block& base = family_base<Block>(block);
            bool destroyed = static_cast<u8>(base.state) & static_cast<u8>(BLOCK_STATE::DESTROYED);
            return base.id == id && (with_destroyed || !destroyed);
        });
        if (!slot.record) return false;
        found = send(*slot.record);
        return true;
    });
    return found;
}

}  // namespace

bool send_replication_init_block_by_id(block_id id) {
    return send_first_block_with_id(id, false, [](const auto& block) { return send_replication_init_block(block); });
}

bool send_replication_update_block_by_id(block_id id) {
    return send_first_block_with_id(id, false, [](const auto& block) {
        send_replication_update_block(block);
        return true;
    });
}

bool send_replication_destroy_block_by_id(block_id id) {
    return send_first_block_with_id(id, true, [](const auto& block) { return send_replication_destroy_block(block); });
}
