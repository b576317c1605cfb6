#pragma once

// Moves creatures and stacks that crossed group borders, at the start of the simulate stage on the main
// thread: for each active group in list order, its creatures, then its stacks.
void migrate_group_crossers();
