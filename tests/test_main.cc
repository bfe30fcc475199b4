// The main of every test binary: runs the tests with the application-data
// folder in a temporary folder of their own, so no test touches the user's
// real crawls, logs or settings.

#include <cstdlib>

#include <gtest/gtest.h>

#include "backend/platform/app_dir.h"
#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  brightwren::testing::TempDir dataDir;
  setenv(brightwren::platform::kDataDirEnv, (dataDir.path() / "Brightwren").c_str(), 1);
  return RUN_ALL_TESTS();
}
