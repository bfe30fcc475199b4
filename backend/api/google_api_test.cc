#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/api/google_accounts.h"
#include "backend/api/results_api.h"
#include "backend/json.h"
#include "backend/platform/app_dir.h"
#include "tests/support/test_support.h"

namespace brightwren::api {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Each test gets an application-data folder of its own and a store read
// from it; no session bus, so tokens stay in the file.
class GoogleAccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    oldDataDir_ = std::getenv(platform::kDataDirEnv);
    ::setenv(platform::kDataDirEnv, (dir_ / "Brightwren").c_str(), 1);
    ResetAuthStoreForTesting();
  }
  void TearDown() override {
    ResetAuthStoreForTesting();
    ::setenv(platform::kDataDirEnv, oldDataDir_.c_str(), 1);
  }
  std::filesystem::path storeFile() const { return dir_ / "Brightwren" / "google_accounts.json"; }

  TempDir dir_;
  std::string oldDataDir_;
  ResultsAPI api_;
};

TEST_F(GoogleAccountsTest, ClearStoreFileIsReadAndRewrittenForTheUserOnly) {
  EXPECT_TRUE(api_.GetGoogleAccounts().empty());
  EXPECT_FALSE(std::filesystem::exists(storeFile()));

  // A store file with clear tokens, written by hand with a world-readable mode.
  std::filesystem::create_directories(storeFile().parent_path());
  std::ofstream(storeFile()) << R"({
  "b@example.com": {"email": "b@example.com", "token": {"access_token": "at-b", "token_type": "Bearer",
    "refresh_token": "rt-b", "expiry": "2030-01-02T03:04:05.5+01:00", "expires_in": 3599}},
  "a@example.com": {"email": "a@example.com", "token": {"access_token": "at-a", "expiry": "0001-01-01T00:00:00Z"}}
})";
  ::chmod(storeFile().c_str(), 0644);
  ResetAuthStoreForTesting();
  EXPECT_EQ(api_.GetGoogleAccounts(), (std::vector<std::string>{"a@example.com", "b@example.com"}));

  std::optional<StoredAccount> b = getAuthStore().Find("b@example.com");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Token.RefreshToken, "rt-b");
  EXPECT_EQ(std::chrono::system_clock::to_time_t(b->Token.Expiry), 1893549845);  // 2030-01-02T02:04:05Z
  EXPECT_TRUE(getAuthStore().Find("a@example.com")->Token.Valid());  // No expiry.

  EXPECT_TRUE(api_.RemoveGoogleAccount("a@example.com"));
  EXPECT_TRUE(api_.RemoveGoogleAccount("nobody@example.com"));
  struct stat st {};
  ASSERT_EQ(::stat(storeFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(ReadFile(storeFile()), R"({
  "b@example.com": {
    "email": "b@example.com",
    "token": {
      "access_token": "at-b",
      "token_type": "Bearer",
      "refresh_token": "rt-b",
      "expiry": "2030-01-02T02:04:05Z",
      "expires_in": 3599
    }
  }
}
)");

  // What was written reads back the same.
  ResetAuthStoreForTesting();
  EXPECT_EQ(api_.GetGoogleAccounts(), std::vector<std::string>{"b@example.com"});
  EXPECT_EQ(getAuthStore().Find("b@example.com")->Token.AccessToken, "at-b");
}

TEST_F(GoogleAccountsTest, UnreadableStoreFileIsAnEmptyStore) {
  std::filesystem::create_directories(storeFile().parent_path());
  std::ofstream(storeFile()) << "{not json";
  ResetAuthStoreForTesting();
  EXPECT_TRUE(api_.GetGoogleAccounts().empty());
}

TEST(OAuthTokenTest, ValidUntilTenSecondsBeforeExpiry) {
  const auto now = std::chrono::system_clock::now();
  OAuthToken token{.AccessToken = "x", .Expiry = now + std::chrono::seconds(11)};
  EXPECT_TRUE(token.Valid(now));
  token.Expiry = now + std::chrono::seconds(9);
  EXPECT_FALSE(token.Valid(now));
  EXPECT_FALSE(OAuthToken{}.Valid(now));
}

}  // namespace
}  // namespace brightwren::api
