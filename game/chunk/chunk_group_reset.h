#pragma once

// World reset of the groups' side, on the main thread after the group threads have stopped and after the
// chunk side was reset: every group's creatures, stacks, ground, journal, events and chunk list emptied and
// the group made inactive, the creature and locator indexes emptied. Ids and the stopped threads are left.
void reset_tilemap_chunk_group_storage();
