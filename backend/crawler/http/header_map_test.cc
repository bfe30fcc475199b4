/*
 * Checks that HeaderValue finds a name in any case and returns its first value, giving "" both for
 * a missing header and for one with no values, and that CanonicalHeaderKey capitalises each
 * hyphen-separated word, keeps an empty name empty and raises the letter after a leading hyphen.
 */
#include "backend/crawler/http/header_map.h"

#include <gtest/gtest.h>

namespace brightwren::http {
namespace {

TEST(HeaderMapTest, NamesIgnoreCaseAndCanonicalFormCapitalisesWords) {
  HeaderMap headers{{"Content-Type", {"text/html", "text/plain"}}, {"X-Robots-Tag", {}}};
  EXPECT_EQ(HeaderValue(headers, "content-type"), "text/html");
  EXPECT_EQ(HeaderValue(headers, "CONTENT-TYPE"), "text/html");
  EXPECT_EQ(HeaderValue(headers, "x-robots-tag"), "");
  EXPECT_EQ(HeaderValue(headers, "Location"), "");

  const std::pair<const char*, const char*> kCases[] = {
      {"content-TYPE", "Content-Type"}, {"x-robots-tag", "X-Robots-Tag"}, {"ETAG", "Etag"}, {"", ""}, {"-a", "-A"}};
  for (const auto& [in, want] : kCases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CanonicalHeaderKey(in), want);
  }
}

}  // namespace
}  // namespace brightwren::http
