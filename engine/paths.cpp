#include "engine/paths.h"

#include "definitions/logger.h"
#include "engine/platform/process_paths.h"

#include <filesystem>

std::string game_root;
bool game_root_located = false;

std::string_view path_folder(std::string_view path) {
    std::size_t last = path.rfind('/');
    if (last == std::string_view::npos) return {};
    return path.substr(0, last + 1);
}

std::string path_join(std::string_view first, std::string_view second) {
    if (!first.empty() && first.back() == '/') first.remove_suffix(1);
    std::string joined(first);
    joined += '/';
    joined += second;
    return joined;
}

std::string locate_game_root(std::string_view executable_path, const std::optional<std::string>& working_directory) {
    std::string folder(path_folder(executable_path));
    if (folder.empty()) {
        if (working_directory) {
            folder = *working_directory;
        } else {
            log(LOG_ERROR, "Unable to get the current directory.");
        }
    }

    // Every trailing separator goes, doubled ones included, so that the parent is a real parent.
    std::string_view trimmed = folder;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);

    std::string root(path_folder(trimmed));
    // A folder directly under the file system root has no parent of its own to name.
    if (root.empty()) root = path_join(folder, "..");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

std::string executable_path_as_started(std::string_view running_executable, std::string_view started_as,
                                      const std::optional<std::string>& working_directory) {
    if (!running_executable.empty()) return std::string(running_executable);
    // A bare name was found on the search path or in the working directory: nothing in it says which, so
    // the working-directory rule of `locate_game_root` decides.
    if (path_folder(started_as).empty()) return std::string(started_as);
    std::string path(started_as);
    if (path.front() != '/') {
        if (!working_directory) return path;
        path = path_join(*working_directory, path);
    }
    // "./server" or "bin/../bin/server": the root is the parent of the folder the name leads to, not of
    // its last component, so the steps "." and ".." are taken out first.
    return std::filesystem::path(path).lexically_normal().string();
}

void init_game_filesystem(std::string_view started_as) {
    if (game_root_located) return;
    std::string running = platform_executable_path();
    std::optional<std::string> working_directory;
    if (running.empty() || path_folder(running).empty()) working_directory = platform_working_directory();
    std::string executable = executable_path_as_started(running, started_as, working_directory);
    game_root = locate_game_root(executable, working_directory);
    game_root_located = true;
}

std::string game_path(std::string_view relative) {
    init_game_filesystem();
    if (!relative.empty() && relative.front() == '/') return std::string(relative);
    return path_join(game_root, relative);
}

std::string data_path(std::string_view relative) { return game_path(relative); }
