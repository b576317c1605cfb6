#pragma once

// The order in which the held writes go again (after a lost connection or a rolled-back batch), in one
// transaction.
//
// The held list keeps one copy per row and label, the newest, in the place of the row's first write. A row
// written again while it was held (a creature that walked on) carries the serial of its last write, which
// is later than that of a row that names it (the task given to the creature in the frame that made it), so
// an order by serial would send the child before its parent row exists. And a row's first place is no
// better: a task held since before a creature was made may be given to that creature later. The resend
// therefore follows the schema's foreign keys, as a frame's flush does: the writes of a table after those of
// the tables it references, and the removals of whole rows last, children before parents, after every write
// that may still name them. Writes of one table keep the order they were made in.

#include "definitions/types.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

struct DbTableReference {
    std::string_view table;
    std::string_view referenced;
};

// Every foreign key of the schema that is checked at once; a deferred one (a task's parent) is checked at
// the commit, once every write of the transaction is in.
std::span<const DbTableReference> db_schema_references();

// The tables whose key is more than the id their writes carry: a write under one id stores one of many
// rows (a stockpile's slots, a contract's terms, a closed day's prices and players), so a later write of
// the same label and id is another row, not a newer copy of it.
std::span<const std::string_view> db_tables_of_many_rows_per_id();
bool db_table_has_many_rows_per_id(std::string_view table);

// How many references lie below the table (a label's table up to its first dot): 0 for a table that
// references no other or that the schema does not know.
s32 db_table_key_depth(std::string_view table);

// The positions of `writes` in the order they go again. A group's writes (a batch of their own) stay
// together, in the place of its first one.
std::vector<std::size_t> db_resend_order(const PostgresBackend& backend, const std::vector<DbHeldWrite>& writes);
