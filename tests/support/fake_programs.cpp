/*
 * Stands in for outside command line tools by steering fake programs through files and environment
 * variables. The constructor puts the fakes' folder ahead of the old PATH and sets variables
 * naming a scenario folder and a call log. The setters all go through put(), which writes one
 * small file per behaviour into the scenario folder. Once the code under test has run, calls()
 * reads the log back under a lock and parses it line by line.
 */
#include "support/fake_programs.hpp"

#include "core/toolchain/env.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace korl_test {
namespace fs = std::filesystem;

namespace {
std::string path_with_fakes() {
  std::string p = FakePrograms::bin_dir().string();
  // With PATH unset or empty no colon is added: an empty PATH element would mean the current
  // folder.
  if (const char* old = ::getenv("PATH"); old != nullptr && *old != '\0') {
    p += ':';
    p += old;
  }
  return p;
}
}  // namespace

// Members initialize in declaration order, so path_ is computed from the old PATH before path_env_
// replaces it.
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

// The file name carries the program, the call and the kind: exit_code("cargo", 101, 2) writes
// "101" to scenario/cargo#2.exit, and without a call number to scenario/cargo.exit.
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
    // create_symlink throws when the name exists, so an older link goes first. An error from the
    // removal is ignored here because a name still in the way makes the next line throw.
    fs::remove(folder / name, ec);
    fs::create_symlink(bin_dir() / name, folder / name);
  }
}

// The fakes append their lines holding an exclusive lock on the log; reading under a shared
// lock never sees a line half written by a fake that runs while the test polls.
std::string FakePrograms::read_log() const {
  const int fd = ::open(log_.c_str(), O_RDONLY | O_CLOEXEC);
  // A log that cannot be opened, as before the first call, reads as empty, so calls() returns an
  // empty list.
  if (fd < 0) return {};
  ::flock(fd, LOCK_SH);
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

std::vector<FakeCall> FakePrograms::calls(const std::string& program) const {
  std::vector<FakeCall> out;
  std::istringstream lines(read_log());
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto j = korl_core::json::parse_strict(line);
    // Lines are parsed before the program filter applies, so a broken line throws even when it
    // belongs to another program.
    if (!j) throw std::runtime_error("unreadable fake call log line: " + line);
    FakeCall c;
    c.program = j->at("program").get<std::string>();
    if (!program.empty() && c.program != program) continue;
    c.args = j->at("args").get<std::vector<std::string>>();
    c.cwd = j->at("cwd").get<std::string>();
    for (const auto& [k, v] : j->at("env").items()) c.env[k] = v.get<std::string>();
    // Moved last, since the fields above are read out of it.
    c.raw = std::move(*j);
    out.push_back(std::move(c));
  }
  return out;
}

std::string FakePrograms::hanging(const std::filesystem::path& pid_file) {
  const std::string file = pid_file.string();
  // exec replaces the shell with sleep, so the id written by $$ stays that of the waiting process.
  // The path sits in single quotes and must not contain one itself.
  return "echo $$ > '" + file + ".new'\nmv '" + file + ".new' '" + file + "'\nexec sleep 600\n";
}

}  // namespace korl_test
