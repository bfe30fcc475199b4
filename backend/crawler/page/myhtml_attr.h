#pragma once

// An attribute of a myhtml tree or token as views; myhtml hands back null
// for a key or value it does not have. Declared without myhtml's headers,
// whose two forms (api.h and myhtml.h) cannot meet in one file.

#include <string_view>

struct myhtml_token_attr;

namespace brightwren::page::internal {

std::string_view AttrKey(myhtml_token_attr* attr);
std::string_view AttrValue(myhtml_token_attr* attr);

}  // namespace brightwren::page::internal
