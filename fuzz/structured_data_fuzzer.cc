// libFuzzer entry: the input, split at NUL bytes, is the JSON-LD blocks of
// one page.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/crawler/page/structured_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> blocks;
  std::size_t pos = 0;
  while (pos <= in.size()) {
    std::size_t end = in.find('\0', pos);
    if (end == std::string_view::npos) end = in.size();
    blocks.emplace_back(in.substr(pos, end - pos));
    pos = end + 1;
  }
  brightwren::page::ParseStructuredData("https://example.com/", blocks);
  return 0;
}
