function(fobbles_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 at -O3 reports overlapping copies inside its own std::string concatenation ("a" + string) and
  # uninitialised members of strings built in place, neither of which can happen; those two checks stay
  # warnings there so that an optimised build still builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict -Wno-error=maybe-uninitialized)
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
      set(bin ${folder}_${label}_tests)
      add_executable(${bin} ${all})
      target_link_libraries(${bin} PRIVATE ${libs} test_support GTest::gtest GTest::gtest_main GTest::gmock)
      target_compile_definitions(${bin} PRIVATE FOBBLES_SERVER_BINARY="$<TARGET_FILE:server>")
      fobbles_warnings(${bin})
      if(NOT label STREQUAL "unit")
        add_dependencies(${bin} server)
      endif()
      gtest_discover_tests(${bin} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
endfunction()
