#include "support/fake_programs.hpp"

#include "core/toolchain/env.hpp"

#include <stdlib.h>

#include <sstream>
#include <stdexcept>

namespace korl_test {
namespace fs = std::filesystem;

namespace {
std::string path_with_fakes() {
  std::string p = FakePrograms::bin_dir().string();
  if (const char* old = ::getenv("PATH"); old != nullptr && *old != '\0') {
    p += ':';
    p += old;
  }
  return p;
}
}  // namespace

FakePrograms::FakePrograms()
    : scenario_(dir_.path() / "scenario"),
      log_(dir_.path() / "calls.jsonl"),
      path_(path_with_fakes()),
      path_env_("PATH", path_),
      log_env_("KORL_FAKE_LOG", log_.string()),
      scenario_env_("KORL_FAKE_SCENARIO", scenario_.string()) {
  fs::create_directories(scenario_);
  korl_core::env::detail::forget_cached();
}

FakePrograms::~FakePrograms() {
  korl_core::env::detail::forget_cached();
}

fs::path FakePrograms::bin_dir() {
  return KORL_TEST_BIN_DIR;
}

const std::vector<std::string>& FakePrograms::names() {
  static const std::vector<std::string> all = {"cargo",  "espflash",     "cargo-espflash", "espup",
                                               "rustup", "esp-generate", "claude",         "codex"};
  return all;
}

void FakePrograms::put(const std::string& program, std::optional<int> call, const std::string& kind,
                       const std::string& content) const {
  std::string name = program;
  // Appended piece by piece: GCC 12 at -O3 warns falsely about "#" + std::to_string(...).
  if (call) name.append("#").append(std::to_string(*call));
  dir_.write("scenario/" + name + "." + kind, content);
}

void FakePrograms::stdout_of(const std::string& program, const std::string& bytes,
                             std::optional<int> call) const {
  put(program, call, "stdout", bytes);
}
void FakePrograms::stderr_of(const std::string& program, const std::string& bytes,
                             std::optional<int> call) const {
  put(program, call, "stderr", bytes);
}
void FakePrograms::exit_code(const std::string& program, int code, std::optional<int> call) const {
  put(program, call, "exit", std::to_string(code) + "\n");
}
void FakePrograms::script(const std::string& program, const std::string& body,
                          std::optional<int> call) const {
  put(program, call, "sh", body);
}

void FakePrograms::install_into(const fs::path& folder, const std::vector<std::string>& programs) {
  fs::create_directories(folder);
  for (const auto& name : programs.empty() ? names() : programs) {
    std::error_code ec;
    fs::remove(folder / name, ec);
    fs::create_symlink(bin_dir() / name, folder / name);
  }
}

std::vector<FakeCall> FakePrograms::calls(const std::string& program) const {
  std::vector<FakeCall> out;
  std::istringstream lines(read_file(log_));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto j = korl_core::json::parse_strict(line);
    if (!j) throw std::runtime_error("unreadable fake call log line: " + line);
    FakeCall c;
    c.program = j->at("program").get<std::string>();
    if (!program.empty() && c.program != program) continue;
    c.args = j->at("args").get<std::vector<std::string>>();
    c.cwd = j->at("cwd").get<std::string>();
    for (const auto& [k, v] : j->at("env").items()) c.env[k] = v.get<std::string>();
    c.raw = std::move(*j);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace korl_test
