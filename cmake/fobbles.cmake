function(fobbles_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 at -O3 reports overlapping copies inside its own std::string concatenation ("a" + string) and
  # uninitialised members of strings built in place, neither of which can happen; those two checks stay
  # warnings there so that an optimised build still builds. In Release and MinSizeRel it also inlines
  # "$" + std::to_string(n) far enough to report a bound beyond any object's size, which cannot happen
  # either; that check stays a warning in those two build types, so that every build type builds and every
  # other warning still fails the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=maybe-uninitialized
                           $<$<CONFIG:Release,MinSizeRel>:-Wno-error=stringop-overflow>)
  endif()
endfunction()

# One static library per area folder. Sources are found by glob so that a new file in an area needs no
# CMake edit; main.cpp of the server target is the executable's own and is left out.
function(fobbles_area_library name folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
  if(name STREQUAL "server_runtime")
    list(FILTER sources EXCLUDE REGEX "/targets/server/(adapters|database)/")
    list(FILTER sources EXCLUDE REGEX "/targets/server/main\\.cpp$")
    list(FILTER sources EXCLUDE REGEX "/targets/server/(runtime_state|chunk_subscription_list)\\.cpp$")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARGN})
    fobbles_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# One test binary per folder under tests/ and label, its subfolders included (tests/server/<room>/ go into
# the server's binaries). Files named *_db_test.cpp need the database, *_e2e_test.cpp run the built server;
# every other *_test.cpp is a unit test.
function(fobbles_test_binaries folder libs)
  foreach(label unit db e2e)
    if(label STREQUAL "unit")
      file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cpp)
      list(FILTER all EXCLUDE REGEX "_(db|e2e)_test\\.cpp$")
    else()
      file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_${label}_test.cpp)
    endif()
    if(all)
      fobbles_alone_when_enumerators_are_file_wide(${all})
      set(bin ${folder}_${label}_tests)
      # Every test binary puts the game's state back before each test (tests/support/fresh_game_state.cpp),
      # but the fuzz entries' tests: an entry keeps its own world (runtime, players, chunks) for the whole
      # process, as a fuzzing session does, and forgets it itself between modes.
      set(fresh)
      if(NOT folder STREQUAL "fuzz")
        set(fresh ${PROJECT_SOURCE_DIR}/tests/support/fresh_game_state.cpp)
        set_source_files_properties(${fresh} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
      add_executable(${bin} ${all} ${fresh})
      target_link_libraries(${bin} PRIVATE ${libs} test_support GTest::gtest GTest::gtest_main GTest::gmock)
      target_compile_definitions(${bin} PRIVATE FOBBLES_SERVER_BINARY="$<TARGET_FILE:server>")
      fobbles_warnings(${bin})
      # The end-to-end files each speak the wire on their own, with helpers and message codes of the same
      # names in most files; they are compiled one by one.
      if(NOT label STREQUAL "e2e")
        fobbles_batched(${bin})
      endif()
      target_precompile_headers(${bin} REUSE_FROM test_pch)
      if(NOT label STREQUAL "unit")
        add_dependencies(${bin} server)
      endif()
      gtest_discover_tests(${bin} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()

# Test files are compiled in batches of consecutive files (CMake's unity build): one compile then parses the
# shared headers and emits the shared inline code once for the whole batch instead of once per file. The
# files of a batch share one translation unit, so a file-local name (in an anonymous namespace, a `static`
# function, a fixture class, a macro, a `using`) must not be defined twice in one batch; the batches are
# small so that a new file rarely meets a clash: rename the helper of one file. A fixture in an anonymous
# namespace needs its TEST_Fs inside that namespace too (GCC takes a batched file for a header and warns of
# the test class whose base is local to the file). A file that cannot share its translation unit is named
# in fobbles_own_translation_unit() (tests/CMakeLists.txt). -DFOBBLES_BATCHED_TESTS=OFF compiles every
# file on its own, e.g. to find which file of a batch a message comes from.
option(FOBBLES_BATCHED_TESTS "Compile test files in batches" ON)
set(FOBBLES_TEST_BATCH_SIZE 8 CACHE STRING "Test files compiled together in one batch")
function(fobbles_batched target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${FOBBLES_BATCHED_TESTS}
                                             UNITY_BUILD_BATCH_SIZE ${FOBBLES_TEST_BATCH_SIZE})
endfunction()

# A file that brings an enumeration's names into its own scope (`using enum` outside any function or class)
# is compiled alone: many enumerations share names such as NONE, and two such files in one batch would make
# every use of the name ambiguous.
function(fobbles_alone_when_enumerators_are_file_wide)
  foreach(file ${ARGN})
    file(STRINGS ${file} file_wide REGEX "^using enum ")
    if(file_wide)
      set_source_files_properties(${file} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Files that are compiled alone even in a batched test binary (see FOBBLES_BATCHED_TESTS), given relative
# to the calling folder; the caller's comment says why each one cannot share.
function(fobbles_own_translation_unit)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Precompiled headers. Most of a compile of this code is spent before its own first line: the reflection of
# the records (engine/reflect/, game/object/) instantiates its member tables at namespace scope in every file
# that sees a record, and the chunk group and the task manager see nearly all of them. Those headers, and
# the standard ones nearly every file uses, are compiled once per build and shared:
#   - the libraries' list, precompiled by `game` and reused by every library above it;
#   - the tests' list (the libraries' and the test frameworks'), precompiled by `test_pch` (tests/) and reused by
#     every test binary, benchmark and the load harness.
# A header belongs here only when most of the files that would see it include it anyway; a file that must
# not see them is marked with SKIP_PRECOMPILE_HEADERS.
set(FOBBLES_LIBRARY_PCH
    <algorithm> <array> <atomic> <chrono> <cstdint> <deque> <functional> <map> <memory> <mutex> <optional>
    <ranges> <span> <string> <string_view> <thread> <unordered_map> <unordered_set> <vector>
    <nlohmann/json.hpp>
    "${PROJECT_SOURCE_DIR}/definitions/format.h"
    "${PROJECT_SOURCE_DIR}/definitions/logger.h"
    "${PROJECT_SOURCE_DIR}/engine/reflect/reflect.h"
    "${PROJECT_SOURCE_DIR}/engine/reflect/reflect_enum.h"
    "${PROJECT_SOURCE_DIR}/game/object/type_info.h"
    "${PROJECT_SOURCE_DIR}/game/object/kinds.h"
    "${PROJECT_SOURCE_DIR}/game/object/json_rule.h"
    "${PROJECT_SOURCE_DIR}/game/object/entity_storage.h"
    "${PROJECT_SOURCE_DIR}/game/chunk/chunk_group.h")
set(FOBBLES_TEST_PCH
    ${FOBBLES_LIBRARY_PCH}
    <filesystem> <set> <sstream> <variant>
    <gtest/gtest.h> <gmock/gmock.h>
    "${PROJECT_SOURCE_DIR}/game/task/task_manager.h"
    "${PROJECT_SOURCE_DIR}/game/item/item_store.h"
    "${PROJECT_SOURCE_DIR}/game/entity/entity_lookups.h"
    "${PROJECT_SOURCE_DIR}/game/simulation/authoritative_host.h"
    "${PROJECT_SOURCE_DIR}/targets/server/runtime_state.h"
    "${PROJECT_SOURCE_DIR}/tests/support/log_capture.h")
