/*
 * Resolves a user's home directory and expands a leading "~" or "~name" in a path. expanduser
 * splits off the first path component and asks home_directory for that user; an empty name means
 * the current user. home_directory tries the HOME variable first, then the password database.
 */
#include <zelk/py/path.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <zelk/env.hpp>
#include <zelk/errors.hpp>

namespace zelk::py {

std::optional<std::string> home_directory(std::string_view user) {
  if (user.empty()) {
    // Only the current user may come from HOME; a named user always goes through the password
    // database.
    if (auto home = zelk::getenv("HOME")) return home;
  }
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The reentrant lookups write into the 16 KiB buffer, which must outlive every use of found.
  const int rc = user.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                              : ::getpwnam_r(std::string(user).c_str(), &entry, buffer.data(),
                                             buffer.size(), &found);
  // Any nonzero return, a missing entry or a null directory gives nullopt, which expanduser turns
  // into an error.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

std::string expanduser(std::string_view path) {
  // Paths not starting with "~" come back unchanged, including the empty path.
  if (path.empty() || path.front() != '~') return std::string(path);
  const std::size_t slash = path.find('/');
  const std::string_view first = path.substr(0, slash);
  // "~" or "~bob" with no slash leaves rest empty; otherwise rest keeps its leading slash.
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  std::optional<std::string> home = home_directory(first.substr(1));
  if (!home) throw RuntimeError("Could not determine home directory.");
  while (!home->empty() && home->back() == '/') home->pop_back();
  std::string expanded = *home + std::string(rest);
  // A home of "/" with an empty rest strips to "", which is returned as "/".
  return expanded.empty() ? "/" : expanded;
}

}  // namespace zelk::py
