#include "core/monitor/watch.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace korl_core::watch {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A watch without a limit waits for the next event however long the board stays quiet: the
// stream closes when its producer ends, which ends the wait. This only bounds one wait.
constexpr milliseconds kLongestWait = std::chrono::hours(1);

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string backticked(const std::vector<hub::ring::Pattern>& patterns, std::string_view sep) {
  std::string out;
  for (const auto& p : patterns) {
    if (!out.empty()) out += sep;
    out += fmt::format("`{}`", p.text());
  }
  return out;
}

// A limit too far away for the clock (hours beyond its range) is no limit in practice: the
// deadline saturates rather than wrapping into the past.
Clock::time_point deadline_after(Clock::time_point start, std::uint64_t seconds) {
  auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start);
  if (seconds >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return start + std::chrono::seconds(seconds);
}

std::uint64_t ms_since(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::optional<std::uint64_t> parse_duration(std::string_view text) {
  std::string_view t = text::trim_unicode(text);
  std::size_t digits = 0;
  while (digits < t.size() && is_digit(t[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  std::string_view unit = text::trim_unicode(t.substr(digits));
  std::uint64_t scale = 0;
  if (unit.empty() || unit == "s") {
    scale = 1;
  } else if (unit == "m") {
    scale = 60;
  } else if (unit == "h") {
    scale = 3600;
  } else {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + digits, value);
  if (ec != std::errc() || end != t.data() + digits) return std::nullopt;
  if (value == 0 || value > std::numeric_limits<std::uint64_t>::max() / scale) return std::nullopt;
  return value * scale;
}

std::string duration_text(std::uint64_t seconds) {
  if (seconds % 3600 == 0) return fmt::format("{}h", seconds / 3600);
  if (seconds % 60 == 0) return fmt::format("{}m", seconds / 60);
  return fmt::format("{}s", seconds);
}

Result<Watch> Watch::create(std::span<const std::string> expect,
                            std::span<const std::string> reject,
                            std::optional<std::string_view> timeout) {
  Watch w;
  if (timeout) {
    w.timeout_ = parse_duration(*timeout);
    if (!w.timeout_) return fail(error::BadDuration{std::string(*timeout)});
  }
  for (const auto& text : expect) w.expect_.push_back(KORL_TRY(hub::ring::Pattern::compile(text)));
  for (const auto& text : reject) w.reject_.push_back(KORL_TRY(hub::ring::Pattern::compile(text)));
  return w;
}

std::string Watch::describe() const {
  std::vector<std::string> parts;
  if (expect_.size() == 1) {
    parts.push_back("until " + backticked(expect_, ""));
  } else if (expect_.size() > 1) {
    parts.push_back("expecting " + backticked(expect_, " then "));
  }
  if (!reject_.empty()) parts.push_back("rejecting " + backticked(reject_, ", "));
  if (timeout_) parts.push_back("for at most " + duration_text(*timeout_));
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

Result<event::Event> Watch::run(monitor::Session session, const Step& step,
                                const Idle& idle) const {
  const auto start = Clock::now();
  const std::optional<Clock::time_point> deadline =
      timeout_ ? std::optional(deadline_after(start, *timeout_)) : std::nullopt;
  std::size_t pending = 0;  // the position in expect_ of the next pattern to appear

  // Each event is looked at where the session holds it, until the next is received: a board's
  // line followed through this process's hub comes straight from the board's ring.
  const event::Event* next = nullptr;
  for (;;) {
    // The clock is looked at before every event, not only when the stream falls quiet: a board
    // that never pauses must still meet its limit.
    auto wait = kLongestWait;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        (void)session.finish();
        KORL_CHECK(step(event::Timeout{ms_since(start)}));
        std::optional<std::string> waiting;
        if (pending < expect_.size()) waiting = expect_[pending].text();
        return fail(error::Timeout{duration_text(*timeout_), std::move(waiting)});
      }
      auto left = std::chrono::ceil<milliseconds>(*deadline - now);
      wait = std::clamp(left, milliseconds(0), kLongestWait);
    }
    RecvStatus got = idle ? session.try_recv(next) : RecvStatus::Empty;
    if (got == RecvStatus::Empty) {
      if (idle) {
        if (auto written = idle(); !written) {
          (void)session.finish();
          return fail(std::move(written).error());
        }
      }
      got = session.recv_timeout(next, wait);
    }

    if (got == RecvStatus::Value) {
      if (auto stepped = step(*next); !stepped) {
        (void)session.finish();
        return fail(std::move(stepped).error());
      }
      const auto* line = std::get_if<event::Line>(next);
      if (line == nullptr) continue;
      for (const auto& reject : reject_) {
        if (!reject.found_in(line->text)) continue;
        (void)session.finish();
        KORL_CHECK(step(event::Rejected{reject.text()}));
        return fail(error::Rejected{reject.text(), line->text});
      }
      if (pending < expect_.size() && expect_[pending].found_in(line->text)) {
        const auto& met = expect_[pending];
        KORL_CHECK(step(event::Expected{met.text(), pending}));
        if (++pending == expect_.size()) {
          (void)session.finish();
          event::Event matched = event::Matched{met.text()};
          KORL_CHECK(step(matched));
          return matched;
        }
      }
      continue;
    }

    if (got == RecvStatus::Closed) {
      KORL_CHECK(session.wait());
      if (pending < expect_.size()) return fail(error::MonitorClosed{expect_[pending].text()});
      event::Event done = event::Done{};
      KORL_CHECK(step(done));
      return done;
    }
  }
}

}  // namespace korl_core::watch
