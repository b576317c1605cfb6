#include "game/simulation/authoritative_host.h"

#include "game/chunk/tilemap.h"

AuthoritativeHost authoritative_host;

Committed_World_Change_Consumer committed_world_change_consumer = nullptr;

s64 commit_authoritative_world_changes() {
    CommittedChangeJournal* host = &authoritative_host.committed_changes;
    for (ChunkGroup& group : world_tilemap.chunk_groups) {
        merge_committed_change_journal(host, &group.committed_changes);
        reset_committed_change_journal(&group.committed_changes);
    }
    s64 handed = 0;
    if (!host->changes.empty() && committed_world_change_consumer) {
        handed = static_cast<s64>(host->changes.size());
        committed_world_change_consumer(*host);
    }
    reset_committed_change_journal(host);
    return handed;
}

void reset_authoritative_host() {
    reset_committed_change_journal(&authoritative_host.committed_changes);
    for (ChunkGroup& group : world_tilemap.chunk_groups) reset_committed_change_journal(&group.committed_changes);
}
