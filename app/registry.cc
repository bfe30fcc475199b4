/*
 * Stores handlers under "Service.Method" keys in a sorted map and runs them by name.
 */
#include "app/registry.h"

#include <algorithm>

namespace brightwren::app {

void Registry::AddService(std::string_view service) {
  // A linear search keeps names unique and in first-named order; a repeat does nothing.
  if (std::find(services_.begin(), services_.end(), service) == services_.end()) services_.emplace_back(service);
}

void Registry::Add(std::string_view service, std::string_view method, Handler handler) {
  AddService(service);
  // Binding the same service and method again replaces the earlier handler.
  handlers_[fmt::format("{}.{}", service, method)] = std::move(handler);
}

Result<Json> Registry::Call(std::string_view service, std::string_view method, const Json& args) const {
  auto it = handlers_.find(fmt::format("{}.{}", service, method));
  if (it == handlers_.end()) return Errorf("unknown method {}.{}", service, method);
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return Errorf("{}.{} failed: {}", service, method, e.what());
  }
}

std::vector<std::string> Registry::Methods(std::string_view service) const {
  std::vector<std::string> methods;
  std::string prefix = fmt::format("{}.", service);
  // The dot in the prefix keeps "Job" from matching "JobsAPI.Start"; the map's order makes the
  // list come out sorted.
  for (auto it = handlers_.lower_bound(prefix); it != handlers_.end() && it->first.starts_with(prefix); ++it)
    methods.push_back(it->first.substr(prefix.size()));
  return methods;
}

}  // namespace brightwren::app
