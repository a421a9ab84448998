/*
 * Makes writes past a chosen size fail, either for an object's lifetime or for good.
 */
#include "support/file_limit.hpp"

#include <stdexcept>

namespace korl_test {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::getrlimit(RLIMIT_FSIZE, &before_) != 0 ||
      ::sigaction(SIGXFSZ, &ignore, &signal_before_) != 0) {
    throw std::runtime_error("could not set a file size limit");
  }
  rlimit lowered = before_;
  // Only the soft limit drops; the hard one stays, so the destructor may raise it again without
  // privileges.
  lowered.rlim_cur = static_cast<rlim_t>(bytes);
  ::setrlimit(RLIMIT_FSIZE, &lowered);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &before_);
  ::sigaction(SIGXFSZ, &signal_before_, nullptr);
}

void limit_file_size(std::uint64_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

}  // namespace korl_test
