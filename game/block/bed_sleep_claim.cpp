/*
 * Clears a bed's sleeper under the shared-state hold, taken before the lookup so that finding,
 * comparing and clearing are one step.
 */
#include "game/block/bed_sleep_claim.h"

#include "game/object/records/block_kinds.h"
#include "game/chunk/world_shared_hold.h"
#include "game/chunk/block_lookups.h"

void release_bed_sleep_claim(block_id bed_id, entity_id fobble) {
    World_Shared_Hold hold;
    Bed* bed = get_kind_globally_raw<Bed>(bed_id);
    if (!bed) return;
    if (fobble == 0 || bed->sleeping_fobble_id == fobble) bed->sleeping_fobble_id = 0;
}
