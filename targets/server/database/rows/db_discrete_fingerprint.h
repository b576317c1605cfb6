#pragma once

// What of a stored row is more than motion or growth. A walking animal, a growing bush or a hungry Fobble
// changes a few values of its row every step; written each time, a thousand of them would ask for more rows
// a second than the pipeline commits. The frame flush therefore writes an object whose row changed only in
// those values at most once a second, and every other change in its frame. It tells the two apart by a
// fingerprint of the row without its continuous values, kept with the object's persistence state from its
// last write: a committed change names only the object, never what changed.

#include "definitions/types.h"
#include "game/object/records/block.h"
#include "game/object/records/entity.h"

#include <array>
#include <string_view>

// The members whose values drift with every step: a creature's walk target, an animal's meal timer, a
// plant's growth and a Fobble's hunger. Members of the `data` column, by name, for every kind alike. A
// creature's position is a row column of its own; velocity and acceleration are not stored.
inline constexpr std::array<std::string_view, 4> DB_CONTINUOUS_MEMBERS = {"target_p", "eatingtimer", "growthprogress",
                                                                          "hunger"};

// Seconds an object whose row changed only in continuous values waits after its last write.
inline constexpr f64 DB_CONTINUOUS_WRITE_INTERVAL = 1.0;

// A hash of the row's discrete columns and its `data` without the continuous members (a creature's from
// the members the text is written from, a word a value; a block's from the text, FNV-1a); never 0, so that 0
// can stand for "no write known". Kept in memory only, beside the last write it describes.
u64 db_entity_discrete_fingerprint(const Entity* entity);
u64 db_block_discrete_fingerprint(const Block* block);

// The fingerprint of a JSON object's text with the top-level members of the names above left out; any
// other text is taken whole. Exposed for its tests.
u64 db_json_discrete_fingerprint(std::string_view json, u64 seed);
