#pragma once
// A fresh private directory under the system's temporary directory, removed with everything in
// it when the guard goes.
//
//   zelk::testing::TempDir dir;
//   auto db = dir.path() / "chat.db";
#include <filesystem>

namespace zelk::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace zelk::testing
