// A folder the system refuses to this process, whoever runs the tests: root reads every folder
// through its capabilities, so a test that needs a refusal first gives those up.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace korl_test {

// For as long as it lives, the calling thread, and every thread it starts meanwhile, is held to
// the files' modes like any user: root's effective CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH are
// dropped (and kept permitted, so that they come back at the end). Threads started meanwhile
// keep the drop for good. Nothing changes for a user without them.
class WithoutFileRights {
 public:
  WithoutFileRights();
  ~WithoutFileRights();
  WithoutFileRights(const WithoutFileRights&) = delete;
  WithoutFileRights& operator=(const WithoutFileRights&) = delete;

 private:
  bool dropped_ = false;
};

// Sets a folder's mode for as long as it lives, and gives the old one back (so that its
// temporary folder can still be listed and removed).
class FolderMode {
 public:
  FolderMode(std::filesystem::path folder, std::filesystem::perms mode);
  ~FolderMode();
  FolderMode(const FolderMode&) = delete;
  FolderMode& operator=(const FolderMode&) = delete;

 private:
  std::filesystem::path folder_;
  std::filesystem::perms before_;
};

}  // namespace korl_test
