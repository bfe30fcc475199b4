/*
 * Makes and removes temporary folders and reads whole files for the tests.
 */
#include "tests/support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "backend/platform/app_dir.h"

namespace brightwren::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brightwren-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TestDataDir() { return platform::AppDataDir(); }

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace brightwren::testing
