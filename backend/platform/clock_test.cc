/*
 * Tests formatting and parsing against a fixed time zone, so the expected strings do not depend on
 * the machine that runs them.
 */
#include "backend/platform/clock.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace brightwren::platform {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    savedTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    // "CET-1" is a POSIX zone one hour east of UTC with no daylight rule, so every instant formats
    // with +01:00; tzset makes localtime_r see the change.
    setenv("TZ", "CET-1", 1);
    tzset();
  }
  void TearDown() override {
    // TZ is restored exactly, and unset when it was absent, so later tests see the machine's own
    // zone.
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(ClockTest, FormatsLocalTimeWithTrimmedFraction) {
  struct Case { const char* name; long long nanos; const char* want; };
  const Case kCases[] = {
      {"whole second", 0, "1970-01-01T01:00:00+01:00"},
      {"trailing zeros dropped", 120'000'000, "1970-01-01T01:00:00.12+01:00"},
      {"nine digits", 1'000'000'001, "1970-01-01T01:00:01.000000001+01:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TimePoint t{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(c.nanos))};
    EXPECT_EQ(FormatRFC3339(t), c.want);
  }
}

TEST_F(ClockTest, ParsesWhatItFormatsAndOtherOffsets) {
  auto now = std::chrono::system_clock::now();
  auto back = ParseRFC3339(FormatRFC3339(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);

  auto z = ParseRFC3339("2024-02-29T12:00:00Z");
  auto plus = ParseRFC3339("2024-02-29T14:30:00.5+02:30");
  ASSERT_TRUE(z && plus);
  // 14:30 at +02:30 is 12:00 UTC, so the two times differ only by the half-second fraction.
  EXPECT_EQ(*plus - *z, std::chrono::milliseconds(500));
  for (const char* bad : {"", "2024-02-29", "2024-02-29T12:00:00", "2024-02-29T12:00:00.Z",
                          "2024-02-29T12:00:00+0200", "2024-02-29T12:00:00Zjunk"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace brightwren::platform
