// libFuzzer entry: any bytes as a page body.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/crawler/page/html_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::string_view html(reinterpret_cast<const char*>(data), size);
  brightwren::page::ParseHTML("https://example.com/dir/page?q=1", html);
  return 0;
}
