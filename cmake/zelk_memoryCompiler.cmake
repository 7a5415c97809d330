# zelk_memory_compiler_problem(<out>): why the project's C++ compiler cannot build code that uses
# zelk_memory, or nothing when it can. The library's own configure step and its installed
# package configuration both ask it, so a consumer meets the same message as the library's
# developers. The public headers hold the same limits as an #error (zelk/aio/event_loop.hpp).
function(zelk_memory_compiler_problem out)
  set(problem "")
  set(advice "Build with clang++ 14 or newer (-DCMAKE_CXX_COMPILER=clang++-14) or with GCC 13 or newer.")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    set(problem "GCC ${CMAKE_CXX_COMPILER_VERSION} miscompiles coroutines (temporaries inside "
                "co_await expressions are destroyed twice). ${advice}")
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
    set(problem "Clang ${CMAKE_CXX_COMPILER_VERSION} is older than the oldest compiler zelk_memory "
                "is built and tested with. ${advice}")
  endif()
  string(CONCAT problem ${problem})
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()
