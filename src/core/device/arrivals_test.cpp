#include "core/device/arrivals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_core::board {
namespace {

namespace fs = std::filesystem;

// What calls a subscriber: a port made where the board was, the extra ports' list written, and
// a port made in the folder of an extra port the list names. A dropped subscription is called no
// more.
TEST(PortArrivals, APortMadeWhereBoardsAreOrANewListCallsTheSubscriber) {
  korl_test::TempDir lists, boards, elsewhere;
  const fs::path list = lists.write("ports.json", "[]");
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", list.string()};
  std::atomic<int> calls{0};
  auto subscription =
      Arrivals::subscribe((boards / "ttyACM0").string(), [&] { calls.fetch_add(1); });
  ASSERT_TRUE(subscription) << "this system has no inotify";

  struct Case {
    const char* what;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"a port made where the board was", [&] { fs::create_symlink("/dev/null", boards / "ttyACM0"); }},
      {"the list written", [&] { lists.write("ports.json", "[]"); }},
      {"the list names a port elsewhere",
       [&] {
         lists.write("ports.json", R"([{"path":")" + (elsewhere / "ttyUSB7").string() +
                                       R"(","description":"test"}])");
       }},
      {"a port made in the folder of a listed port",
       [&] { fs::create_symlink("/dev/null", elsewhere / "ttyUSB7"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = calls.load();
    c.act();
    EXPECT_TRUE(korl_test::eventually([&] { return calls.load() > before; }));
  }

  subscription.reset();
  const int after = calls.load();
  fs::create_symlink("/dev/null", boards / "ttyACM1");
  lists.write("ports.json", "[]");
  // Another subscription sees these, so the dropped one had its chance too.
  std::atomic<bool> seen{false};
  auto witness = Arrivals::subscribe("", [&] { seen = true; });
  ASSERT_TRUE(witness);
  lists.write("ports.json", "[]");
  ASSERT_TRUE(korl_test::eventually([&] { return seen.load(); }));
  EXPECT_EQ(calls.load(), after);
}

}  // namespace
}  // namespace korl_core::board
