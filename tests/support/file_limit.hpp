// A disk that fills up, without a disk to fill: a file size limit (RLIMIT_FSIZE) makes a write
// past it fail with EFBIG, a part-way write first taking what fits, as a full disk does. SIGXFSZ,
// which would otherwise end the process, is ignored while the limit holds.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace korl_test {

// Lowers this process's limit for as long as it lives. Every thread's writes to every file are
// held to it, so a test keeps it only around the writes it is about.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit before_{};
  struct sigaction signal_before_ {};
};

// For a child process between fork and exec: the same limit, for good. Async-signal-safe.
void limit_file_size(std::uint64_t bytes);

}  // namespace korl_test
