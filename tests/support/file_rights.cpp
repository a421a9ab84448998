/*
 * Makes permission checks bite even for root, by dropping the thread's overriding capabilities and
 * by changing a folder's mode, each undone on destruction.
 */
#include "support/file_rights.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korl_test {
namespace {

// The calling thread's capabilities through the raw calls: glibc's wrappers set every thread's,
// and only this one is meant.
bool capabilities(__user_cap_data_struct (&data)[2], bool set) {
  // Pid 0 means the calling thread. Version 3 passes the sets as two 32-bit halves, hence the
  // array of two.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

constexpr unsigned kFileRights = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

}  // namespace

WithoutFileRights::WithoutFileRights() {
  __user_cap_data_struct data[2] = {};
  if (!capabilities(data, false) || (data[0].effective & kFileRights) == 0) return;
  data[0].effective &= ~kFileRights;
  dropped_ = capabilities(data, true);
}

WithoutFileRights::~WithoutFileRights() {
  if (!dropped_) return;
  __user_cap_data_struct data[2] = {};
  if (!capabilities(data, false)) return;
  // Limited to the permitted set, because capset refuses effective bits outside it.
  data[0].effective |= data[0].permitted & kFileRights;
  (void)capabilities(data, true);
}

FolderMode::FolderMode(std::filesystem::path folder, std::filesystem::perms mode)
    : folder_(std::move(folder)), before_(std::filesystem::status(folder_).permissions()) {
  std::filesystem::permissions(folder_, mode);
}

FolderMode::~FolderMode() {
  // The error code overload keeps a failure, such as a folder already gone, from throwing out of a
  // destructor.
  std::error_code ec;
  std::filesystem::permissions(folder_, before_, ec);
}

}  // namespace korl_test
