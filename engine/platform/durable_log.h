#pragma once

// An append-only file of records that a thread of its own writes and makes durable (fdatasync), so that the
// thread that appends never waits for the disk. Each record is framed by its length and a checksum of its
// bytes: a crash in the middle of an append leaves a last record that the reader recognises as torn and
// drops. Appends queued together are written with one write and one fdatasync.
//
// Every append carries a tag (a number that never decreases from one append to the next); once a record is
// durable its tag is published, and the appending thread reads it without a lock.

#include "definitions/types.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Bytes of a record's frame: its length (4 bytes) and checksum (8 bytes), both little-endian.
inline constexpr std::size_t DURABLE_LOG_FRAME_BYTES = 12;

// The checksum of a record's bytes.
u64 durable_log_checksum(const std::string& bytes);

class Durable_Log {
public:
    Durable_Log() = default;
    ~Durable_Log();
    Durable_Log(const Durable_Log&) = delete;
    Durable_Log& operator=(const Durable_Log&) = delete;

    // Opens `path` (created when missing, its folder too) and empties it, then makes `first_record` durable as
    // its first record (none when empty) before it returns. False with `error` when the file cannot be used.
    bool open_empty(const std::string& path, const std::string& first_record, std::string& error);
    // Queues one record; its tag is published once it is durable. Never waits for the disk.
    void append(std::string record, s64 tag);
    // Waits until every record queued before is written, then empties the file and makes `first_record` its
    // only record, durably. False when the file could not be emptied (its records stay).
    bool restart(const std::string& first_record);
    // Waits until everything queued is durable, then stops the thread and closes the file.
    void close();

    bool is_open() const { return fd_ >= 0; }
    // The tag of the last durable record, 0 before the first.
    s64 durable_tag() const { return durable_tag_.load(std::memory_order_acquire); }
    // A write or an fdatasync failed: nothing appended since is durable, and nothing more will be.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // The file's size once everything queued is written, frames included.
    u64 size_bytes() const { return size_bytes_; }
    const std::string& path() const { return path_; }

private:
    struct Pending {
        std::string record;
        s64 tag = 0;
    };

    void run();
    bool write_all(const std::string& bytes);

    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<Pending> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::atomic<s64> durable_tag_{0};
    std::atomic<bool> failed_{false};
    u64 size_bytes_ = 0;
};

// What a durable log's file holds: its whole records in order, and whether a torn or damaged tail (a record
// whose frame or checksum does not hold, and everything after it) was left out.
struct Durable_Log_Contents {
    bool ok = false;  // the file could be read (a missing file reads as empty)
    std::string error;
    std::vector<std::string> records;
    bool torn_tail = false;
    u64 torn_bytes = 0;
};

Durable_Log_Contents read_durable_log(const std::string& path);
// The same reading of a file's bytes already in memory.
Durable_Log_Contents read_durable_log_bytes(std::string_view bytes);
