#include "core/base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    IoError e = IoError::last();
    ::unlink(tmp.c_str());
    return failed(std::move(e));
  }
  return {};
}

namespace {

// Reads `fd` from its current position until the end of the file or `limit` bytes, whichever
// comes first, and closes it. Interrupted reads are retried.
Result<std::string> read_rest(int fd, uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      IoError e = IoError::last();
      ::close(fd);
      return fail(Error::io(std::move(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_all(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::io(IoError::last()));
  return read_rest(fd, UINT64_MAX);
}

Result<std::string> read_range(const fs::path& path, uint64_t start, uint64_t end) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::io(IoError::last()));
  if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
    IoError e = IoError::last();
    ::close(fd);
    return fail(Error::io(std::move(e)));
  }
  return read_rest(fd, end > start ? end - start : 0);
}

}  // namespace korl_core::files
