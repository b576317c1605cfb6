#pragma once

// The write journal's file as the start-up reads it before it loads anything: the durable log's framing
// (length, checksum, record) over the input's bytes, then the journal's header and frame records. The input
// is read twice: as it stands, so that torn, truncated and bit-flipped records meet the framing; and with
// every whole frame's checksum made good again, so that damaged record bodies reach the record decoder.
//
// True when what must hold held: the records handed on are exactly the leading frames whose checksum,
// computed here from the file's layout, holds, and the rest is reported torn; and every write of a frame
// the decoder accepts is one the replay can hand to the database safely (its parameter arrays agree in
// length, and every value lies inside the decoded bytes). Crashes and sanitizer reports end the process.

#include <cstddef>
#include <cstdint>

bool fuzz_write_journal(const std::uint8_t* data, std::size_t size);
