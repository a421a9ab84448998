// Reading a monitor session for one agent call: the watched read through the hub and the reply
// that tells the agent what the board did.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/firmware/backtrace.hpp"
#include "core/model/boot_phrase.hpp"
#include "mcp/echo.hpp"
#include "mcp/jobs.hpp"
#include "mcp/shape.hpp"
#include "mcp/wording.hpp"
#include "mcp/tools.hpp"

namespace korl_mcp::tools {

using korl_core::Error;
using korl_core::Result;
using korl_core::boot::BootReason;
using korl_core::watch::Watch;
using Json = nlohmann::ordered_json;
namespace event = korl_core::event;

namespace {

// Longest wait of a single hub read in collect_events. Cancellation and the time limits are tested
// between reads, so this bounds how late they are noticed while no events arrive.
constexpr auto kPoll = std::chrono::milliseconds(250);
// How long a read whose reject matched inside a panic block waits for the block's end.
constexpr auto kCrashGrace = std::chrono::seconds(2);

// What the watch tests of an event: a line's cleaned text, a panic's message, an exception's
// kind; other kinds are never tested.
std::optional<std::string> watched_text(const event::Event& e) {
  // A line is matched in its cleaned form, and the same text goes into a rejection, so the agent
  // sees exactly what the pattern was tested against.
  if (const auto* line = std::get_if<event::Line>(&e)) return shape::clean_text(line->text);
  if (const auto* panic = std::get_if<event::Panic>(&e)) return panic->message;
  if (const auto* exception = std::get_if<event::Exception>(&e)) return exception->kind;
  return std::nullopt;
}

// Builds the boot part of the summary from the boot reasons in order; the leading space lets
// read_session append it directly. No boots give an empty string. The added explanation rests on
// the last reason alone, so a panic followed by a brownout is explained as a brownout.
std::string boot_sentence(const std::vector<BootReason>& reasons) {
  if (reasons.empty()) return "";
  std::string out;
  if (reasons.size() == 1) {
    out = fmt::format(" The board booted once ({}).", korl_core::boot::phrase(reasons[0]));
  } else {
    std::vector<std::string_view> labels;
    for (auto r : reasons) labels.push_back(korl_core::boot::phrase(r));
    out = fmt::format(" The board booted {} times: {}.", reasons.size(), fmt::join(labels, ", "));
  }
  BootReason last = reasons.back();
  if (last == BootReason::watchdog) {
    out += " It was rebooted by the watchdog: something blocked or looped without feeding it.";
  } else if (last == BootReason::brownout) {
    out += " It browned out: the supply voltage dropped.";
  } else if (last == BootReason::panic) {
    out += " It rebooted after a panic.";
  }
  // A loop needs at least three boots that all share one reason: three watchdog boots qualify, two
  // do not, and neither do panic, panic, watchdog.
  if (reasons.size() >= 3 &&
      std::all_of(reasons.begin(), reasons.end(), [&](BootReason r) { return r == last; })) {
    out += " It is stuck in a reset loop.";
  }
  return out;
}

// Describes the first panic or exception among the shaped events; later ones appear only in the
// event list. Fields are checked for presence and type before use, so an object lacking a message,
// address or frames gives a shorter sentence instead of a JSON exception.
std::string crash_sentence(const std::vector<Json>& objects) {
  for (const auto& object : objects) {
    auto kind = object.value("event", std::string());
    if (kind != "panic" && kind != "exception") continue;
    std::string text;
    if (kind == "panic") {
      auto message = object.find("message");
      text = "the firmware panicked: " +
             (message != object.end() && message->is_string() ? message->get<std::string>() : "");
    } else {
      auto k = object.find("kind");
      text = "the CPU raised " +
             (k != object.end() && k->is_string() ? k->get<std::string>() : "an exception");
      auto address = object.find("address");
      if (address != object.end() && address->is_number_unsigned()) {
        // The address is padded to eight hex digits, so 0x42 is written as 0x00000042.
        text += fmt::format(" at 0x{:08x}", address->get<std::uint64_t>());
      }
    }
    auto frames = object.find("frames");
    if (frames != object.end() && frames->is_array()) {
      for (const auto& frame : *frames) {
        // Frames without a source are passed over, and the first one that has it decides the
        // location. The loop ends there even if that frame lacks a function, file or line, and the
        // sentence then names no place.
        if (!frame.is_object() || !frame.contains("source")) continue;
        auto function = frame.find("function");
        auto file = frame.find("file");
        auto line = frame.find("line");
        if (function != frame.end() && function->is_string() && file != frame.end() &&
            file->is_string() && line != frame.end() && line->is_number()) {
          text += fmt::format(" in {} at {}:{}", function->get<std::string>(),
                              file->get<std::string>(), line->get<std::uint64_t>());
        }
        break;
      }
    }
    // Both openings start with a lower-case ASCII letter.
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return " " + text + ".";
  }
  return "";
}

}  // namespace

// Turns the caller's limit into one from 1 to 2000: no value gives 200, 0 gives 1 and 5000 gives
// 2000. With a limit of 0, collect_events would stop after its first poll and report more events
// waiting.
std::size_t event_limit(std::optional<std::size_t> asked) {
  constexpr std::size_t kDefault = 200;
  constexpr std::size_t kMost = 2000;
  return std::clamp<std::size_t>(asked.value_or(kDefault), 1, kMost);
}

// Puts `until` ahead of the `expect` patterns, and collect_events needs them in that order. For
// example, until "ready" with expect "wifi" and "ip" waits for ready, then wifi, then ip. An error
// from Watch::create goes back to the caller.
Result<Watch> watch_for(const std::optional<std::string>& until,
                        const std::vector<std::string>& expect,
                        const std::vector<std::string>& reject) {
  std::vector<std::string> expected;
  if (until) expected.push_back(*until);
  expected.insert(expected.end(), expect.begin(), expect.end());
  return Watch::create(expected, reject, std::nullopt);
}

// Polls the hub and gathers events until a reject matches, every expected pattern has matched in
// turn, max_events is reached or time runs out. A read without patterns ends at the first poll
// that brings events. `out.next` must point just past the last event kept, since the next read
// starts there; returns from inside a batch therefore set it again. Running out of time is a
// normal result, while cancellation is an error.
Result<Collected> collect_events(HubHandle& hub, const ReadRequest& request, const Watch& watch) {
  using Clock = std::chrono::steady_clock;
  auto deadline = jobs::deadline_after(request.wait_s, request.from);
  const auto& expect = watch.expect();
  const auto& reject = watch.reject();
  // A read since boot starts at the boot current at its first poll and then follows its cursor:
  // a panic that comes with the reboot it causes belongs to what the agent waits for.
  auto filter = request.filter;
  Collected out;
  out.next = request.cursor;
  auto interrupted = [&] { return request.cancel && request.cancel->load(); };
  if (interrupted()) return korl_core::fail(Error{korl_core::error::Interrupted{}});
  // A line of a panic block that a reject matches comes before the block's panic event, which
  // carries the frames the agent needs: the read then goes on to that event (or to the next boot,
  // or for kCrashGrace at most) before it ends.
  bool in_crash = false;
  std::optional<Clock::time_point> finish_by;
  for (;;) {
    auto now = Clock::now();
    // Once a reject has matched inside a panic block, the grace period replaces the deadline. With
    // 100 ms left at that moment, the read may still go on for two seconds.
    auto until = finish_by.value_or(deadline);
    // Time already past becomes a zero wait, not a negative one. The hub is still asked once, so a
    // read with no time to wait returns what is already buffered.
    auto left = until > now ? until - now : Clock::duration::zero();
    auto wait = std::min<Clock::duration>(left, kPoll);
    auto batch = KORL_TRY(hub.read(request.session, filter, out.next,
                                   request.max_events - out.events.size(),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(wait)));
    filter.since_boot = false;
    out.next = batch.next;
    out.dropped += batch.dropped;
    for (auto& item : batch.events) {
      // The sequence number, the kind tests and the watched text are all taken before the item is
      // moved into `out.events`, because the moved-from item must not be read afterwards.
      std::uint64_t seq = item.seq;
      bool crash = std::holds_alternative<event::Panic>(item.event) ||
                   std::holds_alternative<event::Exception>(item.event);
      bool boot = std::holds_alternative<event::Boot>(item.event);
      // A boot ends the wait for the panic event. It is not kept, and the cursor stays on it, so
      // the next read begins with that boot.
      if (finish_by && boot) {
        out.next = seq;
        return out;
      }
      auto text = watched_text(item.event);
      // This state is updated before the patterns are tested. A reject that matches the line
      // opening a panic block thus counts as inside it, while one that matches the panic event
      // itself ends the read at once.
      if (crash || boot) {
        in_crash = false;
      } else if (text && korl_core::backtrace::opens_panic(korl_core::text::trim(*text))) {
        in_crash = true;
      }
      out.events.push_back(std::move(item));
      // After a rejection, events are gathered but no longer tested, so the first rejection stands
      // and no expected pattern can still match.
      if (finish_by) {
        out.next = seq + 1;
        if (crash) return out;
        continue;
      }
      if (!text) continue;
      // Rejects are tested before expected patterns, so a text that matches both fails the read.
      // If several rejects match, the first in the list is reported.
      for (const auto& pattern : reject) {
        if (pattern.found_in(*text)) {
          out.rejected = Collected::Rejection{pattern.text(), *text};
          out.next = seq + 1;
          break;
        }
      }
      if (out.rejected) {
        if (!in_crash) return out;
        finish_by = Clock::now() + kCrashGrace;
        continue;
      }
      // Only the next pattern in order is tested, and one event advances by at most one. For
      // patterns a, b and lines "b", "a", "b", the first line counts for nothing and the read ends
      // at the third. The size test also keeps an empty list from being indexed.
      if (out.matched.size() < expect.size() && expect[out.matched.size()].found_in(*text)) {
        out.matched.push_back(expect[out.matched.size()].text());
        if (out.matched.size() == expect.size()) {
          // `last` is set only when the whole list has matched; read_session takes it as the sign
          // of success. Events left in this batch are not returned, and the cursor makes them come
          // again.
          out.last = out.matched.back();
          out.next = seq + 1;
          return out;
        }
      }
    }
    if (out.events.size() >= request.max_events) {
      out.more = true;
      return out;
    }
    if (finish_by) {
      if (Clock::now() >= *finish_by) return out;
      if (interrupted()) return korl_core::fail(Error{korl_core::error::Interrupted{}});
      continue;
    }
    // With patterns to watch, or with nothing gathered yet, the read goes on until the deadline.
    // Otherwise the events of this poll are the answer.
    if (!expect.empty() || out.events.empty() || !reject.empty()) {
      if (Clock::now() >= deadline) return out;
      if (interrupted()) return korl_core::fail(Error{korl_core::error::Interrupted{}});
      continue;
    }
    return out;
  }
}

// Shapes the collected events to the reply's limits, stores the new cursor in the session's meta
// and writes the summary, data and detail. Boots and crashes are taken from the shaped events, so
// the summary speaks only of what this reply carries.
reply::Reply read_session(ReadContext& context, const Watch& watch, const Collected& collected) {
  auto shaped = shape::shape_events(collected.events, context.meta.root, context.max_events,
                                    context.max_bytes);
  // When shaping stops early, the cursor goes back to the first event left out. With events 10 to
  // 14 and three consumed, it becomes 13 and not the position after 14.
  std::uint64_t cursor = shaped.consumed < collected.events.size()
                             ? collected.events[shaped.consumed].seq
                             : collected.next;
  context.meta.cursor = cursor;
  bool more = collected.more || shaped.truncated;

  // What the reply shows and moves the cursor past; the rest comes again with the next read.
  std::size_t count = shaped.consumed;
  bool cut = count < collected.events.size();
  // The summary counts what the reply returns: a run of equal lines is one event of it.
  const std::size_t shown = shaped.events.size();
  std::string summary = fmt::format(
      "{} {} from {} (session {}{}): {}.", shown, shown == 1 ? "event" : "events", context.port,
      context.session, context.since_boot ? ", since boot" : "", shape::summarize(shaped.counts));
  const auto& expect = watch.expect();
  // The rejection comes first because a rejected read may already have matched some expected
  // patterns.
  if (collected.rejected) {
    summary += fmt::format(" Rejected: `{}` matched \"{}\".", echoed(collected.rejected->pattern),
                           collected.rejected->line);
  } else if (collected.last) {
    summary += expect.size() == 1
                   ? fmt::format(" Matched `{}`.", echoed(*collected.last))
                   : fmt::format(" Matched all {} expected patterns, the last `{}`.",
                                 expect.size(), echoed(*collected.last));
  } else if (!expect.empty()) {
    std::string progress = collected.matched.empty()
                               ? ""
                               : fmt::format("{} of {} expected patterns matched; ",
                                             collected.matched.size(), expect.size());
    // The index is in range: `last` is unset and the list is not empty, so at least one pattern is
    // unmatched, and this is the one the read was waiting for.
    std::string pattern = echoed(expect[collected.matched.size()].text());
    summary += collected.more
                   ? fmt::format(" {}No line matched `{}` before max_events ({}) stopped the read.",
                                 progress, pattern, context.max_events)
                   : fmt::format(" {}No line matched `{}` within {} s.", progress, pattern,
                                 context.wait_s);
  }
  auto reasons = shape::boot_reasons(shaped.events);
  summary += boot_sentence(reasons);
  summary += crash_sentence(shaped.events);
  if (collected.dropped != 0) {
    summary += fmt::format(" {} older events left the buffer before this read.", collected.dropped);
  }
  // A cut by size is named in preference to the event limit. The limit is named here only without
  // expected patterns, since the sentence about the unmatched pattern covers it otherwise.
  if (cut) {
    summary += fmt::format(" max_bytes ({}) cut the reply after {} of the {} events read.",
                           context.max_bytes, count, collected.events.size());
  } else if (collected.more && expect.empty()) {
    summary += fmt::format(" max_events ({}) stopped the read.", context.max_events);
  }
  if (more) summary += " More events are waiting; call monitor_read again.";

  Json boots = Json::array();
  for (auto r : reasons) boots.push_back(korl_core::boot::name(r));
  Json rejected = nullptr;
  if (collected.rejected) {
    rejected = Json{{"pattern", echoed(collected.rejected->pattern)},
                    {"line", collected.rejected->line}};
  }
  std::string detail = shaped.text.empty() ? "(no events)" : shaped.text;
  // `expected` lists the patterns matched so far, while `matched` stays null until all have
  // matched. The shaped events are moved out here, so everything derived from them has to be
  // computed above.
  reply::Reply reply(std::move(summary),
                     Json{{"session", context.session},
                          {"port", context.port},
                          {"cursor", cursor},
                          {"dropped", collected.dropped},
                          {"expected", collected.matched},
                          {"matched", collected.last ? Json(*collected.last) : Json(nullptr)},
                          {"rejected", std::move(rejected)},
                          {"boots", std::move(boots)},
                          {"more", more},
                          {"events", std::move(shaped.events)}});
  reply.set_detail(std::move(detail));
  // A rejected line fails the read, as the reject argument promises.
  if (collected.rejected) {
    // The failure is set on the finished reply instead of being returned as an Error, so the agent
    // still gets the events and cursor along with it.
    korl_core::Error error{
        korl_core::error::Rejected{collected.rejected->pattern, collected.rejected->line}};
    reply.set("error", korl_core::ErrorReport{error.code(), agent_sentence(error)});
    reply.set_error(true);
  }
  return reply;
}

}  // namespace korl_mcp::tools
