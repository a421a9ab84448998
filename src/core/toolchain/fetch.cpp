/*
 * Downloads texts and files by running curl, compares digests, unpacks archives with tar and puts
 * programs in place by a rename. fetch_binary chains the steps through a work folder: download
 * fetches the archive and checks its digest, extract unpacks it and finds the program, and install
 * copies that to its destination. A step runs only when the one before it succeeded, because
 * errors are passed straight up as results. The order matters, since extract does not look at the
 * digest itself.
 */
#include "core/toolchain/fetch.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base/descriptor.hpp"
#include "core/base/text.hpp"
#include "core/sys/exec.hpp"

namespace korl_core::fetch {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDefaultReleaseBase = "https://releases.korl.dev";
constexpr std::string_view kDefaultToolsBase = "https://tools.korl.dev";
constexpr std::size_t kBlock = 65'536;

std::string path_text(const fs::path& path) {
  return text::lossy_utf8(path.native());
}

// curl's error output as one detail: it says what went wrong once per attempt, and a retried
// failure would be told as often as it was tried.
std::string trimmed_or(std::string_view err, std::string_view fallback) {
  const std::string all = text::lossy_utf8(err);
  // These views point into `all`, which therefore has to stay alive and unchanged until the detail
  // has been put together.
  std::vector<std::string_view> said;
  for (std::size_t at = 0; at < all.size();) {
    // The last line may lack a newline; find then gives npos and the size is used instead. For
    // "a\nb" the ends are 1 and 3, after which `at` is 4 and the loop stops.
    std::size_t end = std::min(all.find('\n', at), all.size());
    std::string_view line = text::trim(std::string_view(all).substr(at, end - at));
    if (!line.empty() && std::find(said.begin(), said.end(), line) == said.end()) {
      said.push_back(line);
    }
    at = end + 1;
  }
  if (said.empty()) return std::string(fallback);
  std::string detail(said.front());
  for (std::size_t i = 1; i < said.size(); ++i) {
    detail += '\n';
    detail += said[i];
  }
  return detail;
}

// curl writes the file as it arrives, so the file's growing size is the download's progress; it is
// read every tenth of a second while curl runs on a thread of its own.
Result<exec::Captured> capture_watching(const exec::Command& command, const fs::path& file,
                                        const ReceivedFn& received) {
  std::future<Result<exec::Captured>> running;
  try {
    // The launch policy must be async: a deferred task would never report ready and the polling
    // loop below would not end. Capturing `command` by reference works because this function does
    // not return before the task has finished.
    running = std::async(std::launch::async, [&command] { return exec::capture(command); });
  } catch (const std::system_error&) {
    return exec::capture(command);  // no thread to spare: the download goes on without progress
  }
  // The size last told, so that the callback hears only changes. It starts without a value, which
  // lets a size of 0 be told too.
  std::optional<std::uint64_t> told;
  auto tell = [&] {
    std::error_code ec;
    std::uint64_t size = fs::file_size(file, ec);
    // Until curl has created the file its size cannot be read; that is no failure, just nothing to
    // tell yet.
    if (ec || told == size) return;
    told = size;
    received(size);
  };
  using namespace std::chrono_literals;
  while (running.wait_for(100ms) != std::future_status::ready) tell();
  Result<exec::Captured> output = running.get();
  // The file may have grown after the last poll, so the final size is told here, and only for a
  // download that succeeded.
  if (output && output->status.success()) tell();
  return output;
}

}  // namespace

std::string_view host_target() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "aarch64-apple-darwin";
#elif defined(__aarch64__)
  return "aarch64-unknown-linux-gnu";
#else
  return "x86_64-unknown-linux-gnu";
#endif
}

// The conditions must stay the same as in host_target, so that both texts describe one machine.
std::string_view platform_text() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "aarch64-macos";
#elif defined(__aarch64__)
  return "aarch64-linux";
#else
  return "x86_64-linux";
#endif
}

std::optional<std::string> env_url(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  // Only the test for blankness trims; the value itself keeps its surrounding spaces.
  if (!text::is_valid_utf8(value) || text::trim_unicode(value).empty()) return std::nullopt;
  while (value.ends_with('/')) value.pop_back();
  return value;
}

std::string release_base() {
  return env_url("KORL_BASE_URL").value_or(std::string(kDefaultReleaseBase));
}

std::string tools_base() {
  if (auto tools = env_url("KORL_TOOLS_URL")) return *tools;
  return env_url("KORL_BASE_URL").value_or(std::string(kDefaultToolsBase));
}

namespace {

// curl's answer to a short text request held in memory. curl refuses an answer that announces
// more than the limit; one that does not announce its size is cut by the capture, with room for
// the status trailer. The address goes after --url so that one beginning with "-" is never taken
// for an option.
Result<exec::Captured> small_answer(std::string_view url, std::vector<std::string> args) {
  args.insert(args.end(),
              {"--max-filesize", std::to_string(kTextLimit), "--url", std::string(url)});
  // The status trailer that text() asks for takes 17 bytes with a three-digit code, so 64 extra
  // bytes let a body at the limit through uncut.
  auto output =
      KORL_TRY(exec::capture(exec::build_command("curl", std::move(args)), kTextLimit + 64));
  // A cut answer is refused here, before the callers look at curl's status, so neither of them can
  // return a truncated body.
  if (output.cut) return fail(error::Fetch{std::string(url), "the answer is larger than 1 MiB"});
  return output;
}

}  // namespace

Result<std::string> text(std::string_view url) {
  // Without -f curl treats an HTTP error as a success, which is how the body of a 404 and its
  // status reach the caller.
  auto output = KORL_TRY(small_answer(
      url, {"-sSL", "--max-time", "15", "--retry", "1", "-w", "\nhttp_status=%{http_code}\n"}));
  if (output.status.success()) return text::lossy_utf8(output.out);
  return fail(error::Fetch{std::string(url), trimmed_or(output.err, "no response")});
}

Result<std::string> small_file(std::string_view url) {
  // With -f an HTTP error makes curl fail, so an error page is never mistaken for the file. Two
  // retries mean up to three requests.
  auto output = KORL_TRY(small_answer(url, {"-fsSL", "--retry", "2", "--max-time", "60"}));
  // The bytes are handed on unchanged, without the UTF-8 repair that text() applies, because a
  // file's content need not be text.
  if (output.status.success()) return std::move(output.out);
  // Asked before the general failure, so that a curl ended by a signal is told as an interruption
  // rather than as a download error.
  if (auto signal = output.status.signal()) return fail(error::Interrupted{signal, "curl"});
  return fail(error::Fetch{std::string(url), trimmed_or(output.err, "the download failed")});
}

Result<void> get(std::string_view url, const fs::path& destination, const ReceivedFn& received) {
  auto command = exec::build_command("curl", {"-fsSL", "--retry", "2", "--max-time", "600", "-o",
                                              path_text(destination), "--url", std::string(url)});
  // An empty callback skips the second thread and the polling.
  auto output = KORL_TRY(received ? capture_watching(command, destination, received)
                                  : exec::capture(command));
  if (output.status.success()) return {};
  if (auto signal = output.status.signal()) return fail(error::Interrupted{signal, "curl"});
  return fail(error::Fetch{std::string(url), trimmed_or(output.err, "the download failed")});
}

Result<void> read_blocks(const fs::path& path,
                         const std::function<void(const unsigned char*, std::size_t)>& consume) {
  // Close-on-exec keeps the descriptor out of child programs started while the file is being read;
  // Fd closes it on every return.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::io(IoError::last()));
  std::vector<unsigned char> block(kBlock);
  for (;;) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    // A signal that arrives before any data was read is no error, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::io(IoError::last()));
    if (n == 0) return {};
    // A read may return less than a full block, so the count is passed along; for an empty file
    // `consume` is never called.
    consume(block.data(), static_cast<std::size_t>(n));
  }
}

Result<std::string> sha256_file(const fs::path& path) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  KORL_CHECK(read_blocks(path, [&](const unsigned char* data, std::size_t size) {
    crypto_hash_sha256_update(&state, data, size);
  }));
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // Two digits for each of the 32 digest bytes and one place for the terminating NUL make 65
  // characters.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

bool plain_file_name(std::string_view file) {
  return !file.empty() && file != "." && file != ".." &&
         file.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<fs::path> download(const Artifact& artifact, const fs::path& folder,
                          const ReceivedFn& received) {
  // Has to come before the join below: an absolute name would replace `folder` altogether and ".."
  // would leave it. Nothing has been created or requested at this point.
  if (!plain_file_name(artifact.file)) {
    return fail(error::Manifest{fmt::format(
        "the file name `{}` is not a plain file name, so korl will not save it", artifact.file)});
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error::io(IoError::from(ec)));
  fs::path destination = folder / artifact.file;
  KORL_CHECK(get(artifact.url, destination, received));
  std::string actual = KORL_TRY(sha256_file(destination));
  // Only the expected digest needs lowering, as sha256_file already writes lower case. The error
  // keeps the service's own spelling.
  if (text::to_lower_ascii(artifact.sha256) != actual) {
    return fail(error::ChecksumMismatch{artifact.file, artifact.sha256, actual});
  }
  return destination;
}

Result<fs::path> extract(const fs::path& archive, const fs::path& folder,
                         std::string_view program) {
  // tar does not create the folder given with -C, so it must exist beforehand.
  auto command = exec::build_command("tar", {"-xzf", path_text(archive), "-C", path_text(folder)});
  auto output = KORL_TRY(exec::capture(command));
  if (auto signal = output.status.signal()) return fail(error::Interrupted{signal, "tar"});
  if (!output.status.success()) {
    return fail(
        error::CommandFailed{fmt::format("extracting {} failed (exit code {})", archive.string(),
                                         output.status.code().value_or(-1))});
  }
  fs::path unpacked = folder / program;
  std::error_code ec;
  // The form with an error code answers false for a missing file instead of throwing, so a missing
  // program and a folder of that name end in the same error.
  if (fs::is_regular_file(unpacked, ec)) return unpacked;
  return fail(error::ArchiveMissing{path_text(archive.filename()), std::string(program)});
}

Result<void> install(const fs::path& source, const fs::path& destination) {
  auto failed = [&](IoError e) {
    return fail(error::InstallFailed{destination.string(), std::move(e)});
  };
  // Staging in the destination's own folder keeps both names on one file system, which the rename
  // needs.
  fs::path staging = destination;
  staging += ".new";
  std::error_code ec;
  // A bare file name has no parent, and there is then nothing to create; `ec` stays clear.
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path(), ec);
  if (ec) return failed(IoError::from(ec));
  fs::copy_file(source, staging, fs::copy_options::overwrite_existing, ec);
  if (ec) return failed(IoError::from(ec));
  // The copy takes over the source's mode, which may lack execute bits. Setting it before the
  // rename means the new program never appears under its final name without them.
  fs::permissions(staging, fs::perms(0755), ec);
  if (ec) return failed(IoError::from(ec));
  fs::rename(staging, destination, ec);
  if (ec) {
    // A second error code, so that the clean-up cannot overwrite the reason the rename failed.
    std::error_code ignored;
    fs::remove(staging, ignored);
    return failed(IoError::from(ec));
  }
  return {};
}

Result<WorkFolder> WorkFolder::create(std::string_view prefix) {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // The lookup fails when TMPDIR, for instance, names something that is not a folder.
  if (ec) temp = "/tmp";
  return create_in(temp, prefix);
}

Result<WorkFolder> WorkFolder::create_in(const fs::path& parent, std::string_view prefix) {
  // mkdtemp replaces the six X's in place, so the string must be writable and holds the real name
  // afterwards.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes the folder with mode 0700 under a name no other user can guess or take first.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(Error::io(IoError::last()));
  return WorkFolder(fs::path(pattern));
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has no guaranteed content; clearing it keeps the old object from deleting
  // the folder that now belongs to the new one.
  other.path_.clear();
}

WorkFolder::~WorkFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Result<void> fetch_binary(const Artifact& artifact, std::string_view program,
                          const fs::path& destination, const ReceivedFn& received) {
  // Owns the folder for the whole function, so every early return below removes the archive and
  // the unpacked files, and `destination` is untouched until install runs.
  WorkFolder work = KORL_TRY(WorkFolder::create(fmt::format("korl-fetch-{}-", program)));
  fs::path archive = KORL_TRY(download(artifact, work.path(), received));
  fs::path unpacked = KORL_TRY(extract(archive, work.path(), program));
  return install(unpacked, destination);
}

}  // namespace korl_core::fetch
