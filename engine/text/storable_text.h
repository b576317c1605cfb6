#pragma once

// Whether a text can be kept in a text column of the UTF-8 database as given: valid UTF-8 and no NUL (a
// text parameter ends at its first NUL, and the database refuses anything else, failing the statement).

#include "definitions/types.h"

#include <string_view>

// The number of characters (code points) of the text, or -1 when it holds a NUL, a byte that is not UTF-8,
// a cut-off sequence, an overlong form, a UTF-16 surrogate or a code point past U+10FFFF.
s64 storable_text_characters(std::string_view text);
