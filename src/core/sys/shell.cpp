/*
 * Finds the start-up file of the user's shell and adds korl's line to it, looks for the line or
 * takes it out. Adding gets the path from rc_file(), then append_once() reads the file and opens
 * it for writing only when no line matches. Appending writes at the end of the file in place,
 * while removal builds the whole new text in memory and hands it to write_atomic.
 */
#include "core/sys/shell.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/sys/paths.hpp"

namespace korl_core::shell {
namespace fs = std::filesystem;

namespace {

bool holds_line(std::string_view content, std::string_view line) {
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view one = content.substr(0, nl);
    if (text::trim(one) == line) return true;
    if (nl == std::string_view::npos) break;
    content.remove_prefix(nl + 1);
  }
  return false;
}

}  // namespace

Result<fs::path> rc_file() {
  std::string shell;
  if (const char* v = ::getenv("SHELL"); v != nullptr && text::is_valid_utf8(v)) shell = v;
  // `/bin/zsh` has its last slash at 4, so the name starts at 5; without a slash the whole value
  // is the name.
  std::string name = shell.substr(shell.rfind('/') == std::string::npos ? 0 : shell.rfind('/') + 1);
  auto home = paths::user_home();
  if (!home) return fail(error::ShellUnsupported{name});
  if (name == "zsh") return *home / ".zshrc";
  if (name == "bash") return *home / ".bashrc";
  return fail(error::ShellUnsupported{name});
}

Result<void> append_once(const fs::path& file, std::string_view line) {
  std::string content;
  if (auto read = files::read_all(file); read && text::is_valid_utf8(*read)) {
    content = std::move(*read);
  }
  if (holds_line(content, line)) return {};

  auto failed = [&] { return fail(error::WriteFailed{file.string(), IoError::last()}); };
  // Through a link, as people keep start-up files in dotfile repositories.
  auto opened = files::open_for_writing(file, O_APPEND, 0666);
  if (!opened) return fail(error::WriteFailed{file.string(), *opened.error().source()});
  int fd = opened->release();
  std::string out;
  if (!content.empty() && content.back() != '\n') out += '\n';
  out += line;
  out += '\n';
  ssize_t n;
  do {
    n = ::write(fd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(out.size())) {
    // A short write sets no errno, so one is supplied for failed() to report.
    if (n >= 0) errno = EIO;
    // The error is built before close(), which may change errno.
    auto e = failed();
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return failed();
  return {};
}

Result<fs::path> add_line() {
  fs::path file = KORL_TRY(rc_file());
  KORL_CHECK(append_once(file, kEnvLine));
  return file;
}

bool has_line(const fs::path& file) {
  auto content = files::read_all(file);
  return content && holds_line(*content, kEnvLine);
}

Result<void> remove_line(const fs::path& file) {
  std::string content = KORL_TRY(files::read_all(file));
  std::string kept;
  std::string_view rest = content;
  bool first = true;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl == std::string_view::npos && line.empty()) break;
    if (text::trim(line) != kEnvLine) {
      // The break goes before each kept line but the first. `first` tells this where kept.empty()
      // could not, as the first line may itself be empty: "\nx" has to stay "\nx".
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (content.ends_with('\n') && !kept.empty()) kept += '\n';
  return files::write_atomic(file, kept);
}

}  // namespace korl_core::shell
