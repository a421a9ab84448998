/*
 * Reads whole files and replaces them in one step. A write goes to a sibling with `.new` added to
 * its name, which is synced, closed and then renamed over the target, so readers see either the
 * old content or the new.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korl_core::files {
namespace fs = std::filesystem;

fs::path sibling_new(const fs::path& path) {
  fs::path s = path;
  s += ".new";
  return s;
}

Result<void> write_atomic(const fs::path& path, std::string_view content) {
  auto failed = [&](IoError e) { return fail(error::WriteFailed{path.string(), std::move(e)}); };
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return failed(IoError::from(ec));
  }
  fs::path tmp = sibling_new(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failed(IoError::last());
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A signal may interrupt the call before anything was written, so it is simply repeated. A
    // short write only moves `done` on, and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      IoError e = IoError::last();
      ::close(fd);
      ::unlink(tmp.c_str());
      return failed(std::move(e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    IoError e = IoError::last();
    ::unlink(tmp.c_str());
    return failed(std::move(e));
  }
  // The sibling lies in the target's own folder, as rename cannot cross file systems.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    IoError e = IoError::last();
    ::unlink(tmp.c_str());
    return failed(std::move(e));
  }
  return {};
}

Result<std::string> read_all(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::io(IoError::last()));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      IoError e = IoError::last();
      ::close(fd);
      return fail(Error::io(std::move(e)));
    }
    // Zero bytes mean the end of the file.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace korl_core::files
