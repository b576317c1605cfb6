/*
 * Checks the data folder and renames unreadable files out of the way through direct system calls.
 * Each failure becomes text taken from errno right after the failing call, before another call can
 * change it. The last function turns the result of `set_file_aside` into one log line and a bool.
 */
#include "engine/data_files.h"

#include "definitions/logger.h"
#include "engine/paths.h"
#include "engine/platform/local_time.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string data_folder_problem() {
    const std::string folder = game_path("data");
    struct stat status = {};
    if (::stat(folder.c_str(), &status) != 0) return errno == ENOENT ? "it does not exist" : std::strerror(errno);
    if (!S_ISDIR(status.st_mode)) return "it is not a folder";
    // Listed, entered and written: the default files are read from it and written into it.
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return std::strerror(errno);
    ::closedir(listing);
    // Listing proves only read permission; a folder can be listed and still refuse new files.
    if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) return std::strerror(errno);
    return {};
}

File_Set_Aside set_file_aside(const std::string& path) {
    File_Set_Aside result;
    const Local_Time now = local_time_now();
    char day[16];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", now.year, now.month, now.day);
    for (int number = 1; number <= 9999; ++number) {
        std::string suffix = std::string(".bad-") + day + "-" + std::to_string(number);
        const std::string target = path + suffix;
        // The kernel checks the target and renames in one step, so a file that appears between
        // tries is not overwritten. With numbers 1 and 2 taken, the third pass gives a suffix
        // ending in -3.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            result.ok = true;
            result.suffix = std::move(suffix);
            return result;
        }
        // Only a taken name is worth another number; an error such as a missing source would
        // recur.
        if (errno != EEXIST) {
            result.error = std::strerror(errno);
            return result;
        }
    }
    result.error = "every name for it is taken";
    return result;
}

bool set_unreadable_data_file_aside(std::string_view relative) {
    const File_Set_Aside aside = set_file_aside(data_path(relative));
    if (!aside.ok) {
        log(LOG_WARNING, LOG_TOPIC_CONTENT, "Could not move the unreadable % aside (%); it stays as it is and nothing is written over it.",
            relative, aside.error);
        return false;
    }
    log(LOG_WARNING, LOG_TOPIC_CONTENT, "Moved the unreadable % aside to %%; the defaults are written in its place.", relative,
        relative, aside.suffix);
    return true;
}
