/*
 * Builds the map of variables that programs are looked up and run with, and the lines that give a
 * user's shell the same tools. get() returns the cached map or has build() make one: the variables
 * come from sourcing the export script in bash when there is one, else from this process, and
 * compose() then rewrites PATH. One mutex covers the cache, and a failed build is cached like a
 * good one, so the script is not run again until forget_cached().
 */
#include "core/toolchain/env.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/base/files.hpp"
#include "core/base/text.hpp"
#include "core/sys/paths.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace korl_core::env {
namespace fs = std::filesystem;

namespace {

// Sourcing output is discarded so only the variables reach standard output.
constexpr std::string_view kSourceCommand = "source \"$1\" >/dev/null && env -0";

fs::path script_path() {
  return paths::home() / "export-esp.sh";
}

// This process's own variables; entries that are not UTF-8 text are left out, as the map holds
// text only.
EnvMap own_environment() {
  EnvMap vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0 || !text::is_valid_utf8(entry)) continue;
    vars.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return vars;
}

}  // namespace

// Reads records ended by NUL bytes, so a value may hold newlines. Each splits at its first `=`:
// `A=b=c` gives A the value `b=c`. Bytes that are not UTF-8 are replaced here, where
// own_environment() drops the whole entry.
EnvMap parse_env0(std::string_view bytes) {
  EnvMap vars;
  while (!bytes.empty()) {
    size_t nul = bytes.find('\0');
    std::string_view record = bytes.substr(0, nul);
    // A last record without its NUL is still taken: it covers the rest, and the input is then
    // emptied, which ends the loop.
    bytes.remove_prefix(nul == std::string_view::npos ? bytes.size() : nul + 1);
    if (record.empty()) continue;
    std::string entry = text::lossy_utf8(record);
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = entry.substr(0, eq);
    // Bash exports its functions under names such as `BASH_FUNC_name%%`; they hold shell code, not
    // plain values.
    if (name.starts_with("BASH_FUNC_") || name.find('%') != std::string::npos) continue;
    vars.insert_or_assign(std::move(name), entry.substr(eq + 1));
  }
  return vars;
}

std::expected<EnvMap, std::string> capture_sourced_env(const fs::path& script) {
  // The word after the command string becomes `$0` and the path `$1`, so the path is not parsed as
  // shell code whatever characters it has. The `&&` in the command makes a script whose last
  // command fails a failed capture.
  auto done = exec::capture(
      exec::build_command("bash", {"-c", std::string(kSourceCommand), "bash", script.string()}));
  if (!done) return std::unexpected(done.error().message());
  if (!done->status.success()) {
    return std::unexpected(script.string() + " exited with " + done->status.describe() + "\n" +
                           std::string(text::trim(text::lossy_utf8(done->err))));
  }
  return parse_env0(done->out);
}

// Puts the managed folder first and the further ones last, each once. With `/m/bin` managed and
// `/h/cargo` further, the PATH `/usr/bin::/m/bin` becomes `/m/bin:/usr/bin:/h/cargo`. Empty
// entries go because they would mean the current folder.
EnvMap compose(EnvMap vars, const fs::path& managed, const std::vector<fs::path>& further) {
  // Left in place, this variable would overrule the toolchain that a project's own file chooses.
  vars.erase("RUSTUP_TOOLCHAIN");
  const std::string first = managed.string();
  std::string old;
  if (auto it = vars.find("PATH"); it != vars.end()) {
    old = std::move(it->second);
    vars.erase(it);
  }
  std::vector<std::string> list = {first};
  std::string_view rest = old;
  while (true) {
    size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry != first) list.emplace_back(entry);
    // Tested after the entry is taken, so the last one counts too; a missing PATH passes through
    // as one empty entry.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (const auto& folder : further) {
    std::string f = folder.string();
    // A folder already listed keeps its place, so the order of the incoming PATH is respected.
    if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(std::move(f));
  }
  std::string joined;
  for (const auto& entry : list) {
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  vars["PATH"] = std::move(joined);
  return vars;
}

std::expected<EnvMap, std::string> build() {
  fs::path script = script_path();
  EnvMap vars;
  struct stat st {};
  // stat follows links, so a link to a regular file counts as the script. Once there is a script,
  // its failure is returned rather than covered by falling back to this process's variables.
  if (::stat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    auto captured = capture_sourced_env(script);
    if (!captured) return std::unexpected(std::move(captured.error()));
    vars = std::move(*captured);
  } else {
    vars = own_environment();
  }
  std::vector<fs::path> further;
  if (auto cargo = paths::cargo_bin()) further.push_back(*cargo);
  return compose(std::move(vars), paths::bin_dir(), further);
}

namespace {

// Keeps the path along with the outcome, so that a cached failure can name its script.
struct Cached {
  fs::path script;
  std::expected<EnvMap, std::string> value;
};

struct Cache {
  std::mutex mutex;  // guards every member; held during a build so that callers wait for it
  // Every value ever built stays here until the process ends, so a map handed out before
  // forget_cached() stays valid.
  std::deque<Cached> built;
  // While false, the last value is out of date or there is none yet, and get() must build before
  // it reads one.
  bool current = false;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

// The pointer leads into the cache, which keeps ownership of the map.
Result<const EnvMap*> get() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.current) {
    fs::path script = script_path();
    // Adding to the end of a deque leaves its elements where they are, so pointers given out
    // earlier still hold; a growing vector would move them.
    c.built.push_back(Cached{std::move(script), build()});
    // Set only after the value is stored: if the build throws, the next call tries again.
    c.current = true;
  }
  const Cached& cached = c.built.back();
  if (!cached.value) return fail(error::EnvCapture{cached.script.string(), cached.value.error()});
  return &*cached.value;
}

namespace {

// The folder goes inside double quotes of a line the shell evaluates, where these four characters
// would end the quotes or expand: escaped, a home folder with any name stays one literal word.
std::string double_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> shell_exports() {
  std::vector<std::string> lines;
  // `$PATH` is left unescaped for the user's shell to expand, while a folder such as `/home/a$b`
  // is written `/home/a\$b`.
  lines.push_back("export PATH=\"" + double_quoted(paths::bin_dir().string()) + ":$PATH\"");
  fs::path script = script_path();
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return lines;
  std::string content = KORL_TRY(files::read_all(script));
  size_t pos = 0;
  // The text `a\nb\n` gives two lines: the final newline adds no empty one, but blank lines in
  // between are kept.
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    lines.emplace_back(content, pos, end - pos);
    pos = end + 1;
  }
  return lines;
}

namespace detail {
void forget_cached() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.current = false;
}
}  // namespace detail

// Searches the PATH of the given map, not that of this process, so the answer fits the environment
// the program would be run with.
std::optional<fs::path> find_on_path(const EnvMap& vars, std::string_view program) {
  auto it = vars.find("PATH");
  if (it == vars.end()) return std::nullopt;
  return exec::search_path(it->second, program);
}

}  // namespace korl_core::env
