#pragma once

// Helpers shared by every test binary.

#include <filesystem>
#include <string>

namespace brightwren::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The application-data folder the test binary runs with (a temporary folder
// set up by the shared test main).
std::filesystem::path TestDataDir();

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace brightwren::testing
