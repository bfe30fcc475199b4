// libFuzzer entry: the input is "base\nref"; both go through every URL
// operation, and the resolver's shortcuts must agree with full parsing.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/crawler/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace brightwren::url;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view base = in.substr(0, nl);
  std::string_view ref = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  std::string resolved = ResolveAbsolute(base, ref);
  if (resolved != internal::ResolveByParsing(base, ref)) {
    std::fprintf(stderr, "shortcut disagrees: %s\n", resolved.c_str());
    std::abort();
  }
  Normalize(resolved);
  Normalize(base);
  IsDomainMatch(base, resolved, true);
  IsSameDomain(base, ref);
  getApexDomain(ref);
  return 0;
}
