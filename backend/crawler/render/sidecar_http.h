#pragma once

// Plain HTTP calls to the renderer sidecar on 127.0.0.1: no proxy, no
// redirects, the sidecar's token in its header, one fresh connection per
// call (loopback connections cost next to nothing).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/error.h"

namespace brightwren::render {

struct SidecarReply {
  bool Received = false;  // A status line arrived and the body was read whole.
  int64_t StatusCode = 0;
  std::string Body;
  Error Err;  // Why nothing usable arrived.
};

// GET (empty body) or POST (JSON body) of url. timeout covers the whole
// exchange; a body longer than maxBytes fails the call.
SidecarReply CallSidecar(std::string_view url, std::string_view token, std::string_view jsonBody, bool post,
                         std::chrono::milliseconds timeout, size_t maxBytes);

}  // namespace brightwren::render
