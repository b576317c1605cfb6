#pragma once

// The game root: the one folder under which the server reads and writes every file (data files in
// "data/", log files in "logs/"). It is the parent of the folder that holds the executable, so the
// server finds its files whatever the working directory is; the working directory stands in for the
// executable's folder only when the executable's path has no folder in it. The running executable's
// path comes from the system; where the system cannot give it (no /proc in a container or a chroot),
// the path the process was started by stands in.
//
// Paths use '/' as their only separator; a path is absolute when it begins with '/'.
//
// Tests may point the game root at a folder of their own by assigning `game_root` and setting
// `game_root_located` to true before the first `game_path` call; `init_game_filesystem` then leaves
// them alone. Set them back afterwards if other tests in the same process rely on the real root.

#include <optional>
#include <string>
#include <string_view>

// The root folder, without a trailing '/' unless it is the single character "/".
extern std::string game_root;
// False until the root has been located (or set by a test); never reset by the server.
extern bool game_root_located;

// Locates the root from the running executable's path, once; later calls do nothing. `started_as` is
// the path the process was started by (`argv[0]`), used only when the system cannot give the running
// executable's path.
void init_game_filesystem(std::string_view started_as = {});

// The full path of a path relative to the game root; an absolute path is returned unchanged. Locates
// the root first when that has not happened yet, whatever the path.
std::string game_path(std::string_view relative);

// The same as `game_path`; it adds no folder, callers pass paths that begin with "data/".
std::string data_path(std::string_view relative);

// The steps of locating the root, exposed for tests.

// Everything up to and including the last '/'; empty when there is none.
std::string_view path_folder(std::string_view path);

// Joins parts with one '/' between neighbours; a part that ends in '/' loses that one character first.
std::string path_join(std::string_view first, std::string_view second);

// The game root for an executable at `executable_path`. `working_directory` is used only when that
// path has no folder; when it is needed and missing, "Unable to get the current directory." is
// logged as an error and the empty folder is used.
std::string locate_game_root(std::string_view executable_path, const std::optional<std::string>& working_directory);

// The executable's path to locate the root from: `running_executable` when the system gave it, else
// `started_as` made absolute against `working_directory` (when it is relative and has a folder) with
// its "." and ".." steps taken out. A bare name, or the empty text, comes back as it is, for the
// working-directory rule of `locate_game_root`.
std::string executable_path_as_started(std::string_view running_executable, std::string_view started_as,
                                      const std::optional<std::string>& working_directory);
