#pragma once

// Named events from the backend to the interface. The window binding
// implements the sink; tests record the events; the command line prints
// what it needs.

#include <string_view>

#include "backend/json.h"

namespace brightwren::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Called from any thread; implementations must be thread-safe.
  virtual void Emit(std::string_view name, const Json& payload) = 0;
};

}  // namespace brightwren::platform
