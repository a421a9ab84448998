// A release service on 127.0.0.1 for tests of downloads, the update check, setup and update:
// release_server.py serving a folder of the test's files, with every request logged. Archives are
// made with the real tar and signed with Debian's minisign program, so that what korl checks was
// produced by an independent implementation.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace korl_test {

class ReleaseServer {
 public:
  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // "http://127.0.0.1:<port>", without a trailing "/".
  const std::string& url() const { return url_; }
  // The served folder.
  const std::filesystem::path& root() const { return root_; }
  // Writes a file to serve at `rel` (a path below the root); gives its path on disk.
  std::filesystem::path put(const std::string& rel, const std::string& content) const;
  // Answers `rel` with this HTTP status (and the file's content as body when there is one).
  void status(const std::string& rel, int code) const;
  // Answers `rel` with `bytes` letters and no Content-Length, so that its size shows only as it
  // arrives.
  void endless(const std::string& rel, std::uint64_t bytes) const;
  // Every request's path with its query, in the order received.
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::string url_;
  pid_t pid_ = -1;
};

// SHA-256 of a file as 64 lower-case hexadecimal digits, as sha256sum computes it.
std::string sha256_of(const std::filesystem::path& file);

// A .tar.gz made by tar in `folder` from the named files (each written there first with its
// content and mode 0755), named `archive`; gives its path.
std::filesystem::path make_archive(const std::filesystem::path& folder, const std::string& archive,
                                   const std::vector<std::pair<std::string, std::string>>& files);

// A minisign key pair made by minisign without a password.
struct SigningKey {
  std::filesystem::path secret;
  std::string public_key;  // the base64 line of the public key file
};
// The key the test programs are built to trust as korl's release key.
SigningKey test_release_key();
// A fresh key pair in `folder`.
SigningKey new_signing_key(const std::filesystem::path& folder);

// Signs `file` with minisign: prehashed with the trusted comment `comment` by default, legacy
// (signing the bytes themselves) when asked. Gives the text of the signature file.
std::string minisign(const SigningKey& key, const std::filesystem::path& file,
                     const std::string& comment, bool legacy = false);

// Serves the tools manifest at /v1/tools.txt with an archive for each named tool at its version.
// Each tool is a small sh program that answers --version with "<tool> <version>" and appends its
// other arguments to <tool>.log in KORL_FAKE_SCENARIO; espup's `install` also writes the export
// file it is given and adds the `esp` toolchain to the fake rustup's state (rustup_state below).
// `padding` letters in a comment make each program, and so its archive, that much larger.
void serve_tools(const ReleaseServer& server,
                 const std::vector<std::pair<std::string, std::string>>& versions,
                 std::size_t padding = 0);

// A bash body for the fake rustup that keeps its toolchains, components and targets in files of
// the scenario folder (rustup-state/toolchains, component, target) and changes them on add,
// remove and uninstall. Starts with a stable toolchain that has only the host's own target.
std::string rustup_state_script();

}  // namespace korl_test
