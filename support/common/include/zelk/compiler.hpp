#pragma once
// The compilers this library works with, checked by the headers an application starts from
// (zelk_memory/zelk_memory.hpp, memory_manager.hpp, chat_history_manager.hpp,
// zelk_datastore/sql_data_store.hpp): GCC before 13 miscompiles coroutines (temporaries inside
// co_await expressions are destroyed twice), so code built with it crashes at run time or does
// not compile. The build and the installed CMake package refuse them with the same words
// (cmake/zelk_memoryCompiler.cmake).
#if defined(__clang__)
#if __clang_major__ < 14 && !defined(__apple_build_version__)
#error "zelk_memory needs clang++ 14 or newer, or GCC 13 or newer"
#endif
#elif defined(__GNUC__)
#if __GNUC__ < 13
#error "zelk_memory needs GCC 13 or newer, or clang++ 14 or newer: GCC before 13 miscompiles coroutines (temporaries inside co_await expressions are destroyed twice)"
#endif
#endif
