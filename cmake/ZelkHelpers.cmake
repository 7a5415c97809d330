include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZELK_EXPORT_SET zelk_memoryTargets)
set(ZELK_CONFIG_INSTALL_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/zelk_memory")
set(ZELK_GENERATED_INCLUDE_DIR "${PROJECT_BINARY_DIR}/generated/include")

# zelk_find_dependency(<package> [<find_package arguments>...] [PKG_CONFIG <modules>...]
#                      [PC_LIBS <flags>...])
# find_package(<package> ... REQUIRED), recorded so that the installed package finds the same
# dependency for its consumers (find_dependency in zelk_memoryConfig.cmake; the pkg-config
# modules or plain linker flags in zelk_memory.pc).
macro(zelk_find_dependency package)
  cmake_parse_arguments(_zelk_dep "" "" "PKG_CONFIG;PC_LIBS" ${ARGN})
  find_package(${package} ${_zelk_dep_UNPARSED_ARGUMENTS} REQUIRED)
  list(JOIN _zelk_dep_UNPARSED_ARGUMENTS " " _zelk_dep_args)
  string(STRIP "${package} ${_zelk_dep_args}" _zelk_dep_args)
  set_property(GLOBAL APPEND_STRING PROPERTY ZELK_CONFIG_DEPENDENCIES
    "find_dependency(${_zelk_dep_args})\n")
  set_property(GLOBAL APPEND PROPERTY ZELK_PC_REQUIRES ${_zelk_dep_PKG_CONFIG})
  set_property(GLOBAL APPEND PROPERTY ZELK_PC_LIBS ${_zelk_dep_PC_LIBS})
endmacro()

# zelk_install_library(<target> [HEADERS <include directory>...] [INTERNAL <include directory>...])
# Makes <target> part of the installed package: C++20 as a usage requirement, position-independent
# code (so that it links into shared objects), exported as zelk::<name> (<target> without its
# zelk_ prefix; the same alias exists in the build tree for add_subdirectory users) and listed in
# zelk_memory.pc. Each HEADERS directory becomes a public include directory and is installed as
# it is. INTERNAL directories are include directories of the build tree only (the library's own
# layers and the tests reach the internal headers there); nothing of them is installed.
function(zelk_install_library target)
  cmake_parse_arguments(ARG "" "" "HEADERS;INTERNAL" ${ARGN})
  string(REGEX REPLACE "^zelk_" "" export_name "${target}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    set_property(GLOBAL APPEND PROPERTY ZELK_INSTALLED_LIBRARIES ${target})
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  target_compile_features(${target} ${scope} cxx_std_20)
  get_property(installed_dirs GLOBAL PROPERTY ZELK_INSTALLED_HEADER_DIRS)
  foreach(dir ${ARG_HEADERS})
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${dir}>)
    # Several targets may share one header tree (the library's layers share include/).
    if(NOT dir IN_LIST installed_dirs)
      install(DIRECTORY "${dir}/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
      set_property(GLOBAL APPEND PROPERTY ZELK_INSTALLED_HEADER_DIRS "${dir}")
    endif()
  endforeach()
  foreach(dir ${ARG_INTERNAL})
    target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${dir}>)
  endforeach()
  target_include_directories(${target} ${scope} $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  add_library(zelk::${export_name} ALIAS ${target})
  install(TARGETS ${target} EXPORT ${ZELK_EXPORT_SET}
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endfunction()

# zelk_support_library(<layer> [DEPS <targets>...])
# Declares the library zelk_<layer> (or <layer> when it already starts with zelk_) from
# support/<layer>/src/*.cpp with support/<layer>/include as its installed include directory (the
# headers a public header of the library needs; a layer may have none) and support/<layer>/internal
# as its build-tree one, installs it, and records it in ZELK_SUPPORT_LIBRARIES for the library to
# link.
function(zelk_support_library layer)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(layer MATCHES "^zelk_")
    set(target ${layer})
  else()
    set(target zelk_${layer})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${target} ${sources})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  set(headers "")
  if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/include")
    set(headers HEADERS "${CMAKE_CURRENT_SOURCE_DIR}/include")
  endif()
  zelk_install_library(${target} ${headers} INTERNAL "${CMAKE_CURRENT_SOURCE_DIR}/internal")
  zelk_precompile_headers(${target} SHARE support)
  zelk_unity_library(${target})
  set(ZELK_SUPPORT_LIBRARIES ${ZELK_SUPPORT_LIBRARIES} ${target} CACHE INTERNAL "")
endfunction()

# zelk_install_package(): the package files for everything zelk_install_library() declared.
# Call once, after the last library.
function(zelk_install_package)
  get_property(ZELK_CONFIG_DEPENDENCIES GLOBAL PROPERTY ZELK_CONFIG_DEPENDENCIES)
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/zelk_memoryConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/zelk_memoryConfig.cmake"
    INSTALL_DESTINATION "${ZELK_CONFIG_INSTALL_DIR}")
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/zelk_memoryConfigVersion.cmake"
    COMPATIBILITY SameMinorVersion)
  install(EXPORT ${ZELK_EXPORT_SET} NAMESPACE zelk:: DESTINATION "${ZELK_CONFIG_INSTALL_DIR}")
  install(FILES "${PROJECT_BINARY_DIR}/zelk_memoryConfig.cmake"
                "${PROJECT_BINARY_DIR}/zelk_memoryConfigVersion.cmake"
                "${PROJECT_SOURCE_DIR}/cmake/zelk_memoryCompiler.cmake"
          DESTINATION "${ZELK_CONFIG_INSTALL_DIR}")

  # Static archives need the dependants first on the link line: declaration order reversed.
  get_property(libraries GLOBAL PROPERTY ZELK_INSTALLED_LIBRARIES)
  list(REVERSE libraries)
  set(ZELK_PC_LIBS "")
  foreach(library ${libraries})
    string(APPEND ZELK_PC_LIBS " -l$<TARGET_FILE_BASE_NAME:${library}>")
  endforeach()
  get_property(extra_libs GLOBAL PROPERTY ZELK_PC_LIBS)
  list(REMOVE_DUPLICATES extra_libs)
  list(JOIN extra_libs " " extra_libs)
  string(APPEND ZELK_PC_LIBS " ${extra_libs}")
  get_property(ZELK_PC_REQUIRES GLOBAL PROPERTY ZELK_PC_REQUIRES)
  list(REMOVE_DUPLICATES ZELK_PC_REQUIRES)
  list(JOIN ZELK_PC_REQUIRES " " ZELK_PC_REQUIRES)
  get_target_property(definitions zelk_asio_settings INTERFACE_COMPILE_DEFINITIONS)
  list(TRANSFORM definitions PREPEND "-D")
  list(JOIN definitions " " ZELK_PC_CFLAGS)
  # Relative to the .pc file, so that the installed tree can move (cmake --install --prefix).
  file(RELATIVE_PATH ZELK_PC_PREFIX_FROM_PCDIR "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" ZELK_PC_PREFIX_FROM_PCDIR "${ZELK_PC_PREFIX_FROM_PCDIR}")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/zelk_memory.pc.in"
                 "${PROJECT_BINARY_DIR}/zelk_memory.pc.in" @ONLY)
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/zelk_memory.pc"
                INPUT "${PROJECT_BINARY_DIR}/zelk_memory.pc.in")
  install(FILES "${PROJECT_BINARY_DIR}/zelk_memory.pc"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endfunction()

# zelk_test_area(<area>): one GoogleTest executable test_<area> from tests/<area>/*.cpp.
function(zelk_test_area area)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/${area}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${area} ${sources})
  target_link_libraries(test_${area} PRIVATE zelk_memory zelk_testing GTest::gmock GTest::gtest_main)
  if(NOT ZELK_OPTIMISE_TESTS)
    # Before the precompiled header is shared: it is built with the first program's options.
    target_compile_options(test_${area} PRIVATE -O0)
  endif()
  zelk_precompile_headers(test_${area} TESTS SHARE tests)
  zelk_unity_build(test_${area})
  zelk_sanitizer_settings(test_${area})
  # NO_PRETTY_VALUES: test names are GoogleTest's own (a parameterised suite names its cases
  # with a name generator), never the printed parameter, which can be raw bytes of the heap.
  gtest_discover_tests(test_${area} TEST_PREFIX "${area}." NO_PRETTY_VALUES
                       DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# zelk_sanitizer_settings(<executable>): under ThreadSanitizer, the program carries the project's
# suppressions (testing/sanitizer/tsan_suppressions.cpp). Nothing in other builds.
function(zelk_sanitizer_settings target)
  if(NOT ZELK_SANITIZER STREQUAL "thread")
    return()
  endif()
  if(NOT TARGET zelk_tsan_suppressions)
    add_library(zelk_tsan_suppressions OBJECT "${PROJECT_SOURCE_DIR}/testing/sanitizer/tsan_suppressions.cpp")
  endif()
  target_link_libraries(${target} PRIVATE zelk_tsan_suppressions)
endfunction()
