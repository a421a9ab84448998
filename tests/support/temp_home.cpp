#include "support/temp_home.hpp"

#include "core/toolchain/env.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace korl_test {
namespace fs = std::filesystem;

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = ::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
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
