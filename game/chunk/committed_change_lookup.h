#pragma once

// Looking an object up in a journal of committed changes, for the few callers that must know whether an
// object's change has been handed on yet. Apart from the journal's own header, which nearly every file
// includes, since hardly any of them asks this.

#include "game/chunk/committed_change_journal.h"

// Whether the journal holds an entry of the identity (what other groups recorded included): the object
// changed since the journal was last emptied. False for null. Main thread, while the groups are parked.
bool committed_change_journal_holds(CommittedChangeJournal* journal, const CommittedChangeKey& key);
