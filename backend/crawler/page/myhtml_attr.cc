/*
 * Turns myhtml's attribute key and value into string views sized by the length myhtml reports.
 */
#include "backend/crawler/page/myhtml_attr.h"

#include <cstddef>

#include <myhtml/api.h>

namespace brightwren::page::internal {

std::string_view AttrKey(myhtml_token_attr* attr) {
  std::size_t len = 0;
  const char* key = myhtml_attribute_key(attr, &len);
  // A null pointer from myhtml gives an empty view rather than a view built on null.
  return key == nullptr ? std::string_view() : std::string_view(key, len);
}

std::string_view AttrValue(myhtml_token_attr* attr) {
  std::size_t len = 0;
  const char* value = myhtml_attribute_value(attr, &len);
  return value == nullptr ? std::string_view() : std::string_view(value, len);
}

}  // namespace brightwren::page::internal
