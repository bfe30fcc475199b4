/*
 * Runs each input through both readings and flattens the results into "name=value|" strings, so
 * order, case and duplicates all show in one comparison.
 */
#include "backend/crawler/http/custom_headers.h"

#include <string>

#include <gtest/gtest.h>

namespace brightwren::http {
namespace {

std::string render(const std::vector<HeaderField>& fields) {
  std::string out;
  for (const HeaderField& f : fields) out += f.Name + "=" + f.Value + "|";
  return out;
}

// A map renders in byte order of its keys, which is why "X-A" comes before "x-a" in the renderer
// column.
std::string render(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += k + "=" + v + "|";
  return out;
}

TEST(CustomHeadersTest, PageAndRendererReadings) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string page, renderer;
  };
  // The "\x01" "b" literal is split so that the escape stays one byte and "b" is not read as a
  // further hex digit.
  const Case kCases[] = {
      {"empty", "", "", ""},
      {"trimmed and canonical", "  x-api-key :  abc \r\n", "X-Api-Key=abc|", "x-api-key=abc|"},
      {"comment lines", "# X-A: 1\nX-B: 2", "X-B=2|", "X-B=2|"},
      {"later line replaces", "x-a: 1\nX-A: 2\nx-b: 3", "X-A=2|X-B=3|", "X-A=2|x-a=1|x-b=3|"},
      {"split at first colon", "Referer: https://e.com/a", "Referer=https://e.com/a|", "Referer=https://e.com/a|"},
      {"no colon or empty name skipped", "nocolon\n: value\nX-C:", "X-C=|", "X-C=|"},
      {"unsendable skipped", "Bad Name: 1\nX-D: a\x01" "b\nX-E: ok", "X-E=ok|", "X-E=ok|"},
      {"user agent may be replaced", "user-agent: Custom/2", "User-Agent=Custom/2|", "user-agent=Custom/2|"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(ParseCustomHeaders(c.text)), c.page);
    EXPECT_EQ(render(ParseRendererHeaders(c.text)), c.renderer);
  }
}

}  // namespace
}  // namespace brightwren::http
