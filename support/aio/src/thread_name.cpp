/*
 * Sets and reads thread names. The OS name holds only 15 bytes, so the full name is also kept in a
 * process-wide map keyed by thread id and guarded by its own mutex. A thread-local entry erases
 * the thread's record when the thread ends. Reading falls back to the OS name for threads never
 * named here.
 */
#include <zelk/aio/thread_name.hpp>

#include <pthread.h>

#include <map>
#include <mutex>

namespace zelk::aio {

namespace {

constexpr std::size_t kOsNameBytes = 15;

// Never destroyed: daemon threads may still end (and leave the registry) while the process exits.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::map<std::thread::id, std::string>& registry() {
  static auto* names = new std::map<std::thread::id, std::string>;
  return *names;
}

// Removes the calling thread's entry when the thread ends.
struct RegistryEntry {
  bool registered = false;
  ~RegistryEntry() {
    if (!registered) return;
    std::lock_guard lock(registry_mutex());
    registry().erase(std::this_thread::get_id());
  }
};
thread_local RegistryEntry t_entry;

}  // namespace

std::string os_thread_name(const std::string& name) {
  if (name.size() <= kOsNameBytes) return name;
  std::size_t cut = kOsNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

void set_current_thread_name(std::string full_name) {
  pthread_setname_np(pthread_self(), os_thread_name(full_name).c_str());
  std::lock_guard lock(registry_mutex());
  registry()[std::this_thread::get_id()] = std::move(full_name);
  t_entry.registered = true;
}

std::string current_thread_name() {
  if (auto name = thread_name(std::this_thread::get_id())) return *name;
  // The buffer holds 15 bytes plus the terminator; a failed read gives an empty name.
  char buffer[kOsNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

std::optional<std::string> thread_name(std::thread::id id) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(id);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

}  // namespace zelk::aio
