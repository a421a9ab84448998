// Fake external programs for tests: cargo, espflash, cargo-espflash, espup, rustup, esp-generate,
// claude and codex, all played by tests/support/fake_program.py. Downloads run the real curl
// against a release service on 127.0.0.1 (support/release_server.hpp).
//
// A FakePrograms object gives the test a scenario folder and a call log, and puts the fakes'
// folder first on PATH for its lifetime. Tell a fake what to do before the code under test runs
// it:
//
//   korl_test::TempHome home;
//   korl_test::FakePrograms fakes;
//   fakes.stdout_of("cargo", "   Compiling blinky v0.1.0\n");
//   fakes.exit_code("cargo", 101);
//   fakes.script("espflash", "echo \"$@\" >&2; exit 2", 1);   // only the first call
//   ... run korl code ...
//   auto calls = fakes.calls("cargo");   // every cargo call, in order, with args, cwd and env
//
// Make it after the TempHome so that the toolchain environment korl composes sees the fakes.
// Managed tools are run from $KORL_HOME/bin by path rather than found on PATH; install_into()
// links fakes into such a folder.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "support/temp_home.hpp"

namespace korl_test {

struct FakeCall {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;
  korl_core::json::Json raw;  // the logged line as read
};

class FakePrograms {
 public:
  // Like TempHome, rebuilds the cached toolchain environment on the way in and out.
  FakePrograms();
  ~FakePrograms();
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // The folder holding every fake (read-only; shared by all tests).
  static std::filesystem::path bin_dir();
  // Every program a fake exists for.
  static const std::vector<std::string>& names();

  const std::filesystem::path& scenario() const { return scenario_; }
  const std::filesystem::path& log_path() const { return log_; }
  // PATH as set for this object's lifetime: the fakes' folder, then the PATH from before.
  const std::string& path_value() const { return path_; }

  // What `program` does; `call` limits it to the n-th call (from 1), otherwise every call.
  void stdout_of(const std::string& program, const std::string& bytes,
                 std::optional<int> call = {}) const;
  void stderr_of(const std::string& program, const std::string& bytes,
                 std::optional<int> call = {}) const;
  void exit_code(const std::string& program, int code, std::optional<int> call = {}) const;
  // A bash script run in the fake's place with the same arguments; KORL_FAKE_CALL holds the
  // call number.
  void script(const std::string& program, const std::string& body,
              std::optional<int> call = {}) const;

  // A script body for a tool that hangs, as one stuck in a build or following a board: it writes
  // its process id to `pid_file` (whole, by a rename) and waits ten minutes under that id.
  static std::string hanging(const std::filesystem::path& pid_file);

  // Links the named fakes (all when empty) into `folder`, creating it.
  static void install_into(const std::filesystem::path& folder,
                           const std::vector<std::string>& programs = {});

  // Every logged call, in the order made; only those of `program` when given.
  std::vector<FakeCall> calls(const std::string& program = {}) const;

 private:
  std::string read_log() const;
  void put(const std::string& program, std::optional<int> call, const std::string& kind,
           const std::string& content) const;

  TempDir dir_;
  std::filesystem::path scenario_;
  std::filesystem::path log_;
  std::string path_;
  ScopedEnv path_env_, log_env_, scenario_env_;
};

// The fakes as a fixture's first base, for a fixture whose members or base start threads (an
// application, a hub): PATH is set before those threads run and put back after they end.
//
//   struct BuildTest : korl_test::WithFakePrograms, WorkspaceTest {};
struct WithFakePrograms {
  FakePrograms fakes;
};

}  // namespace korl_test
