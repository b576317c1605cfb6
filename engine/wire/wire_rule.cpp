#include "engine/wire/wire_rule.h"

// The string writer and reader are inline in the header, so that a record's serialiser copies its strings
// without a call per member.
