/*
 * Opens a file, checks its type and size on the open descriptor, and reads it in chunks into a
 * string, with failures returned as text. read() starts from open(), so both apply the same
 * checks.
 */
#include "mcp/bounded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/base/descriptor.hpp"
#include "core/base/error.hpp"

namespace korl_mcp::bounded {

std::string too_large(std::uint64_t max_bytes) {
  // The shift gives whole MiB, rounded down: 67108864 >> 20 is 64.
  return fmt::format("it is larger than {} MiB", max_bytes >> 20);
}

std::expected<korl_core::Fd, std::string> open(const std::filesystem::path& path,
                                               std::uint64_t max_bytes) {
  using korl_core::IoError;
  // Non-blocking, so that opening a FIFO without a writer cannot hang.
  korl_core::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(IoError::last().text);
  struct stat st {};
  // Asking the descriptor rather than the path means the file checked is the file read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last().text);
  if (!S_ISREG(st.st_mode)) return std::unexpected("it is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::unexpected(too_large(max_bytes));
  return fd;
}

std::expected<std::string, std::string> read(const std::filesystem::path& path,
                                             std::uint64_t max_bytes) {
  auto fd = open(path, max_bytes);
  if (!fd) return std::unexpected(std::move(fd).error());
  std::string content;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return std::unexpected(korl_core::IoError::last().text);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) {
      // Checked before the append, so content never exceeds max_bytes; exactly max_bytes is
      // accepted.
      return std::unexpected(too_large(max_bytes));
    }
    content.append(chunk, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace korl_mcp::bounded
