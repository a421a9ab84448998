#include "core/base/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "core/base/descriptor.hpp"

namespace korl_core::files {
namespace fs = std::filesystem;

fs::path sibling_new(const fs::path& path) {
  fs::path s = path;
  s += ".new";
  return s;
}

Result<Fd> open_for_writing(const fs::path& path, int flags, mode_t mode) {
  auto refused = [] { return fail(Error::io(IoError::other("not a regular file"))); };
  // Told apart before the open, which on a device could do more than open it. A folder is
  // left to the open, whose error says so.
  struct stat named {};
  const int look = (flags & O_NOFOLLOW) != 0 ? ::lstat(path.c_str(), &named)
                                             : ::stat(path.c_str(), &named);
  if (look == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) return refused();
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags,
               mode));
  if (!fd) {
    // Put there since the look: a link, or a FIFO that no one reads.
    if (errno == ENXIO || ((flags & O_NOFOLLOW) != 0 && errno == ELOOP)) return refused();
    return fail(Error::io(IoError::last()));
  }
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0) return fail(Error::io(IoError::last()));
  if (!S_ISREG(held.st_mode)) return refused();
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return fail(Error::io(IoError::last()));
  }
  return fd;
}

Result<Fd> open_own(const fs::path& path, mode_t mode) {
  auto opened = open_for_writing(path, O_NOFOLLOW, mode);
  if (!opened && opened.error().source()->errno_value == 0) {
    return fail(Error::io(
        IoError::other("not a regular file; remove it and korl makes a new one")));
  }
  return opened;
}

namespace {

// The file a write to `path` must change: a symbolic link is followed to its target (which need
// not exist yet), so that the link stays and the file it names gets the new text.
Result<fs::path> written_file(const fs::path& path) {
  fs::path at = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    // A missing file (or folder) is written as a new one; later steps report what stands in the
    // way.
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (hops == 40) return fail(Error::io(IoError::from_errno(ELOOP)));
    std::error_code ec;
    fs::path target = fs::read_symlink(at, ec);
    if (ec) return fail(Error::io(IoError::from(ec)));
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
}

// Opens the sibling and locks it, so that writers of one file take turns. The lock holds only
// while the sibling is still the file at its name: a writer that was waiting while another
// renamed the sibling over the file would otherwise write into the live file.
Result<Fd> lock_sibling(const fs::path& sibling, mode_t mode) {
  for (;;) {
    auto opened = open_own(sibling, mode);
    if (!opened) {
      // The sibling is no name the user knows: the error says which file stands in the way.
      const IoError* io = opened.error().source();
      if (io != nullptr && io->errno_value == 0) {
        return fail(Error::io(IoError::other(fmt::format("{}: {}", sibling.string(), io->text))));
      }
      return fail(std::move(opened.error()));
    }
    Fd fd = std::move(*opened);
    int locked;
    do {
      locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return fail(Error::io(IoError::last()));
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return fail(Error::io(IoError::last()));
    if (::lstat(sibling.c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      return fd;
    }
  }
}

Result<void> write_whole(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io(IoError::last()));
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The file that a write or an edit of `path` changes (see written_file), its folder made when
// missing.
Result<fs::path> file_in_folder(const fs::path& path, Links links = Links::follow) {
  fs::path file = links == Links::follow ? KORL_TRY(written_file(path)) : path;
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return fail(Error::io(IoError::from(ec)));
  }
  return file;
}

// WriteFailed naming `path`, with the system's error of `e`.
Error write_failed(const fs::path& path, const Error& e) {
  return Error{
      error::WriteFailed{path.string(), e.source() ? *e.source() : IoError::other(e.message())}};
}

}  // namespace

Result<void> write_atomic(const fs::path& path, std::string_view content, fs::perms new_file,
                          Links links) {
  auto failed = [&](const Error& e) { return fail(write_failed(path, e)); };
  auto file = file_in_folder(path, links);
  if (!file) return failed(file.error());
  // The new file keeps the mode of the one it replaces; a first one gets `new_file` less the
  // umask.
  struct stat old {};
  const bool replacing = links == Links::follow ? ::stat(file->c_str(), &old) == 0
                                                : ::lstat(file->c_str(), &old) == 0 &&
                                                      S_ISREG(old.st_mode);
  const mode_t mode = replacing ? (old.st_mode & 07777) : (static_cast<mode_t>(new_file) & 07777);
  const fs::path sibling = sibling_new(*file);
  auto locked = lock_sibling(sibling, mode);
  if (!locked) return failed(locked.error());
  Fd fd = std::move(*locked);
  auto written = [&]() -> Result<void> {
    if (replacing && ::fchmod(fd.get(), mode) != 0) return fail(Error::io(IoError::last()));
    if (!replacing) {
      // A sibling left behind by a failed write keeps its own mode, which may allow more than a
      // new file should.
      struct stat held {};
      if (::fstat(fd.get(), &held) != 0) return fail(Error::io(IoError::last()));
      const mode_t allowed = held.st_mode & mode & 07777;
      if ((held.st_mode & 07777) != allowed && ::fchmod(fd.get(), allowed) != 0) {
        return fail(Error::io(IoError::last()));
      }
    }
    if (::ftruncate(fd.get(), 0) != 0) return fail(Error::io(IoError::last()));
    KORL_CHECK(write_whole(fd.get(), content));
    if (::fsync(fd.get()) != 0) return fail(Error::io(IoError::last()));
    // Renamed while still locked: the next writer then finds the name free or its own file.
    if (::rename(sibling.c_str(), file->c_str()) != 0) return fail(Error::io(IoError::last()));
    return {};
  }();
  if (!written) {
    ::unlink(sibling.c_str());
    return failed(written.error());
  }
  return {};
}

fs::path sibling_lock(const fs::path& path) {
  fs::path s = path;
  s += ".lock";
  return s;
}

Result<Fd> lock_edits(const fs::path& path) {
  auto file = file_in_folder(path);
  if (!file) return fail(write_failed(path, file.error()));
  // The lock file holds nothing; it is never renamed, but lock_sibling also copes with one that
  // someone removed while this edit waited for it.
  auto locked = lock_sibling(sibling_lock(*file), 0666);
  if (!locked) return fail(write_failed(path, locked.error()));
  return std::move(*locked);
}

namespace {

// Reads `fd` from its current position until the end of the file or `limit` bytes, whichever
// comes first. Interrupted reads are retried.
Result<std::string> read_rest(int fd, uint64_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit - out.size()));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io(IoError::last()));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error too_large(uint64_t max_bytes) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  std::string limit = max_bytes % kMiB == 0 && max_bytes > 0
                          ? fmt::format("{} MiB", max_bytes / kMiB)
                          : fmt::format("{} bytes", max_bytes);
  return Error::io(IoError::other(fmt::format("larger than {}", limit)));
}

}  // namespace

Result<Fd> open_regular(const fs::path& path, uint64_t max_bytes) {
  // A FIFO or a device would block the open or never end, so the open does not wait.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(Error::io(IoError::last()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::io(IoError::last()));
  // A folder keeps the system's own text, as reading it would give.
  if (S_ISDIR(st.st_mode)) return fail(Error::io_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error::io(IoError::other("not a regular file")));
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return fail(too_large(max_bytes));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(Error::io(IoError::last()));
  }
  return fd;
}

Result<std::string> read_all(const fs::path& path, uint64_t max_bytes) {
  Fd fd = KORL_TRY(open_regular(path, max_bytes));
  // One byte past the limit tells a file that grew after the check.
  std::string out =
      KORL_TRY(read_rest(fd.get(), max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1));
  if (out.size() > max_bytes) return fail(too_large(max_bytes));
  return out;
}

Result<std::string> read_range(const fs::path& path, uint64_t start, uint64_t end) {
  Fd fd = KORL_TRY(open_regular(path, UINT64_MAX));
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return fail(Error::io(IoError::last()));
  }
  return read_rest(fd.get(), end > start ? end - start : 0);
}

}  // namespace korl_core::files
