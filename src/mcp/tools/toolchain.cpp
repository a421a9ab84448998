// The toolchain tools: doctor checks the environment without changing it, and setup installs
// what is missing, one line of progress per step.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/toolchain/doctor.hpp"
#include "mcp/tools.hpp"

namespace korl_mcp::tools {

using korl_core::Result;
using Json = nlohmann::ordered_json;
namespace progress = korl_core::setup::progress;

namespace {

struct SetupLine {
  std::string operator()(const progress::ReadingManifest&) const {
    return "reading the tool manifest";
  }
  std::string operator()(const progress::ToolCurrent& e) const {
    return fmt::format("{} {} is current", name(e.tool), e.version);
  }
  std::string operator()(const progress::ToolInstalling& e) const {
    return fmt::format("downloading {} {}", name(e.tool), e.version);
  }
  std::string operator()(const progress::ToolInstalled& e) const {
    return fmt::format("installed {} {}", name(e.tool), e.version);
  }
  std::string operator()(const progress::RustSrcPresent&) const { return "rust-src is installed"; }
  std::string operator()(const progress::RustSrcAdding&) const { return "adding rust-src"; }
  std::string operator()(const progress::RustSrcAdded&) const { return "added rust-src"; }
  std::string operator()(const progress::TargetsPresent& e) const {
    return fmt::format("targets present: {}", fmt::join(e.targets, ", "));
  }
  std::string operator()(const progress::TargetsAdding& e) const {
    return fmt::format("adding targets {}", fmt::join(e.targets, ", "));
  }
  std::string operator()(const progress::TargetsAdded& e) const {
    return fmt::format("added targets {}", fmt::join(e.targets, ", "));
  }
  std::string operator()(const progress::XtensaPresent&) const {
    return "the esp toolchain is installed";
  }
  std::string operator()(const progress::XtensaInstalling&) const {
    return "installing the esp toolchain with espup";
  }
  std::string operator()(const progress::XtensaInstalled& e) const {
    return fmt::format("installed the esp toolchain; exports in {}", e.export_file.string());
  }
  std::string operator()(const progress::ShellUpdated& e) const {
    return fmt::format("added the shell line to {}", e.file.string());
  }
  std::string operator()(const progress::ShellFailed& e) const {
    return fmt::format("could not add the shell line: {}", e.message);
  }
  std::string operator()(const progress::Ready& e) const {
    return fmt::format("ready for {} with tools in {}", fmt::join(e.chips, ", "),
                       e.tool_folder.string());
  }
  static std::string_view name(korl_core::tools::Tool tool) { return korl_core::tools::name(tool); }
};

}  // namespace

std::string setup_line(const korl_core::setup::Progress& report) {
  return std::visit(SetupLine{}, report);
}

void feed_setup_progress(jobs::Job& job, std::optional<korl_core::setup::progress::Ready>& summary,
                         const korl_core::setup::Progress& report) {
  std::string line = setup_line(report);
  job.push_line(line);
  job.set_progress(std::move(line), std::nullopt);
  if (const auto* ready = std::get_if<progress::Ready>(&report)) summary = *ready;
}

reply::Reply doctor() {
  auto checks = korl_core::doctor::checks();
  std::vector<std::string_view> failing;
  std::size_t required = 0;
  for (const auto& check : checks) {
    if (check.optional) continue;
    ++required;
    if (!std::holds_alternative<korl_core::doctor::status::Ok>(check.status)) {
      failing.push_back(check.name);
    }
  }
  std::string summary =
      failing.empty()
          ? fmt::format("All {} required checks pass; korl can build and flash RISC-V chips.",
                        required)
          : fmt::format("{} {} need attention: {}. Run the setup tool to install them.",
                        failing.size(), failing.size() == 1 ? "check" : "checks",
                        fmt::join(failing, ", "));
  Json list = Json::array();
  for (const auto& check : checks) list.push_back(check);
  return reply::Reply(std::move(summary), Json{{"checks", std::move(list)}});
}

Result<reply::Reply> setup(CallContext&, const params::Setup& record, jobs::Job& job) {
  std::optional<progress::Ready> summary;
  // The agent server never edits shell start-up files.
  KORL_CHECK(korl_core::setup::run(
      record.chip ? std::optional<std::string_view>(*record.chip) : std::nullopt, false,
      [&](const korl_core::setup::Progress& report) {
        feed_setup_progress(job, summary, report);
      }));
  std::vector<std::string> chips = summary ? summary->chips : std::vector<std::string>{};
  std::string bin = summary ? summary->tool_folder.string() : std::string();
  std::string text =
      fmt::format("Setup is done: the tools are in {} and the toolchain is ready for {}.", bin,
                  fmt::join(chips, ", "));
  return reply::Reply(
      std::move(text),
      Json{{"chips", std::move(chips)}, {"bin", std::move(bin)}, {"log", job.lines()}});
}

}  // namespace korl_mcp::tools
