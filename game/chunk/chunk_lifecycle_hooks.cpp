#include "game/chunk/chunk_lifecycle_hooks.h"

namespace {

// Installed on the main thread before any other thread exists; read-only while other threads run.
ChunkLifecycleHooks installed;

}  // namespace

void install_chunk_lifecycle_hooks(const ChunkLifecycleHooks& hooks) { installed = hooks; }

const ChunkLifecycleHooks& chunk_lifecycle_hooks() { return installed; }
