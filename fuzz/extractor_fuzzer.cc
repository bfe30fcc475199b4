// libFuzzer entry: byte 0 picks the rule's type and target, the rest of the
// first line is its selector, and what follows is the page. Fixed rules of
// each kind run over the same page.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/crawler/page/extractor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brightwren::page;
  if (size == 0) return 0;
  using brightwren::project::ExtractTarget;
  using brightwren::project::RuleType;
  static const RuleType kTypes[] = {RuleType::kCSS, RuleType::kXPath, RuleType::kRegex};
  static const ExtractTarget kTargets[] = {ExtractTarget::kText, ExtractTarget::kHTML, ExtractTarget::kAttribute};
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t nl = in.find('\n');
  std::string selector(in.substr(0, nl));
  std::string_view html = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  ExtractorEngine engine = NewExtractorEngine({
      {"fuzzed", "", kTypes[data[0] % 3], selector, kTargets[(data[0] / 3) % 3], "href"},
      {"css", "", RuleType::kCSS, "div p.x a[href]", ExtractTarget::kHTML, ""},
      {"xpath", "", RuleType::kXPath, "//div[contains(@class,'a')]//p[2]/text()", ExtractTarget::kText, ""},
      {"xpath2", "", RuleType::kXPath, "/html/body/*[1]", ExtractTarget::kHTML, ""},
  });
  engine.Extract(html);
  return 0;
}
