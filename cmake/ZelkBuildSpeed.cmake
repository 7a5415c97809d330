# What keeps the build short (README, "Build time").
#
# - lld links: the default linker spends most of a test program's link writing its debug
#   information; lld does the same link several times faster.
# - Precompiled headers (ZELK_PCH): Asio, Beast's neighbours, nlohmann/json and the standard
#   headers, parsed and instantiated once per group of targets instead of once per source file.
#   Targets with the same compile flags share one: every layer of the library shares one, every
#   support library shares one, every test program shares one (a header of its own costs a
#   support library more than its few sources gain). A target opts in with
#   zelk_precompile_headers().
# - Unity builds of the library's layers, the support libraries and the stand-ins
#   (ZELK_UNITY_LIBRARY): their sources compile in groups of six.
# - Unity builds of the test programs (ZELK_UNITY_TESTS): a test program's files are compiled as
#   one source, so the GoogleTest, JSON and coroutine templates they share are instantiated and
#   optimised once per program instead of once per file (about 40% less compile time for the
#   tests). Helpers in a test file's anonymous namespace share one scope with the other files of
#   its program: give them names of their own. Turn it off to compile one test file at a time.
# - Sanitizer and fuzz builds optimise at -O1, as the sanitizers' own guides advise: their
#   reports and checks are the same, the test programs compile about a fifth faster than at -O2
#   and the tests run as fast.
# - The test programs compile without optimisation (ZELK_OPTIMISE_TESTS off): the library they
#   test keeps its own level, and their fixtures and assertions gain nothing from the optimiser,
#   which took about half of their compile time.
# - ccache keeps working with them: clang writes no time stamp into a precompiled header, and
#   ccache is told that the header's defines and time macros may be trusted.

include(CheckLinkerFlag)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  check_linker_flag(CXX -fuse-ld=lld ZELK_HAVE_LLD)
  if(ZELK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if((ZELK_SANITIZER OR ZELK_FUZZ) AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_options(-O1)
endif()

# On for the project's own builds, the fuzz build included (its header is compiled with the same
# instrumentation as every source, and it takes two fifths off that build); off when the library
# is a subdirectory of another project, so that the subdirectory consumer still proves that every
# source file includes what it uses.
if(PROJECT_IS_TOP_LEVEL)
  set(_zelk_pch_default ON)
else()
  set(_zelk_pch_default OFF)
endif()
option(ZELK_PCH "Precompile the heavy third-party headers" ${_zelk_pch_default})

if(CCACHE_PROGRAM AND CMAKE_CXX_COMPILER_LAUNCHER STREQUAL CCACHE_PROGRAM AND ZELK_PCH)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_COMMAND}" -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "${CCACHE_PROGRAM}")
endif()
if(ZELK_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-Xclang -fno-pch-timestamp>")
endif()

# The headers worth precompiling: those that most source files reach, directly or through our
# own headers, and that cost the most to parse.
set(ZELK_PCH_HEADERS
  <algorithm> <chrono> <functional> <map> <memory> <mutex> <optional> <set> <string>
  <string_view> <variant> <vector>
  <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
set(ZELK_PCH_TEST_HEADERS ${ZELK_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# zelk_precompile_headers(<target> [TESTS] [SHARE <name>])
# Precompiles ZELK_PCH_HEADERS (with TESTS: GoogleTest and GoogleMock too) for <target>. With
# SHARE, targets of that name reuse one header, built by zelk_pch_<name> with the compile
# settings of the first of them: every target sharing it must be compiled with the same flags and
# definitions (same position independence, same libraries). Call it after the target's
# target_link_libraries. A target of its own with fewer than three sources gains nothing and is
# left alone.
function(zelk_precompile_headers target)
  if(NOT ZELK_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "TESTS" "SHARE" "" ${ARGN})
  set(headers ${ZELK_PCH_HEADERS})
  if(ARG_TESTS)
    set(headers ${ZELK_PCH_TEST_HEADERS})
  endif()
  if(NOT ARG_SHARE)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    if(count GREATER_EQUAL 3)
      target_precompile_headers(${target} PRIVATE ${headers})
    endif()
    return()
  endif()
  set(owner zelk_pch_${ARG_SHARE})
  if(NOT TARGET ${owner})
    set(source "${PROJECT_BINARY_DIR}/pch/${ARG_SHARE}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "// Builds the precompiled header that its group shares.\n")
    add_library(${owner} OBJECT "${source}")
    foreach(property LINK_LIBRARIES COMPILE_DEFINITIONS COMPILE_OPTIONS POSITION_INDEPENDENT_CODE)
      get_target_property(value ${target} ${property})
      if(value)
        set_property(TARGET ${owner} PROPERTY ${property} "${value}")
      endif()
    endforeach()
    # The Asio headers in it are parsed with the project's Asio settings, whichever target
    # happens to be first.
    target_link_libraries(${owner} PRIVATE zelk_asio_settings)
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

option(ZELK_UNITY_TESTS "Compile each test program's files as one source" ON)
option(ZELK_OPTIMISE_TESTS "Compile the test programs with the build's optimisation (else -O0)" OFF)
option(ZELK_UNITY_LIBRARY "Compile the library's sources in groups" ${_zelk_pch_default})

# zelk_unity_library(<target>): with ZELK_UNITY_LIBRARY, <target>'s sources are compiled in
# groups of six, which takes two fifths off the library's compile time. Off for a subdirectory
# build, which thereby still proves that every source includes what it uses.
function(zelk_unity_library target)
  if(ZELK_UNITY_LIBRARY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      foreach(alone ${ZELK_UNITY_ALONE})
        if(source MATCHES "${alone}$")
          set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
  endif()
endfunction()
# Files compiled on their own: their file-local helpers share a name with a neighbour's.
set(ZELK_UNITY_ALONE mem0_sdk_patches.cpp mem0_response_processor.cpp scheduler.cpp sqlite_history.cpp
    http/src/headers.cpp sqlite_data_store.cpp mem0/src/surface.cpp mem0_self_hosted_client.cpp
    sqlite_history_entry.cpp testing/src/neo4j_server.cpp)

# zelk_unity_build(<target>): with ZELK_UNITY_TESTS, <target>'s sources are compiled as one.
function(zelk_unity_build target)
  if(ZELK_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
endfunction()
