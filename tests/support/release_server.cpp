/*
 * Runs a Python HTTP server over a folder of its own, and makes the archives, hashes, keys and
 * signatures that tests work with. The constructor hands the script the folder, a port file and a
 * request log; the port file's appearance is taken as the sign that it listens, and its content
 * completes url_. After that the object and the server share only files, so put() and its kin just
 * write below the root. The free functions call system tools through run_program(); a tool that
 * fails marks the test failed but lets the function go on.
 */
#include "support/release_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/process.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace korl_test {
namespace fs = std::filesystem;

ReleaseServer::ReleaseServer() : root_(dir_.path() / "root") {
  fs::create_directories(root_);
  const fs::path port_file = dir_.path() / "port";
  const std::string script = fs::path(KORL_TEST_BIN_DIR).parent_path() / "release_server.py";
  std::vector<std::string> args{"python3", script, root_.string(), port_file.string(),
                                (dir_.path() / "requests.log").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "could not start the release server";
    return;
  }
  // Waits for the port or for the server's end, whichever comes first: a server that failed to
  // start is told at once rather than after the whole deadline.
  int status = 0;
  bool ended = false;
  eventually([&] {
    // Kept once true: after waitpid() has reaped the server, a further call would no longer return
    // pid_.
    ended = ended || ::waitpid(pid_, &status, WNOHANG) == pid_;
    return ended || fs::exists(port_file);
  });
  if (ended || !fs::exists(port_file)) {
    // A reaped pid may be given to another process, so the destructor must not signal it; a server
    // that still runs keeps its pid_ and is ended there.
    if (ended) pid_ = -1;
    ADD_FAILURE() << "the release server did not start listening"
                  << (ended ? " (it ended with status " + std::to_string(status) + ")" : "");
    return;
  }
  url_ = "http://127.0.0.1:" + read_file(port_file);
}

ReleaseServer::~ReleaseServer() {
  // kill() with -1 would signal every process the test may signal, and with 0 its own group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

fs::path ReleaseServer::put(const std::string& rel, const std::string& content) const {
  return dir_.write("root/" + rel, content);
}

void ReleaseServer::status(const std::string& rel, int code) const {
  dir_.write("root/" + rel + ".status", std::to_string(code));
}

void ReleaseServer::endless(const std::string& rel, std::uint64_t bytes) const {
  dir_.write("root/" + rel + ".endless", std::to_string(bytes));
}

std::vector<std::string> ReleaseServer::requests() const {
  std::vector<std::string> lines;
  std::string text = read_file(dir_.path() / "requests.log");
  // A last line without its line feed is kept, and a final line feed adds no empty line: "a\nb\n"
  // gives two lines.
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

std::string sha256_of(const fs::path& file) {
  auto run = run_program({"/usr/bin/sha256sum", file.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out.substr(0, 64);
}

fs::path make_archive(const fs::path& folder, const std::string& archive,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path content = folder / (archive + ".content");
  std::vector<std::string> argv{"/usr/bin/tar", "-czf", (folder / archive).string(), "-C",
                                content.string()};
  for (const auto& [name, text] : files) {
    fs::create_directories((content / name).parent_path());
    {
      // The block closes the stream, so the text is written out before tar reads it.
      std::ofstream out(content / name, std::ios::binary);
      out << text;
    }
    fs::permissions(content / name, fs::perms(0755));
    // Names are relative to the folder given with -C, so the archive holds the bare name, not the
    // path it was written under.
    argv.push_back(name);
  }
  auto run = run_program(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  return folder / archive;
}

SigningKey test_release_key() {
  const fs::path dir = fs::path(KORL_TEST_DATA_DIR) / "release-key";
  std::string pub = read_file(dir / "test.pub");
  std::size_t line = pub.find('\n');
  // The key follows the file's comment line. With no line feed at all, npos + 1 wraps to 0 and the
  // whole text is taken.
  std::string b64 = pub.substr(line + 1);
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
  return {dir / "test.key", b64};
}

SigningKey new_signing_key(const fs::path& folder) {
  fs::create_directories(folder);
  // -W makes a key without a password, so nothing is asked for, and -f replaces an existing pair.
  auto run = run_program({"/usr/bin/minisign", "-G", "-W", "-f", "-p",
                          (folder / "key.pub").string(), "-s", (folder / "key.sec").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string pub = read_file(folder / "key.pub");
  std::string b64 = pub.substr(pub.find('\n') + 1);
  while (!b64.empty() && b64.back() == '\n') b64.pop_back();
  return {folder / "key.sec", b64};
}

std::string minisign(const SigningKey& key, const fs::path& file, const std::string& comment,
                     bool legacy) {
  fs::path out = file;
  // Appended to the whole name: x.tar.gz signs into x.tar.gz.test.minisig, which is read and then
  // removed, so only the text is left.
  out += legacy ? ".legacy.minisig" : ".test.minisig";
  std::vector<std::string> argv{
      "/usr/bin/minisign", "-S", "-s",   key.secret.string(), "-m", file.string(), "-x",
      out.string(),        "-t", comment};
  if (legacy) argv.push_back("-l");
  auto run = run_program(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  std::string text = read_file(out);
  fs::remove(out);
  return text;
}

void serve_tools(const ReleaseServer& server,
                 const std::vector<std::pair<std::string, std::string>>& versions,
                 std::size_t padding) {
  // Letters that gzip cannot shrink much, the same on every run.
  std::string pad = "# ";
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < padding; ++i) {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after a few steps, so the letter comes from those
    // above. The first state is 3554416254; shifted it is 54236, which 26 divides, so the first
    // letter is 'a'.
    pad += static_cast<char>('a' + (state >> 16) % 26);
  }
  pad += "\n";
  std::string manifest;
  for (const auto& [tool, version] : versions) {
    std::string program =
        "#!/bin/sh\n"
        "if [ \"$1\" = --version ]; then echo \"" +
        tool + " " + version +
        "\"; exit 0; fi\n"
        "echo \"$@\" >> \"$KORL_FAKE_SCENARIO/" +
        tool + ".log\"\n";
    if (tool == "espup") {
      program +=
          "if [ \"$1\" = install ]; then echo 'export KORL_FAKE_XTENSA=1' > \"$5\"; "
          "echo esp >> \"$KORL_FAKE_SCENARIO/rustup-state/toolchains\"; fi\n";
    }
    if (padding > 0) program += pad;
    const std::string file = tool + "-" + version + ".tar.gz";
    fs::path archive = make_archive(server.root(), file, {{tool, program}});
    std::error_code ec;
    manifest += tool + ".version=" + version + "\n" + tool + ".file=" + file + "\n" + tool +
                ".url=" + server.url() + "/" + file + "\n" + tool +
                ".sha256=" + sha256_of(archive) + "\n" + tool +
                ".size=" + std::to_string(fs::file_size(archive, ec)) + "\n";
  }
  server.put("v1/tools.txt", manifest);
}

std::string rustup_state_script() {
  // The lists live in files that are filled only when missing, so changes last from one call to
  // the next. `shift 4` passes over the two command words and the two after them, leaving the
  // names to add or remove; drop takes out lines that match a name whole.
  return R"sh(state="$KORL_FAKE_SCENARIO/rustup-state"
mkdir -p "$state"
[ -f "$state/toolchains" ] || echo "stable-x86_64-unknown-linux-gnu (default)" > "$state/toolchains"
[ -f "$state/component" ] || echo "rust-std-x86_64-unknown-linux-gnu (installed)" > "$state/component"
[ -f "$state/target" ] || echo "x86_64-unknown-linux-gnu (installed)" > "$state/target"
drop() { grep -vx -- "$2" "$state/$1" > "$state/$1.tmp"; mv "$state/$1.tmp" "$state/$1"; }
case "$1 $2" in
  "--version ") echo "rustup 1.27.1 (54dd3d00f 2024-04-24)" ;;
  "toolchain list") cat "$state/toolchains" ;;
  "toolchain uninstall") drop toolchains "$3" ;;
  "component list"|"target list") grep -q '^stable' "$state/toolchains" && cat "$state/$1" ;;
  "component add"|"target add") kind=$1; shift 4; printf '%s\n' "$@" >> "$state/$kind" ;;
  "target remove") shift 4; for t in "$@"; do drop target "$t"; done ;;
esac
exit 0
)sh";
}

}  // namespace korl_test
