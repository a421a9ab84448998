#include "core/sys/process_stat.hpp"

#include <filesystem>
#include <sstream>
#include <string>

#include "core/base/files.hpp"

namespace korl_core::process_stat {

std::optional<Stat> read(pid_t pid) {
  // Read without a stream's exceptions: a process that ends while its line is read fails the read
  // (ESRCH), which is only a process gone.
  auto text = files::read_all("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const std::string line = text->substr(0, text->find('\n'));
  // "pid (comm) state ppid pgrp ...": comm may hold anything, a closing parenthesis included, so
  // the fields are counted after its last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  Stat stat;
  long parent = 0, group = 0, session = 0;
  if (!(fields >> stat.state >> parent >> group >> session)) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  stat.session = static_cast<pid_t>(session);
  // The start time is the 22nd field; the session was the 6th.
  std::string skipped;
  for (int i = 7; i < 22; ++i) fields >> skipped;
  if (!(fields >> stat.started)) return std::nullopt;
  return stat;
}

bool stopped(pid_t pid) {
  auto stat = read(pid);
  return stat && (stat->state == 'T' || stat->state == 't');
}

bool each(const std::function<void(pid_t, const Stat&)>& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return false;
  // Stepped with an error code: the table changes under the walk, and a failed step only ends it.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (auto stat = read(pid)) visit(pid, *stat);
  }
  return true;
}

}  // namespace korl_core::process_stat
