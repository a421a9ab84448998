// The build step and the build tool: cargo's release build with its compiler messages, size and
// output lines kept small enough for an agent's context.
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/project/cargo.hpp"
#include "mcp/tools.hpp"

namespace korl_mcp::tools {

using korl_core::Error;
using korl_core::Result;
using korl_core::cargo::Diagnostic;
using korl_core::size::Size;
using Json = nlohmann::ordered_json;
namespace event = korl_core::event;

namespace {

// The cap applies to the diagnostics of a reply's data and, separately, to those of its rendered
// text, while the counts in the summaries are taken before it.
constexpr std::size_t kListed = 10;
constexpr std::size_t kRenderedBytes = 12288;
constexpr std::size_t kLastLines = 30;

// An event's fields as a JSON object, without its "event" tag.
Json fields_of(event::Event e) {
  // The event goes through its serialized text, so the fields have the same names and shapes here
  // as wherever that text is used.
  Json j = Json::parse(event::to_json(e));
  j.erase("event");
  return j;
}

Json diagnostics_json(const std::vector<Diagnostic>& list) {
  Json out = Json::array();
  for (const auto& d : list) out.push_back(fields_of(d));
  return out;
}

// Below 1 MiB the size rounds up to whole KiB, so 1 byte shows as 1 KiB and only 0 shows as 0 KiB;
// from there on it has one decimal, 1572864 bytes giving 1.5 MiB.
std::string amount(std::uint64_t bytes) {
  if (bytes < (1u << 20)) return fmt::format("{} KiB", (bytes + 1023) / 1024);
  return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1u << 20));
}

reply::Reply failure_reply(const Error& error, const std::vector<Diagnostic>& diagnostics,
                           const std::optional<Size>& size, const std::vector<std::string>& lines) {
  std::vector<Diagnostic> listed;
  std::size_t errors = 0;
  // Two passes put the errors ahead of everything else and keep the compiler's order within each
  // group, so the cut to kListed drops warnings first. `errors` is counted before the cut and
  // stays the full number.
  for (const auto& d : diagnostics) {
    if (d.level == "error") {
      listed.push_back(d);
      ++errors;
    }
  }
  for (const auto& d : diagnostics) {
    if (d.level != "error") listed.push_back(d);
  }
  if (listed.size() > kListed) listed.resize(kListed);

  std::string summary;
  if (error.is<korl_core::error::ImageTooLarge>()) {
    summary = error.message() + " " + (size ? size_text(*size) : std::string());
  } else if (errors > 0) {
    // With at least one error counted, the front of the list is an error, which
    // diagnostics_summary needs for its "First:" part.
    summary = "The build failed" + diagnostics_summary("error", errors, listed.front());
  } else {
    summary = error.message();
  }
  // The last output lines stand in only when the compiler gave no diagnostics; otherwise the tail
  // stays empty and the detail holds the rendered messages.
  std::vector<std::string> last = last_lines(lines);
  std::string detail =
      listed.empty() ? fmt::format("{}", fmt::join(last, "\n")) : rendered_text(listed);
  reply::Reply reply(std::string(korl_core::text::trim(summary)),
                     Json{{"error", Json(error.report())},
                          {"diagnostics", diagnostics_json(listed)},
                          {"size", size ? fields_of(*size) : Json(nullptr)},
                          {"tail", listed.empty() ? Json(last) : Json::array()}});
  reply.set_detail(std::move(detail));
  reply.set_error(true);
  return reply;
}

}  // namespace

std::string size_text(const Size& size) {
  std::string out = "flash " + amount(size.flash);
  if (size.app_partition) {
    // A partition of 0 bytes would divide by zero, so 1 takes its place in the percentage. A flash
    // of 524288 bytes in a partition of 1048576 reads "flash 512 KiB of the 1.0 MiB app partition
    // (50%)".
    double partition = *size.app_partition == 0 ? 1.0 : static_cast<double>(*size.app_partition);
    out += fmt::format(" of the {} app partition ({:.0f}%)", amount(*size.app_partition),
                       static_cast<double>(size.flash) * 100.0 / partition);
  }
  return out + ", RAM " + amount(size.ram);
}

// The result starts with a space and " with" because callers append it to an unfinished sentence.
// `first` must exist, so callers check that their list is not empty; `count` may exceed what the
// reply lists.
std::string diagnostics_summary(std::string_view word, std::size_t count, const Diagnostic& first) {
  std::string counted = count == 1 ? fmt::format("1 {}", word) : fmt::format("{} {}s", count, word);
  std::string code = first.code ? *first.code + " " : std::string();
  auto place = first.place();
  return fmt::format(" with {}. First: {}{}{}.", counted, code, first.message,
                     place ? " at " + *place : std::string());
}

std::string rendered_text(const std::vector<Diagnostic>& diagnostics) {
  std::string out;
  std::size_t shown = 0;
  for (const auto& d : diagnostics) {
    if (shown++ == kListed) break;
    std::string text;
    if (d.rendered) {
      text = *d.rendered;
    } else {
      text = fmt::format("{}: {}", d.level, d.message);
      if (auto place = d.place()) text += "\n  --> " + *place;
    }
    // Stopping at the first text that would pass the budget keeps every message whole, and skips
    // later ones even if they would fit.
    if (out.size() + text.size() > kRenderedBytes) break;
    auto end = text.find_last_not_of(" \t\r\n\v\f");
    out += text.substr(0, end == std::string::npos ? 0 : end + 1);
    out += "\n\n";
  }
  auto end = out.find_last_not_of(" \t\r\n\v\f");
  return out.substr(0, end == std::string::npos ? 0 : end + 1);
}

std::vector<std::string> last_lines(const std::vector<std::string>& lines) {
  // The size check keeps the iterator from going before the beginning: 42 lines start at index 12,
  // while 30 or fewer are all kept.
  auto from = lines.size() > kLastLines ? lines.end() - kLastLines : lines.begin();
  return {from, lines.end()};
}

void feed_build_event(jobs::Job& job, BuildFacts& facts, event::Event e) {
  if (auto* line = std::get_if<event::Line>(&e)) {
    job.push_line(std::move(line->text));
  } else if (auto* warning = std::get_if<event::Warning>(&e)) {
    job.push_line("warning: " + warning->message);
  } else if (auto* d = std::get_if<event::Diagnostic>(&e)) {
    // The compiler's closing summary is left out, as it would inflate the error and warning
    // counts.
    if (!(*d)->is_summary()) facts.diagnostics.push_back(std::move(**d));
  } else if (auto* size = std::get_if<Size>(&e)) {
    facts.size = *size;
  }
}

// There are three outcomes: the built facts, a ready reply when the build itself failed, or an
// error for anything else. A caller must look for the reply even when the result holds a value.
Result<std::variant<Built, reply::Reply>> build_step(const korl_core::cargo::Project& project,
                                                     const std::vector<std::string>& extra,
                                                     jobs::Job& job) {
  auto started = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
  BuildFacts facts;
  auto result = korl_core::cargo::build(
      project, extra, false,
      korl_core::exec::Stoppable{[&](std::string line) { feed_line(job, lines, std::move(line)); },
                                 job.cancel_flag()},
      [&](event::Event e) { feed_build_event(job, facts, std::move(e)); });
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (result) {
    // The size that the build returns wins; the one gathered from the events fills in when it
    // returns none.
    return Built{*result ? *result : facts.size, std::move(facts.diagnostics),
                 static_cast<std::uint64_t>(elapsed.count())};
  }
  const Error& error = result.error();
  // Only these two errors have compiler messages or a size worth shaping into a reply; the others
  // go to the caller unchanged, so it can still test their kind.
  if (error.is<korl_core::error::BuildFailed>() || error.is<korl_core::error::ImageTooLarge>()) {
    return failure_reply(error, facts.diagnostics, facts.size, lines);
  }
  return korl_core::fail(std::move(result).error());
}

Result<reply::Reply> build(CallContext& context, const params::Build& record, jobs::Job& job) {
  auto folder = context.server->project_dir(record.dir);
  auto project = KORL_TRY(korl_core::cargo::Project::open(folder));
  auto step = KORL_TRY(build_step(project, record.extra, job));
  // The failure travels as an ordinary value, already marked as an error by failure_reply.
  if (auto* failed = std::get_if<reply::Reply>(&step)) return std::move(*failed);
  auto& built = std::get<Built>(step);
  std::vector<Diagnostic> warnings;
  for (const auto& d : built.diagnostics) {
    // Whatever is not an error counts as a warning here, whatever its level.
    if (d.level != "error") warnings.push_back(d);
  }
  std::string summary =
      fmt::format("Built {} in {}", project.label(), jobs::elapsed_text(built.elapsed_ms));
  if (built.size) summary += ": " + size_text(*built.size);
  summary += warnings.empty() ? std::string(", no warnings.")
                              : diagnostics_summary("warning", warnings.size(), warnings.front());
  // The cut comes after the summary is written: with 14 warnings the summary says 14 and the data
  // lists the first 10.
  if (warnings.size() > kListed) warnings.resize(kListed);
  auto binary = project.release_binary();
  Json project_json = KORL_TRY(korl_core::cargo::json_form(project));
  return reply::Reply(std::move(summary),
                      Json{{"project", std::move(project_json)},
                           {"binary", binary ? Json(binary->string()) : Json(nullptr)},
                           {"size", built.size ? fields_of(*built.size) : Json(nullptr)},
                           {"elapsed_ms", built.elapsed_ms},
                           {"diagnostics", diagnostics_json(warnings)}});
}

}  // namespace korl_mcp::tools
