#pragma once

// The JSON columns of stored rows as the start-up and the chunk loads read them: the input's first byte
// picks the reader (a block's needed materials, a player's timetable, a workshop's text, the two craft tasks'
// texts, then the specialization text of every other block, creature and task kind, modulo their number)
// and the rest is the column's text.
//
// True when what must hold held: what a reader took writes out as a column that reads back into the same
// value, so a row read after a restart is the row that was written; a workshop it took has a listed type
// and state and a cycle only for one of its orders; needed materials name item kinds or nothing. The craft
// order count and id counter the workshop reader raises are put back. Crashes and sanitizer reports end the
// process.

#include <cstddef>
#include <cstdint>

bool fuzz_stored_rows(const std::uint8_t* data, std::size_t size);
