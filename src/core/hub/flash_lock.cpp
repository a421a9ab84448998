#include "core/hub/flash_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/sys/paths.hpp"

namespace korl_core::hub::flash_lock {
namespace {

using namespace std::chrono_literals;

constexpr auto kRetry = 50ms;

// The lock file of the device `port` names, opened without following a link or waiting on
// something that is not a regular file. The lock is a safety net: without a device, or a home
// to keep the file in, there is nothing to lock and the port is used as before.
Fd open_lock(std::string_view port) {
  struct stat device {};
  if (::stat(std::string(port).c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return Fd();
  const std::filesystem::path dir = paths::home() / "ports";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Fd();
  const std::filesystem::path file =
      dir / fmt::format("{}-{}.lock", major(device.st_rdev), minor(device.st_rdev));
  Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  return fd;
}

}  // namespace

Result<Fd> take(std::string_view port, std::chrono::milliseconds wait) {
  Fd fd = open_lock(port);
  if (!fd) return fd;
  const auto until = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Fd();
    if (std::chrono::steady_clock::now() >= until) {
      return fail(Error{error::BoardUnreachable{
          std::string(port), "a flashing tool that an earlier korl started still writes it"}});
    }
    std::this_thread::sleep_for(kRetry);
  }
  return fd;
}

Result<void> wait_free(std::string_view port, std::chrono::milliseconds wait) {
  Fd held = KORL_TRY(take(port, wait));
  return {};
}

}  // namespace korl_core::hub::flash_lock
