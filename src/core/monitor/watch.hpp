// The stop conditions of watching a board's output (--until, --expect, --reject, --timeout): which
// lines must appear and in what order, which must never appear, and for how long to watch. A
// watch consumes a monitor session, hands every event to the caller and decides how it ends; the
// program entry turns that into the exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/pattern.hpp"
#include "core/model/event.hpp"
#include "core/monitor/monitor.hpp"

namespace korl_core::watch {

// Whole seconds from a duration text: digits, then at most one unit letter s, m or h (none means
// seconds), white space allowed around both. Nothing for zero, for anything else, and for a value
// that does not fit 64 bits.
std::optional<std::uint64_t> parse_duration(std::string_view text);
// A duration as people write it, in the largest unit that divides it: 7200 is "2h", 120 "2m",
// 90 "90s".
std::string duration_text(std::uint64_t seconds);

// Called with every event the watch sees or produces; a failure ends the watch with that error.
using Step = std::function<Result<void>(const event::Event&)>;
// Called each time the watch has handed on every event that has arrived, before it waits for
// more: where a caller that gathers what it prints writes it out. A failure ends the watch.
using Idle = std::function<Result<void>()>;

class Watch {
 public:
  // `create` rather than `new`, which C++ reserves. BadDuration (the text exactly as given) before
  // any pattern is compiled, then BadPattern for the first pattern that does not compile,
  // expected patterns before reject patterns.
  static Result<Watch> create(std::span<const std::string> expect,
                              std::span<const std::string> reject,
                              std::optional<std::string_view> timeout);

  const std::vector<hub::ring::Pattern>& expect() const { return expect_; }
  const std::vector<hub::ring::Pattern>& reject() const { return reject_; }
  std::optional<std::uint64_t> timeout() const { return timeout_; }

  // One line for people, such as "expecting `a` then `b` rejecting `x` for at most 30s"; empty
  // when the watch has no condition.
  std::string describe() const;

  // Watches the session's events until every expected pattern has appeared (the `matched` event),
  // the stream ends with nothing pending (`done`), a reject pattern matches (Rejected), the time
  // limit passes (Timeout) or the stream ends with a pattern pending (MonitorClosed, or the
  // producer's own error). Only the text of `line` events is tested, rejects first. The session
  // is stopped and its producer finished on every way out.
  Result<event::Event> run(monitor::Session session, const Step& step,
                           const Idle& idle = {}) const;

 private:
  std::vector<hub::ring::Pattern> expect_;
  std::vector<hub::ring::Pattern> reject_;
  std::optional<std::uint64_t> timeout_;
};

}  // namespace korl_core::watch
