#pragma once
// Logical thread names. The OS keeps at most 15 bytes of a thread's name, so the full name lives
// in a process-wide registry (what logs and lookups show) and the OS gets the cut form.
#include <optional>
#include <string>
#include <thread>

namespace zelk::aio {

// Names the calling thread; the entry leaves the registry when the thread ends.
void set_current_thread_name(std::string full_name);
// The calling thread's logical name; its OS name when it was never named here.
std::string current_thread_name();
// The logical name of a thread named through set_current_thread_name, if it is still running.
std::optional<std::string> thread_name(std::thread::id id);
// `name` cut to at most 15 bytes without splitting a UTF-8 sequence.
std::string os_thread_name(const std::string& name);

}  // namespace zelk::aio
