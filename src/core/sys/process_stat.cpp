#include "core/sys/process_stat.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace korl_core::process_stat {

std::optional<Stat> read(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // "pid (comm) state ppid pgrp ...": comm may hold anything, a closing parenthesis included, so
  // the fields are counted after its last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  Stat stat;
  long parent = 0, group = 0;
  if (!(fields >> stat.state >> parent >> group)) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  // The start time is the 22nd field; the group was the 5th.
  std::string skipped;
  for (int i = 6; i < 22; ++i) fields >> skipped;
  if (!(fields >> stat.started)) return std::nullopt;
  return stat;
}

bool each(const std::function<void(pid_t, const Stat&)>& visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc", ec);
  if (ec) return false;
  for (const std::filesystem::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (auto stat = read(pid)) visit(pid, *stat);
  }
  return true;
}

}  // namespace korl_core::process_stat
