/*
 * Works out where korl's folders lie from the environment, then the password database and, as a
 * last resort, a private folder under /tmp. The fixed names are all built on home(), which looks
 * everything up again on each call, so a changed KORL_HOME moves them together. The one thing
 * remembered between calls is the mkdtemp fallback folder, since a second mkdtemp would give a
 * different home.
 */
#include "core/sys/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korl_core::paths {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_nonempty(const char* name) {
  const char* v = ::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> passwd_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. The buffer doubles, for example from 16384 bytes, until
    // it reaches 1048576; a further ERANGE then ends in nullopt below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
      return std::nullopt;
    }
    // pw_dir points into `buf`, so the path must copy it before the buffer is freed.
    return fs::path(pw.pw_dir);
  }
}

bool is_private_folder(const fs::path& p) {
  struct stat st {};
  // lstat does not follow a link, so a link to a folder fails S_ISDIR. Mode 0750 fails too, as
  // 0750 & 077 leaves 050.
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

fs::path fallback_home() {
  static std::mutex mutex;  // guards `fresh`
  static std::optional<fs::path> fresh;
  std::lock_guard lock(mutex);
  return detail::private_home_under("/tmp", fresh);
}

}  // namespace

namespace detail {

fs::path private_home_under(const fs::path& root, std::optional<fs::path>& fresh) {
  std::string uid = std::to_string(::getuid());
  fs::path stable = root / ("korl-" + uid);
  ::mkdir(stable.c_str(), 0700);
  // The mkdir result is not needed: it fails when the folder exists from an earlier call, and this
  // check alone decides.
  if (is_private_folder(stable)) return stable;
  // Checked again because the folder may have been removed or changed since it was made.
  if (fresh && is_private_folder(*fresh)) return *fresh;
  // mkdtemp overwrites the X's in place, so the template must be a writable string.
  std::string tmpl = (root / ("korl-" + uid + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) != nullptr && is_private_folder(tmpl)) {
    fresh = fs::path(tmpl);
    return *fresh;
  }
  return fs::path("/dev/null") / "korl";
}

}  // namespace detail

std::optional<fs::path> user_home() {
  if (auto h = env_nonempty("HOME")) return fs::path(*h);
  return passwd_home();
}

fs::path home() {
  if (auto k = env_nonempty("KORL_HOME")) return fs::path(*k);
  if (auto h = user_home()) return *h / ".korl";
  return fallback_home();
}

fs::path hub_socket() {
  return home() / "hub.sock";
}
fs::path bin_dir() {
  return home() / "bin";
}
fs::path sessions() {
  return home() / "sessions";
}
fs::path agent_log() {
  return home() / "agent.log";
}
fs::path home_marker() {
  return home() / ".korl-home";
}

void mark_home() {
  // Taken once, so the folder created and the marker belong to the same home.
  const fs::path marker = home_marker();
  // Only a folder made here is korl's to mark. One that was there already may be the user's own,
  // full of their files (KORL_HOME can name any folder), and the marker would tell uninstalling
  // that it may go.
  std::error_code ec;
  // create_directories returns false, with no error, for a folder that already exists.
  if (!fs::create_directories(marker.parent_path(), ec) || ec) return;
  // Exclusive and not through a link: an existing marker is kept as it is.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  constexpr std::string_view kText =
      "korl keeps its tools and settings in this folder; `korl uninstall --home` removes it.\n";
  [[maybe_unused]] ssize_t n = ::write(fd, kText.data(), kText.size());
  ::close(fd);
}

std::optional<fs::path> cargo_bin() {
  if (auto c = env_nonempty("CARGO_HOME")) return fs::path(*c) / "bin";
  if (auto h = user_home()) return *h / ".cargo" / "bin";
  return std::nullopt;
}

fs::path absolute(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

}  // namespace korl_core::paths
