#pragma once

// The service registry: every method the interface may call, by service and
// method name. Arguments arrive as a JSON array, results leave as JSON, and a
// failed call answers its error's text. The window and the browser mode both
// call through one registry.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backend/error.h"
#include "backend/json.h"

namespace brightwren::app {

class Registry {
 public:
  // Takes the JSON array of arguments; the result or an error.
  using Handler = std::function<Result<Json>(const Json& args)>;

  // Services keep the order they were first named in.
  void AddService(std::string_view service);
  void Add(std::string_view service, std::string_view method, Handler handler);

  // Binds a member function: each argument is read from its place in the
  // array, and the return value converts to JSON. A Result or an Error
  // return that fails answers the error.
  template <typename Object, typename R, typename... Args>
  void Bind(std::string_view service, std::string_view method, Object* object, R (Object::*fn)(Args...)) {
    Add(service, method, makeHandler<R, Args...>(service, method, [object, fn](auto&&... a) {
          return (object->*fn)(std::forward<decltype(a)>(a)...);
        }));
  }
  template <typename Object, typename R, typename... Args>
  void Bind(std::string_view service, std::string_view method, Object* object, R (Object::*fn)(Args...) const) {
    Add(service, method, makeHandler<R, Args...>(service, method, [object, fn](auto&&... a) {
          return (object->*fn)(std::forward<decltype(a)>(a)...);
        }));
  }
  // The same for an object the registry keeps alive: a service that exists
  // only while one way in runs, and may be called after it has stopped.
  template <typename Object, typename R, typename... Args>
  void Bind(std::string_view service, std::string_view method, std::shared_ptr<Object> object,
            R (Object::*fn)(Args...)) {
    Add(service, method, makeHandler<R, Args...>(service, method, [object = std::move(object), fn](auto&&... a) {
          return (object.get()->*fn)(std::forward<decltype(a)>(a)...);
        }));
  }

  // Runs one call. Safe from any thread once the registry is built; an
  // exception inside a method answers its text rather than ending the caller.
  Result<Json> Call(std::string_view service, std::string_view method, const Json& args) const;

  std::vector<std::string> Services() const { return services_; }
  // The methods of a service, sorted by name.
  std::vector<std::string> Methods(std::string_view service) const;

 private:
  template <typename R, typename... Args, typename Invoke>
  static Handler makeHandler(std::string_view service, std::string_view method, Invoke invoke) {
    std::string name = fmt::format("{}.{}", service, method);
    return [name, invoke](const Json& args) -> Result<Json> {
      constexpr size_t kArity = sizeof...(Args);
      if (!args.is_array() || args.size() != kArity)
        return Errorf("{} takes {} argument{}, got {}", name, kArity, kArity == 1 ? "" : "s",
                      args.is_array() ? args.size() : 1);
      return [&]<size_t... I>(std::index_sequence<I...>) -> Result<Json> {
        std::tuple<std::decay_t<Args>...> values;
        try {
          ((std::get<I>(values) = args[I].template get<std::decay_t<Args>>()), ...);
        } catch (const std::exception& e) {
          return Errorf("invalid arguments for {}: {}", name, e.what());
        }
        return toJSON<R>([&] { return invoke(std::move(std::get<I>(values))...); });
      }(std::index_sequence_for<Args...>{});
    };
  }

  template <typename R, typename F>
  static Result<Json> toJSON(F&& f) {
    if constexpr (std::is_void_v<R>) {
      f();
      return Json(nullptr);
    } else if constexpr (std::is_same_v<R, Error>) {
      if (Error err = f()) return err;
      return Json(nullptr);
    } else if constexpr (isResult<R>::value) {
      R r = f();
      if (!r.ok()) return r.error();
      return Json(std::move(*r));
    } else {
      return Json(f());
    }
  }

  template <typename T>
  struct isResult : std::false_type {};
  template <typename T>
  struct isResult<Result<T>> : std::true_type {};

  std::vector<std::string> services_;
  std::map<std::string, Handler, std::less<>> handlers_;  // By "Service.Method".
};

}  // namespace brightwren::app
