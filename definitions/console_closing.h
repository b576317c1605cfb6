#pragma once

// A console found closed (its reader gone, as when a service manager's pipe closes, or its descriptor
// bad) is one long stall of `log_console_write`: it is offered lines without waiting, its lost lines are
// counted as any stall's, and its closing is noted once here for the log worker to say so.

// Whether the console was found closed since the last call: true once per closing, however many lines
// the closed console refuses afterwards and whichever of its streams refuse them.
bool log_console_take_closing();
