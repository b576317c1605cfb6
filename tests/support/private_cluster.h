#pragma once

// A PostgreSQL cluster of one test's own, made with scripts/pg in a temporary folder: a test may stop and
// start it under a running client without touching the server the other tests share. The folder and the
// cluster go when the object goes.

#include <filesystem>
#include <string>

class Private_Cluster {
public:
    Private_Cluster();
    ~Private_Cluster();
    Private_Cluster(const Private_Cluster&) = delete;
    Private_Cluster& operator=(const Private_Cluster&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    // The libpq URL of its `postgres` database; it stays the same across a stop and a start.
    const std::string& url() const { return url_; }

    // Stops the server (fast: every session is ended) and starts it again; true on success.
    bool stop();
    bool start();
    // Stops the server as a crash would (immediate mode): sessions are cut, nothing is checkpointed.
    bool stop_immediately();
    // The folder that holds the cluster's files: the object's own, or the temporary one scripts/pg made for
    // them when the database's user could not reach the object's.
    std::filesystem::path cluster_place() const;

private:
    std::filesystem::path folder_;
    std::string url_;
    std::string error_;
    bool ok_ = false;
};
