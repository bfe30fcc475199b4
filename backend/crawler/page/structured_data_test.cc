/*
 * Checks ParseStructuredData from end to end. One table test covers the rows produced for typed
 * objects, type lists, graphs, top-level lists, scalars, blank blocks and duplicate keys. Another
 * covers malformed blocks, which must give a single error row keeping the trimmed text. A third
 * compares the exact re-serialised JSON, including key order, number forms and escapes.
 */
#include "backend/crawler/page/structured_data.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/text/text.h"

namespace brightwren::page {
namespace {

// render checks that every row carries this page URL, so the cases do not need to repeat it.
constexpr std::string_view kPage = "https://example.com/p";

// One line per record: type, validity and message.
std::string render(const std::vector<storage::StructuredDataRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    EXPECT_EQ(r.PageURL, kPage);
    // Each row renders as one line, for example "Product valid" or "Missing @type invalid (Missing
    // @type property in schema object)".
    out += r.SchemaType + (r.IsValid ? " valid" : " invalid") + (r.ErrorMsg.empty() ? "" : " (" + r.ErrorMsg + ")") + "\n";
  }
  return out;
}

TEST(ParseStructuredDataTest, RecordsPerBlock) {
  struct Case {
    const char* name;
    std::vector<std::string> blocks;
    std::string_view want;
  };
  // Each case gives one page's blocks and the expected rendering of all its rows, in order. A
  // duplicate key keeps its last value, as nlohmann's parser does.
  const Case kCases[] = {
      {"single typed object", {R"({"@type":"Product","name":"x"})"}, "Product valid\n"},
      {"type list joined", {R"({"@type":[" Product ", 3, "Offer"]})"}, "Product, Offer valid\n"},
      {"list without strings", {R"({"@type":[1, null]})"}, "Missing @type invalid (Missing @type property in schema object)\n"},
      {"null type counts as present", {R"({"@type":null,"type":"Thing"})"},
       "Missing @type invalid (Missing @type property in schema object)\n"},
      {"type key instead of @type", {R"({"type":"Event"})"}, "Event valid\n"},
      {"graph", {R"({"@context":"x","@type":"Ignored","@graph":[{"@type":"Organization"},{"@type":"WebSite"},7,{"name":"n"}]})"},
       "Organization valid\nWebSite valid\nUnknown Type invalid (Node in @graph missing @type)\n"},
      {"empty graph", {R"({"@graph":[]})"},
       "Missing @type invalid (No valid @type definition found in JSON-LD object)\n"},
      {"graph that is not a list", {R"({"@graph":{"@type":"Inner"},"@type":"Outer"})"}, "Outer valid\n"},
      {"top-level list", {R"([{"@type":"A"},{"@type":"B"},5,[{"@type":"Nested"}],{"x":1}])"},
       "A valid\nB valid\nMissing @type invalid (Array entry missing @type)\n"},
      {"bare string", {R"("hello")"}, "Missing @type invalid (No valid @type definition found in JSON-LD object)\n"},
      {"blank blocks skipped, order kept", {" \n ", R"({"@type":"First"})", "", R"([{"@type":"Second"}])"},
       "First valid\nSecond valid\n"},
      {"duplicate keys: last wins", {R"({"@type":"Old","@type":"New"})"}, "New valid\n"},
  };
  for (const Case& c : kCases) {
    // Tags any failure with the case name, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(ParseStructuredData(kPage, c.blocks)), c.want);
  }
}

TEST(ParseStructuredDataTest, InvalidJSONKeepsTrimmedBlock) {
  // Three failure paths are covered. The first is a trailing comma, which the parser rejects. The
  // second is 2000 nested brackets, which the depth prescan refuses before parsing. The third is a
  // lone 0xFF byte, which is not valid UTF-8.
  for (std::string block : {std::string(" {\"@type\":\"Product\",} "), std::string(2000, '[') + std::string(2000, ']'),
                            std::string("{\"a\":\"\xff\"}")}) {
    SCOPED_TRACE(block.substr(0, 30));
    auto records = ParseStructuredData(kPage, {block});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].SchemaType, "Invalid JSON");
    EXPECT_FALSE(records[0].IsValid);
    EXPECT_EQ(records[0].ErrorMsg.rfind("JSON Syntax Error: ", 0), 0u) << records[0].ErrorMsg;
    // The message must go on past the prefix, so stripping the exception id must leave some text
    // behind.
    EXPECT_GT(records[0].ErrorMsg.size(), std::string_view("JSON Syntax Error: ").size());
    // The stored raw text is the block with its surrounding spaces trimmed.
    EXPECT_EQ(records[0].RawJSON, std::string(text::TrimSpace(block)));
  }
}

TEST(ParseStructuredDataTest, Reserialises) {
  // Unsorted keys, several number spellings, empty containers, HTML characters and control
  // characters all go into a single object.
  auto records = ParseStructuredData(
      kPage, {R"({"name":"<b>A&B</b>","@type":"Offer","price":10.50,"n":[1,2e0,1e21,0.0000001,-0.5],"e":{},"l":[],)"
              R"("t":true,"z":null,"s":"line\nbreak\u2028\u0001"})"});
  ASSERT_EQ(records.size(), 1u);
  // In the expected text, keys are sorted, 10.50 becomes 10.5, 2e0 becomes 2, 1e21 becomes 1e+21,
  // 0.0000001 becomes 1e-7, and U+2028 and 0x01 come back escaped.
  EXPECT_EQ(records[0].RawJSON, R"({
  "@type": "Offer",
  "e": {},
  "l": [],
  "n": [
    1,
    2,
    1e+21,
    1e-7,
    -0.5
  ],
  "name": "\u003cb\u003eA\u0026B\u003c/b\u003e",
  "price": 10.5,
  "s": "line\nbreak\u2028\u0001",
  "t": true,
  "z": null
})");
}

}  // namespace
}  // namespace brightwren::page
