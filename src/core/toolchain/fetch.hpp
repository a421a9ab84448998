// Everything korl downloads from the release service: short texts (the release answer and the
// tools manifest), files (archives and their signatures), and the installation of a downloaded
// program. Transfers run the system's curl, archives are unpacked by tar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace korl_core::fetch {

// One downloadable file as the release service describes it.
struct Artifact {
  std::string file;  // the saved file's name, which its signature must also carry
  std::string url;
  std::string sha256;                 // hexadecimal, as the service wrote it
  std::optional<std::uint64_t> size;  // for display only
  std::optional<std::string> signature_url;
  bool operator==(const Artifact&) const = default;
};

// The target triple releases and tools are asked for: the machine korl was built for
// ("x86_64-unknown-linux-gnu" on a PC running Linux).
std::string_view host_target();
// How a refused download names this machine: architecture and system ("x86_64-linux").
std::string_view platform_text();

// The variable's value usable as a base address: unset, not UTF-8, empty or only white space give
// nothing; otherwise the value with every trailing "/" removed.
std::optional<std::string> env_url(const char* name);
// KORL_BASE_URL, else the built-in release address.
std::string release_base();
// KORL_TOOLS_URL, else KORL_BASE_URL, else the built-in tools address.
std::string tools_base();

// The most a text answer may hold; the service's answers are a few hundred bytes.
inline constexpr std::size_t kTextLimit = std::size_t{1} << 20;

// The body of the answer with the trailer "\nhttp_status=<code>\n" that curl appends, so that an
// HTTP error reaches the reader as text. Fetch when curl fails or the body is larger than
// kTextLimit (never read further), Spawn when curl cannot start.
Result<std::string> text(std::string_view url);

// The body of a small file (a signature, say), at most kTextLimit bytes, kept in memory; an HTTP
// error status fails. Fetch, Interrupted or Spawn.
Result<std::string> small_file(std::string_view url);

// The bytes of a download received so far, told on the downloading thread while it runs and once
// more when it has succeeded.
using ReceivedFn = std::function<void(std::uint64_t received)>;

// Downloads `url` to `destination`; an HTTP error status fails. Fetch, Interrupted or Spawn.
Result<void> get(std::string_view url, const std::filesystem::path& destination,
                 const ReceivedFn& received = {});

// Hands the file to `consume` in blocks of 64 KiB, so that files of any size are hashed in
// constant memory. Io when the file cannot be opened or read.
Result<void> read_blocks(const std::filesystem::path& path,
                         const std::function<void(const unsigned char*, std::size_t)>& consume);

// 64 lower-case hexadecimal digits; Io when the file cannot be read.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Whether the service's file name may be joined to a folder: one plain component, never "..",
// a path or empty. Anything else would write outside the download folder.
bool plain_file_name(std::string_view file);

// Fetches the artifact into `folder` (created when missing) under its `file` name and compares
// its digest (letter case ignored): the file's path, or ChecksumMismatch (the file stays).
Result<std::filesystem::path> download(const Artifact& artifact,
                                       const std::filesystem::path& folder,
                                       const ReceivedFn& received = {});

// Unpacks a .tar.gz archive into `folder`; the program must sit at its top level as a file.
Result<std::filesystem::path> extract(const std::filesystem::path& archive,
                                      const std::filesystem::path& folder,
                                      std::string_view program);

// Copies `source` beside `destination` as "<name>.new", makes it 0755 and renames it over the
// destination in one step. InstallFailed naming the destination; the old program then stays.
Result<void> install(const std::filesystem::path& source, const std::filesystem::path& destination);

// A fresh private folder (mode 0700, unpredictable name) in the temporary folder, named
// `prefix` followed by random characters. Removed with everything in it when the object goes.
class WorkFolder {
 public:
  static Result<WorkFolder> create(std::string_view prefix);
  // The same in `parent`, which must exist.
  static Result<WorkFolder> create_in(const std::filesystem::path& parent,
                                      std::string_view prefix);
  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// download, extract and install of one tool's archive through a work folder that is gone
// afterwards, whatever happened. Tool archives are checked by digest only.
Result<void> fetch_binary(const Artifact& artifact, std::string_view program,
                          const std::filesystem::path& destination,
                          const ReceivedFn& received = {});

}  // namespace korl_core::fetch
