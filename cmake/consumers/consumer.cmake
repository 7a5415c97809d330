# The consumer's targets, shared by both consumer projects: an executable and a shared object
# that link zelk::memory, compiled with DEBUG and ERROR defined and with an include/aio/ of their own.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(consumer_dir "${CMAKE_CURRENT_LIST_DIR}")

add_library(consumer_plugin SHARED "${consumer_dir}/plugin.cpp")
add_executable(consumer_app "${consumer_dir}/app.cpp")
foreach(target consumer_plugin consumer_app)
  # BEFORE: the consumer's own folders come first, as they would in a real project.
  target_include_directories(${target} BEFORE PRIVATE "${consumer_dir}/include")
  target_compile_definitions(${target} PRIVATE DEBUG ERROR)
  target_link_libraries(${target} PRIVATE zelk::memory)
endforeach()
target_link_libraries(consumer_app PRIVATE consumer_plugin)
