#include "support/temp_home.hpp"

#include "core/toolchain/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "support/wait.hpp"

namespace korl_test {
namespace fs = std::filesystem;

namespace {

// The other threads of this process that may read the environment. setenv may move the array
// under a reader (glibc frees the old one), which ends in a crash far from the test that changed
// it, and only on a run whose timing finds it. Not counted: korl's spawner, which reads it only
// for a fork another thread asks for; Qt's D-Bus thread, which stays once a connection was made
// and reads it only to find the session or system bus, while the tests connect by address; and
// the test support's own threads ("test ..."), which never read it.
[[maybe_unused]] std::vector<std::string> environment_readers() {
  std::vector<std::string> found;
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == self) continue;
    std::string name;
    std::getline(std::ifstream(it->path() / "comm"), name);
    // (Empty: the thread ended while it was listed.)
    if (name.empty() || name == "korl spawner" || name == "QDBusConnection" ||
        name.starts_with("test ")) {
      continue;
    }
    found.push_back(name);
  }
  return found;
}

// Fails the test when threads that may read the environment run while it changes, naming them.
// A thread on its way out (one that told the test its child ended, say) is given time to go.
void check_alone(const std::string& name) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs a thread of its own; the AddressSanitizer build runs the same tests
  // with the check.
  (void)name;
#else
  if (environment_readers().empty()) return;
  if (eventually([] { return environment_readers().empty(); }, std::chrono::seconds(10))) return;
  const auto readers = environment_readers();
  std::string names;
  for (const auto& n : readers) names += (names.empty() ? "" : ", ") + n;
  const std::string told = name + " is changed while other threads of the test may read the " +
                           "environment: " + names + ". Set it before they start (or after " +
                           "they end), or give the code the value another way.";
  ADD_FAILURE() << told;
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = ::getenv(name_.c_str())) old_ = v;
  set(std::move(value));
}

ScopedEnv::~ScopedEnv() { set(old_); }

void ScopedEnv::set(std::optional<std::string> value) {
  check_alone(name_);
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "korl-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& rel, const std::string& content) const {
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

TempHome::TempHome()
    : home_("HOME", (dir_.path() / "home").string()),
      korl_home_("KORL_HOME", (dir_.path() / "home" / ".korl").string()),
      cargo_home_("CARGO_HOME", (dir_.path() / "home" / ".cargo").string()),
      no_update_check_("KORL_NO_UPDATE_CHECK", "1") {
  fs::create_directories(home());
  korl_core::env::detail::forget_cached();
}

TempHome::~TempHome() {
  korl_core::env::detail::forget_cached();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace korl_test
