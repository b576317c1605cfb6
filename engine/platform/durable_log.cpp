/*
 * Appended records pass from the caller's thread through a mutex-guarded queue to a writer thread,
 * which takes the whole queue at once, frames each record, writes the batch and syncs it. The
 * batch's highest tag is then published through an atomic. Opening and restarting write to the
 * file from the caller's thread instead, either before the writer starts or while it is idle.
 * Reading walks the frames from the start and stops at the first that does not hold.
 */
#include "engine/platform/durable_log.h"

#include "engine/math/fnv1a.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {

// Least significant byte first, whatever the machine's own order: 300 becomes 2C 01 00 00.
void put_u32(std::string& out, u32 value) {
    for (int byte = 0; byte < 4; ++byte) out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
}

void put_u64(std::string& out, u64 value) {
    for (int byte = 0; byte < 8; ++byte) out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
}

// Going through u8 keeps a byte of 0x80 or more from being sign-extended over the higher bytes.
u64 get_le(const char* bytes, int count) {
    u64 value = 0;
    for (int byte = 0; byte < count; ++byte) value |= static_cast<u64>(static_cast<u8>(bytes[byte])) << (8 * byte);
    return value;
}

void append_framed(std::string& out, const std::string& record) {
    put_u32(out, static_cast<u32>(record.size()));
    put_u64(out, durable_log_checksum(record));
    out += record;
}

// A new file's name is durable only once its folder is.
void sync_folder(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty()) folder = ".";
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// FNV-1a, 64 bits wide: each byte is mixed in before the multiplication, so the order of the bytes
// counts. The reader must compute exactly this, or existing files read as torn.
u64 durable_log_checksum(const std::string& bytes) {
    u64 hash = FNV1A64_OFFSET_BASIS;
    for (char byte : bytes) {
        hash ^= static_cast<u8>(byte);
        hash *= FNV1A64_PRIME;
    }
    return hash;
}

Durable_Log::~Durable_Log() { close(); }

// A write may take only part of the bytes or be interrupted by a signal, so the loop continues
// from what was taken. On false, some of the bytes may already be in the file.
bool Durable_Log::write_all(const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t result = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (result < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(result);
    }
    return true;
}

bool Durable_Log::open_empty(const std::string& path, const std::string& first_record, std::string& error) {
    // A log still open is drained and closed first, even if the new file then cannot be opened.
    close();
    std::error_code made;
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, made);
    // O_APPEND: after the file is emptied the next write lands at its start again.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        error = std::strerror(errno);
        return false;
    }
    path_ = path;
    std::string bytes;
    if (!first_record.empty()) append_framed(bytes, first_record);
    if (!write_all(bytes) || ::fdatasync(fd_) != 0) {
        error = std::strerror(errno);
        ::close(fd_);
        // Back to -1, so that `is_open` is false and a later `close` does nothing; the writer
        // thread has not been started yet.
        fd_ = -1;
        return false;
    }
    sync_folder(path);
    size_bytes_ = bytes.size();
    durable_tag_.store(0, std::memory_order_release);
    failed_.store(false, std::memory_order_release);
    stopping_ = false;
    // Started last: the thread uses the descriptor and flags set above.
    thread_ = std::thread([this] { run(); });
    return true;
}

void Durable_Log::append(std::string record, s64 tag) {
    // Counted outside the lock because the writer thread never touches it; it belongs to the
    // appending side.
    size_bytes_ += DURABLE_LOG_FRAME_BYTES + record.size();
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(record), tag});
    wake_.notify_one();
}

void Durable_Log::run() {
    std::vector<Pending> taken;
    std::string bytes;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Stopping alone does not end the loop: a queue that still holds records is written
            // first.
            if (queue_.empty()) return;
            taken.swap(queue_);
            // Set under the same lock as the swap, so `restart` cannot see an empty queue while a
            // batch is still unwritten.
            busy_ = true;
        }
        bytes.clear();
        s64 tag = 0;
        for (const Pending& pending : taken) {
            append_framed(bytes, pending.record);
            tag = std::max(tag, pending.tag);
        }
        taken.clear();
        // Once a write failed, what follows cannot be made durable behind the hole it left.
        if (!failed_.load(std::memory_order_acquire)) {
            if (write_all(bytes) && ::fdatasync(fd_) == 0) durable_tag_.store(tag, std::memory_order_release);
            else failed_.store(true, std::memory_order_release);
        }
        std::lock_guard lock(mutex_);
        busy_ = false;
        idle_.notify_all();
    }
}

bool Durable_Log::restart(const std::string& first_record) {
    if (fd_ < 0) return false;
    // Held to the end of the call, so the writer cannot take a new batch while the file is emptied
    // and rewritten.
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
    std::string bytes;
    if (!first_record.empty()) append_framed(bytes, first_record);
    if (::ftruncate(fd_, 0) != 0) return false;
    if (!write_all(bytes) || ::fdatasync(fd_) != 0) {
        failed_.store(true, std::memory_order_release);
        return false;
    }
    // A file emptied after a failed write is whole again.
    failed_.store(false, std::memory_order_release);
    size_bytes_ = bytes.size();
    return true;
}

void Durable_Log::close() {
    if (fd_ < 0) return;
    {
        std::lock_guard lock(mutex_);
        // Changed under the lock, so the writer cannot miss the wake-up between testing its
        // condition and going to sleep.
        stopping_ = true;
        wake_.notify_one();
    }
    // The thread writes what is queued before it leaves.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    fd_ = -1;
}

Durable_Log_Contents read_durable_log(const std::string& path) {
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) {
        Durable_Log_Contents contents;
        contents.ok = true;
        return contents;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Durable_Log_Contents contents;
        contents.error = std::strerror(errno);
        return contents;
    }
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        Durable_Log_Contents contents;
        contents.error = "read failed";
        return contents;
    }
    return read_durable_log_bytes(bytes);
}

Durable_Log_Contents read_durable_log_bytes(std::string_view bytes) {
    Durable_Log_Contents contents;
    contents.ok = true;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Too short for a frame header. With "abc" as the only whole record (12 + 3 = 15 bytes), a
        // 20-byte file leaves 5 bytes here, reported as `torn_bytes`.
        if (bytes.size() - at < DURABLE_LOG_FRAME_BYTES) break;
        u64 length = get_le(bytes.data() + at, 4);
        u64 checksum = get_le(bytes.data() + at + 4, 8);
        // Compared with what remains after the header, so a damaged, huge length is refused before
        // `substr` or the step forward uses it.
        if (bytes.size() - at - DURABLE_LOG_FRAME_BYTES < length) break;
        std::string record(bytes.substr(at + DURABLE_LOG_FRAME_BYTES, length));
        if (durable_log_checksum(record) != checksum) break;
        contents.records.push_back(std::move(record));
        at += DURABLE_LOG_FRAME_BYTES + length;
    }
    if (at < bytes.size()) {
        contents.torn_tail = true;
        contents.torn_bytes = bytes.size() - at;
    }
    return contents;
}
