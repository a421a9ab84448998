// The toolchain tools: doctor checks the environment without changing it, and setup installs
// what is missing, one line of progress per step.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/sys/paths.hpp"
#include "core/toolchain/doctor.hpp"
#include "core/toolchain/env.hpp"
#include "core/toolchain/tools.hpp"
#include "core/toolchain/update_cache.hpp"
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long doctor's checks answer again without asking the programs: an agent asks doctor time
// and again, and every answer starts up to nine programs. Anything that changes on disk what the
// checks read shows at once; the limit bounds what the file system does not show.
constexpr auto kChecksKeep = std::chrono::seconds(10);

// Identity and last change of one file or folder, or a mark that it is missing. The change time
// is there because installers may keep a file's modification time.
void fingerprint_of(std::string& out, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    out += fmt::format("{}:-\n", path.string());
    return;
  }
  out += fmt::format("{}:{}:{}:{}:{}.{}:{}.{}\n", path.string(), st.st_dev, st.st_ino, st.st_size,
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// What doctor's answer rests on, as the file system shows it: the programs it asks for their
// versions (rustup's proxies among them, whose answer follows rustup's settings), rustup's
// settings and toolchains with each toolchain's installed components and targets, the update
// check's record of the latest tools and the Xtensa export file.
std::string checks_fingerprint() {
  std::string out;
  auto vars = korl_core::env::get();
  const korl_core::exec::EnvMap none;
  const korl_core::exec::EnvMap& env = vars ? **vars : none;
  for (const char* program : {"rustup", "cargo"}) {
    if (auto found = korl_core::env::find_on_path(env, program)) {
      fingerprint_of(out, *found);
    } else {
      out += fmt::format("{}:-\n", program);
    }
  }
  for (korl_core::tools::Tool tool :
       {korl_core::tools::Tool::Espflash, korl_core::tools::Tool::CargoEspflash,
        korl_core::tools::Tool::EspGenerate, korl_core::tools::Tool::Espup}) {
    fingerprint_of(out, korl_core::tools::path(tool));
  }
  fs::path rustup_home;
  if (auto set = env.find("RUSTUP_HOME"); set != env.end() && !set->second.empty()) {
    rustup_home = set->second;
  } else if (auto user = korl_core::paths::user_home()) {
    rustup_home = *user / ".rustup";
  }
  if (!rustup_home.empty()) {
    fingerprint_of(out, rustup_home / "settings.toml");
    fingerprint_of(out, rustup_home / "toolchains");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(rustup_home / "toolchains", ec)) {
      const fs::path rustlib = entry.path() / "lib" / "rustlib";
      fingerprint_of(out, rustlib);
      fingerprint_of(out, rustlib / "components");
    }
  }
  fingerprint_of(out, korl_core::update::cache_path());
  fingerprint_of(out, korl_core::paths::home() / "export-esp.sh");
  return out;
}

// The last checks, what they rested on and when they were made. Setup forgets them.
struct KeptChecks {
  std::mutex mutex;  // guards the rest
  std::condition_variable made_now;  // with mutex: the checks under way ended
  std::optional<std::vector<korl_core::doctor::Check>> checks;
  std::string fingerprint;
  Clock::time_point made{};
  std::uint64_t forgotten = 0;  // how many times setup forgot them: checks made across one stay out
  // Checks are under way: one doctor at a time starts the programs, and the calls that come
  // meanwhile take its answer rather than start up to nine programs each.
  bool making = false;
};

KeptChecks& kept_checks() {
  static KeptChecks kept;
  return kept;
}

std::vector<korl_core::doctor::Check> current_checks() {
  std::string fingerprint = checks_fingerprint();
  KeptChecks& kept = kept_checks();
  std::uint64_t forgotten = 0;
  {
    std::unique_lock lock(kept.mutex);
    for (;;) {
      if (kept.checks && kept.fingerprint == fingerprint &&
          Clock::now() - kept.made < kChecksKeep) {
        return *kept.checks;
      }
      if (!kept.making) break;
      kept.made_now.wait(lock);
    }
    kept.making = true;
    forgotten = kept.forgotten;
  }
  struct Made {
    KeptChecks& kept;
    ~Made() {
      {
        std::lock_guard lock(kept.mutex);
        kept.making = false;
      }
      kept.made_now.notify_all();
    }
  } made{kept};
  const auto started = Clock::now();
  auto checks = korl_core::doctor::checks();
  // Checks made after a change on disk that came while they ran may not show it: keep them only
  // when what they rest on still looks the same.
  if (checks_fingerprint() == fingerprint) {
    std::lock_guard lock(kept.mutex);
    if (kept.forgotten != forgotten) return checks;
    kept.checks = checks;
    kept.fingerprint = std::move(fingerprint);
    kept.made = started;
  }
  return checks;
}

void forget_checks() {
  KeptChecks& kept = kept_checks();
  std::lock_guard lock(kept.mutex);
  kept.checks.reset();
  ++kept.forgotten;
}

// A check's fix as the tool that makes it: the core names the setup command.
std::string fix_for_agents(std::string_view fix) {
  constexpr std::string_view kSetup = "korl setup";
  constexpr std::string_view kChip = " --chip ";
  if (!fix.starts_with(kSetup)) return std::string(fix);
  std::string_view rest = fix.substr(kSetup.size());
  if (rest.empty()) return "run the setup tool";
  if (rest.starts_with(kChip)) {
    return fmt::format("run the setup tool with chip `{}`", rest.substr(kChip.size()));
  }
  return std::string(fix);
}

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
  auto checks = current_checks();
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
  for (const auto& check : checks) {
    Json entry = check;
    entry["fix"] = fix_for_agents(check.fix);
    list.push_back(std::move(entry));
  }
  return reply::Reply(std::move(summary), Json{{"checks", std::move(list)}});
}

Result<reply::Reply> setup(CallContext&, const params::Setup& record, jobs::Job& job) {
  std::optional<progress::Ready> summary;
  // What setup changes need not all show on disk where the kept checks look (rustup keeps its
  // own records): the next doctor asks the programs again, also after a setup that failed.
  struct Forget {
    ~Forget() { forget_checks(); }
  } forget;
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
