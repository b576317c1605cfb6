/*
 * Keeps two thread-local marks, a group id and a main-thread flag, and turns them into fatal
 * checks. The marking calls set them for the calling thread alone, and the checks read them back
 * on whichever thread runs the guarded operation. A thread that was never marked therefore passes
 * the group checks and fails the main-thread one.
 */
#include "game/chunk/thread_roles.h"

#include "definitions/logger.h"
#include "game/chunk/world_shared_hold.h"

namespace {

thread_local chunk_group_id running_group = 0;
thread_local bool running_frames = false;

}  // namespace

void mark_group_thread(chunk_group_id id) { running_group = id; }

chunk_group_id current_group_thread() { return running_group; }

void mark_main_thread() { running_frames = true; }

bool on_main_thread() { return running_frames; }

void require_shared_hold(std::string_view what) {
    if (running_group != 0 && !world_shared_hold_is_held())
        fatal_assertion("% outside the shared-state hold on the thread of chunk group %", what, running_group);
}

void require_outside_shared_hold(std::string_view what) {
    if (world_shared_hold_is_held()) fatal_assertion("% inside the shared-state hold", what);
}

bool item_pool_lock_is_held(chunk_group_id pool_id) {
    const u32 bit = item_pool_bit(pool_id);
    // A zero bit needs its own test, since masking with 0 gives 0 and would report the lock as
    // missing.
    return bit == 0 || (held_item_pools() & bit) != 0;
}

void require_item_pool_hold(chunk_group_id pool_id, std::string_view what) {
    if (running_group != 0 && !item_pool_lock_is_held(pool_id))
        fatal_assertion("% without the item lock of pool % on the thread of chunk group %", what, pool_id,
                        running_group);
}

void require_off_group_threads(std::string_view what) {
    if (running_group != 0) fatal_assertion("% on the thread of chunk group %", what, running_group);
}

void require_main_thread(std::string_view what) {
    if (!running_frames) fatal_assertion("% off the main thread", what);
}

void require_own_group(chunk_group_id owner, std::string_view what) {
    // Owner 0 is refused too: on the thread of group 3, owner 3 passes while 0 and 5 stop the
    // process.
    if (running_group != 0 && owner != running_group)
        fatal_assertion("% of chunk group % on the thread of chunk group %", what, owner, running_group);
}
