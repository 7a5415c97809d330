# zelk_support_library(<layer> [DEPS <targets>...])
# Declares the static library zelk_<layer> (or <layer> when it already starts with zelk_)
# from support/<layer>/src/*.cpp with support/<layer>/include as its public include directory,
# and records it in ZELK_SUPPORT_LIBRARIES for the library to link.
function(zelk_support_library layer)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(layer MATCHES "^zelk_")
    set(target ${layer})
  else()
    set(target zelk_${layer})
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:include>)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  set(ZELK_SUPPORT_LIBRARIES ${ZELK_SUPPORT_LIBRARIES} ${target} CACHE INTERNAL "")
endfunction()

# zelk_test_area(<area>): one GoogleTest executable test_<area> from tests/<area>/*.cpp.
function(zelk_test_area area)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/${area}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(test_${area} ${sources})
  target_link_libraries(test_${area} PRIVATE zelk_memory zelk_testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${area} TEST_PREFIX "${area}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
