/*
 * Tests the registry's argument and result conversion, the App's service order, and the pool's
 * handling of a task that blocks.
 */
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/registry.h"
#include "app/service_pool.h"

namespace brightwren::app {
namespace {

// One method per return kind the registry converts: a plain value, a Result, an Error, void, and
// one that throws.
struct Sample {
  int Add(int a, int b) { return a + b; }
  Result<std::vector<std::string>> Split(const std::string& text) {
    if (text.empty()) return Errorf("nothing to split");
    return std::vector<std::string>{text.substr(0, 1), text.substr(1)};
  }
  Error Fail() const { return Errorf("failed writing 'x': disk full"); }
  void Nothing() {}
  bool Throw() { throw std::runtime_error("boom"); }
};

TEST(RegistryTest, CallsConvertArgumentsResultsAndErrors) {
  Sample sample;
  Registry r;
  r.Bind("Sample", "Add", &sample, &Sample::Add);
  r.Bind("Sample", "Split", &sample, &Sample::Split);
  r.Bind("Sample", "Fail", &sample, &Sample::Fail);
  r.Bind("Sample", "Nothing", &sample, &Sample::Nothing);
  r.Bind("Sample", "Throw", &sample, &Sample::Throw);

  struct Case {
    std::string method;
    Json args;
    Json result;        // Expected when error is empty.
    std::string error;  // The rejected call's text.
  };
  // Each row is one call. The object row counts as one argument because a non-array reports size
  // 1. The wrong-type row checks only the prefix, as the rest of the message is the JSON library's
  // text.
  const Case cases[] = {
      {"Add", Json::array({2, 3}), 5, ""},
      {"Split", Json::array({"abc"}), Json::array({"a", "bc"}), ""},
      {"Nothing", Json::array(), nullptr, ""},
      {"Split", Json::array({""}), nullptr, "nothing to split"},
      {"Fail", Json::array(), nullptr, "failed writing 'x': disk full"},
      {"Add", Json::array({1}), nullptr, "Sample.Add takes 2 arguments, got 1"},
      {"Add", Json::object(), nullptr, "Sample.Add takes 2 arguments, got 1"},
      {"Split", Json::array({42}), nullptr, "invalid arguments for Sample.Split: "},
      {"Throw", Json::array(), nullptr, "Sample.Throw failed: boom"},
      {"Missing", Json::array(), nullptr, "unknown method Sample.Missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    Result<Json> got = r.Call("Sample", c.method, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got.ok());
      // A prefix match, so messages with an appended cause still pass.
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
  // Sorted by name, not in the order of binding: Split was bound second.
  EXPECT_EQ(r.Methods("Sample"), (std::vector<std::string>{"Add", "Fail", "Nothing", "Split", "Throw"}));
}

TEST(RegistryTest, AppBindsTheFiveServicesInOrder) {
  App app;
  EXPECT_EQ(app.Services().Services(),
            (std::vector<std::string>{"App", "JobsAPI", "ResultsAPI", "SettingsAPI", "ProjectsAPI"}));
  EXPECT_TRUE(app.Services().Methods("App").empty());
  // A configuration read goes through the JSON keys of the saved settings.
  Result<Json> config = app.Services().Call("SettingsAPI", "GetConfig", Json::array());
  ASSERT_TRUE(config.ok()) << config.error().message();
  // Called without Startup, so GetConfig answers here with no shell handed to the services.
  EXPECT_TRUE(config->contains("userAgent")) << config->dump();
}

// Submits a task that waits until released, then five quick ones, and expects all five done within
// 10 s each while the first still holds its thread.
TEST(ServicePoolTest, ABlockedTaskDoesNotHoldUpTheOthers) {
  ServicePool pool(8);
  // Shared with the tasks, which may still be finishing when the test ends.
  auto release = std::make_shared<std::promise<void>>();
  auto blockedStarted = std::make_shared<std::promise<void>>();
  auto blockedDone = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::future<void> started = blockedStarted->get_future();
  std::future<void> finished = blockedDone->get_future();
  ASSERT_TRUE(pool.Submit([=] {
    blockedStarted->set_value();
    released.wait();
    blockedDone->set_value();
  }));
  // Waiting for the start makes sure the blocked task occupies a pool thread before the quick
  // tasks are submitted.
  started.wait();
  // Several quick calls arrive together while one thread is held.
  auto done = std::make_shared<std::vector<std::promise<int>>>(5);
  std::vector<std::future<int>> answers;
  for (auto& p : *done) answers.push_back(p.get_future());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.Submit([done, i] { (*done)[i].set_value(i); }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(10)), std::future_status::ready) << i;
    EXPECT_EQ(answers[i].get(), i);
  }
  // Releasing it lets the held thread finish, which the next line checks before the pool shuts
  // down.
  release->set_value();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  pool.Shutdown();
  // After Shutdown the pool refuses new work by returning false.
  EXPECT_FALSE(pool.Submit([] {}));
}

}  // namespace
}  // namespace brightwren::app
