/*
 * Runs the watch loop against scripted listings and compares the events it sends with the expected
 * sequence. The loop has no normal end, so each test stops it with a failure: the enumerator runs
 * out of listings, or the sink refuses an event.
 */
#include "core/device/watch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace korl_core::board {
namespace {

using espflash::Usb;

// Hands out one listing per call, then fails, which ends a watch.
class ChangingEnumerator final : public Enumerator {
 public:
  explicit ChangingEnumerator(std::vector<std::vector<Listed>> listings)
      : listings_(std::move(listings)) {}
  Result<std::vector<Listed>> list() const override {
    if (next_ == listings_.size()) {
      return fail(Error{error::BoardUnreachable{.port = std::nullopt, .detail = "unplugged all"}});
    }
    return listings_[next_++];
  }

 private:
  std::vector<std::vector<Listed>> listings_;
  // Mutable because list() is const in the interface but has to move on to the next listing.
  mutable std::size_t next_ = 0;
};

Listed board_at(std::string path, std::optional<std::string> serial) {
  return {std::move(path), Listed::Kind::usb,
          Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = std::move(serial)}};
}

TEST(WatchBoards, ReportsEveryBoardAtFirstThenEachChange) {
  korl_test::ScopedEnv no_extra("KORL_EXTRA_PORTS", std::nullopt);
  const auto a = board_at("/dev/ttyACM0", "A");
  const auto b = board_at("/dev/ttyACM1", "B");
  const auto b_elsewhere = board_at("/dev/ttyACM2", "B");
  const auto other_on_a = board_at("/dev/ttyACM0", "C");
  // Round one attaches both boards, round two changes nothing, and round three detaches ACM0. In
  // round four B has moved, so ACM1 is detached and ACM2 attached, while ACM0 returns with another
  // serial number. The expected events name ACM0 before ACM2 although the enumerator lists them
  // the other way round.
  ChangingEnumerator machine({{a, b}, {a, b}, {b}, {b_elsewhere, other_on_a}});
  std::vector<std::string> seen;
  Error end = watch(
      std::chrono::milliseconds(0),
      [&](const event::Event& e) -> Result<void> {
        if (const auto* attached = std::get_if<event::Attached>(&e)) {
          seen.push_back("attached " + attached->port().path);
        } else {
          seen.push_back("detached " + std::get<event::Detached>(e).path);
        }
        return {};
      },
      machine);
  EXPECT_EQ(end.code(), ErrorCode::BoardUnreachable);
  EXPECT_EQ(seen, (std::vector<std::string>{"attached /dev/ttyACM0", "attached /dev/ttyACM1",
                                            "detached /dev/ttyACM0", "detached /dev/ttyACM1",
                                            "attached /dev/ttyACM0", "attached /dev/ttyACM2"}));

  ChangingEnumerator again({{a, b}});
  Error refused = watch(
      std::chrono::milliseconds(0),
      [](const event::Event&) -> Result<void> { return fail(Error{error::Interrupted{}}); }, again);
  EXPECT_EQ(refused.code(), ErrorCode::Interrupted) << "a failing sink ends the watch at once";
}

}  // namespace
}  // namespace korl_core::board
