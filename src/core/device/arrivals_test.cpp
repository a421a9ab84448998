#include "core/device/arrivals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include "support/file_rights.hpp"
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
  auto watched = Arrivals::subscribe((boards / "ttyACM0").string(), [&] { calls.fetch_add(1); });
  ASSERT_TRUE(watched) << watched.error();
  std::optional<Arrivals::Subscription> subscription(std::move(*watched));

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
  ASSERT_TRUE(witness) << witness.error();
  lists.write("ports.json", "[]");
  ASSERT_TRUE(korl_test::eventually([&] { return seen.load(); }));
  EXPECT_EQ(calls.load(), after);
}

// A subscription stands only for a watch the system gave: where the folder a port comes back in
// cannot be watched (the system's watches used up, a folder this user may not read), the caller
// hears why and looks on a timer, rather than waiting for calls that never come. A port whose
// folder is away (a board's /dev/serial/by-id) is watched through /dev.
TEST(PortArrivals, AFolderThatCannotBeWatchedIsRefusedWithItsReason) {
  korl_test::TempDir unreadable, gone;
  korl_test::WithoutFileRights rights;
  korl_test::FolderMode mode(unreadable.path(), fs::perms::owner_write | fs::perms::owner_exec);
  struct Case {
    fs::path port;
    bool watched;
  };
  const Case cases[] = {
      {unreadable / "ttyACM0", false},
      {gone / "by-id" / "usb-Espressif-if00", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port.string());
    auto watched = Arrivals::subscribe(c.port.string(), [] {});
    ASSERT_EQ(watched.has_value(), c.watched) << (watched ? "" : watched.error());
    if (c.watched) continue;
    EXPECT_NE(watched.error().find(unreadable.path().string()), std::string::npos)
        << watched.error();
    EXPECT_NE(watched.error().find("ermission denied"), std::string::npos) << watched.error();
  }
}

}  // namespace
}  // namespace korl_core::board
