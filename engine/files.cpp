/*
 * Reads and writes whole files in binary mode, so bytes pass unchanged. The readers assign
 * `contents` only on success, so a failed read leaves the caller's string as it was. Failures come
 * back as false, and only the write logs them.
 */
#include "engine/files.h"

#include "definitions/logger.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

bool file_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

bool read_entire_file(const std::string& path, std::string& contents) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream buffer;
    buffer << file.rdbuf();
    if (file.bad()) return false;
    contents = std::move(buffer).str();
    return true;
}

bool read_entire_file_at_most(const std::string& path, std::size_t limit, std::string& contents) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // Asking for one byte past the limit exposes a larger file without reading it whole: with
    // limit 100, a count of 101 is refused and 100 passes.
    std::string text(limit + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) return false;
    std::size_t count = static_cast<std::size_t>(file.gcount());
    if (count > limit) return false;
    text.resize(count);
    contents = std::move(text);
    return true;
}

bool write_entire_file(const std::string& path, std::string_view contents) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        log(LOG_ERROR, "file.write failed path=% error=%", path, std::strerror(errno));
        return false;
    }
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Closing flushes buffered bytes, so a full disk may show only now.
    file.close();
    if (!file) {
        log(LOG_ERROR, "file.write failed path=% error=%", path, "write error");
        return false;
    }
    return true;
}

bool make_directory(const std::string& path) {
    std::error_code error;
    // Creates one level only; a folder already there counts as success.
    std::filesystem::create_directory(path, error);
    return std::filesystem::is_directory(path, error);
}
