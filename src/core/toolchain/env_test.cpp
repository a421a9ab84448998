/*
 * Checks how the environment for toolchain children comes together, from sourcing a script in bash
 * through parsing its records and rebuilding PATH to the cached result, and then the lines printed
 * for a shell. The parsing and PATH steps get literal input, while the rest works on temporary
 * folders and, where a script must run, on real bash processes. The folders are taken from process
 * variables, so tests set those before calling. The cache outlives a single test, so the test that
 * uses get() forgets it before every rebuild it wants and once more at its end.
 */
#include "core/toolchain/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace korl_core::env {
namespace {
namespace fs = std::filesystem;
using korl_test::ScopedEnv;
using korl_test::TempDir;
using korl_test::TempHome;
using namespace std::string_literals;

// The expected PATH shows this folder right behind the managed one and ahead of the inherited
// entries, so the fixture script has to put it in front of PATH.
const std::string kXtensaBin =
    "/opt/esp/.rustup/toolchains/esp/xtensa-esp-elf/esp-14.2.0_20241119/xtensa-esp-elf/bin";

// The home folder is made first because copy_file creates no parent folders. It also refuses an
// existing target, so this can run once per home, and only while nothing else has the script's
// name.
void install_fixture_script(const TempHome& t) {
  fs::create_directories(t.korl_home());
  fs::copy_file(fs::path(KORL_TEST_DATA_DIR) / "export-esp.sh", t.korl_home() / "export-esp.sh");
}

TEST(Env, BuildComposesFromTheToolchainScript) {
  TempHome t;
  install_fixture_script(t);
  const std::string managed = (t.korl_home() / "bin").string();
  const std::string cargo = (t.cargo_home() / "bin").string();
  // This PATH holds an empty entry, a repeated /usr/bin and the managed folder in the middle. The
  // empty and the managed entry are dropped and the repeat is kept, so /usr/bin is expected twice
  // and the managed folder once, in front.
  ScopedEnv path("PATH", "/usr/bin::/usr/bin:" + managed + ":/bin");
  ScopedEnv toolchain("RUSTUP_TOOLCHAIN", "stable");
  ScopedEnv probe("KORL_ENV_PROBE", "kept");

  auto vars = build();
  ASSERT_TRUE(vars) << vars.error();
  EXPECT_EQ(vars->at("PATH"), managed + ":" + kXtensaBin + ":/usr/bin:/usr/bin:/bin:" + cargo);
  EXPECT_EQ(vars->at("LIBCLANG_PATH"),
            "/opt/esp/.rustup/toolchains/esp/xtensa-esp32-elf-clang/esp-19.1.2_20250225/"
            "esp-clang/lib");
  EXPECT_EQ(vars->count("RUSTUP_TOOLCHAIN"), 0u);
  EXPECT_EQ(vars->at("KORL_ENV_PROBE"), "kept");
}

TEST(Env, BuildWithoutScriptStartsFromThisProcess) {
  TempHome t;
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv toolchain("RUSTUP_TOOLCHAIN", "stable");
  // A value with both "=" and a newline breaks a reader that splits at the last "=" or at line
  // ends.
  ScopedEnv probe("KORL_ENV_PROBE", "a=b\nc");
  for (bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder named like the script" : "no script");
    // The second pass puts a folder where the script would be; it must count as no script, so both
    // passes expect the same variables.
    if (folder) fs::create_directories(t.korl_home() / "export-esp.sh");
    auto vars = build();
    ASSERT_TRUE(vars) << vars.error();
    EXPECT_EQ(vars->at("PATH"), (t.korl_home() / "bin").string() +
                                    ":/usr/bin:/bin:" + (t.cargo_home() / "bin").string());
    EXPECT_EQ(vars->at("KORL_ENV_PROBE"), "a=b\nc");
    EXPECT_EQ(vars->count("RUSTUP_TOOLCHAIN"), 0u);
    EXPECT_EQ(vars->at("HOME"), t.home().string());
  }
}

TEST(Env, ComposeOrdersPath) {
  struct Case {
    const char* what;
    // No value means that the map has no PATH key at all; compose must then still create one.
    std::optional<std::string> path;
    std::vector<fs::path> further;
    std::string want;
  };
  const Case cases[] = {
      {"managed first, empties and managed dropped, duplicates kept",
       "/usr/bin::/usr/bin:/k/bin",
       {"/c/bin"},
       "/k/bin:/usr/bin:/usr/bin:/c/bin"},
      {"cargo already present keeps its place",
       "/c/bin:/usr/bin",
       {"/c/bin"},
       "/k/bin:/c/bin:/usr/bin"},
      {"nothing further", "/usr/bin", {}, "/k/bin:/usr/bin"},
      {"no PATH", std::nullopt, {"/c/bin"}, "/k/bin:/c/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvMap in = {{"RUSTUP_TOOLCHAIN", "esp"}, {"KEEP", "x"}};
    if (c.path) in["PATH"] = *c.path;
    EnvMap out = compose(in, "/k/bin", c.further);
    // Comparing the whole map also shows that KEEP survives, RUSTUP_TOOLCHAIN goes and nothing
    // else is added.
    EXPECT_EQ(out, (EnvMap{{"KEEP", "x"}, {"PATH", c.want}}));
  }
}

TEST(Env, ParseEnv0) {
  // The "s" suffix keeps the embedded NULs; as a plain C string the text would end after "A=1".
  // The later A=2 wins, and B is split at its first "=" only. The empty record, the exported
  // function, NOEQ, the record without a name and the name holding "%" all vanish, and the byte
  // 0xFF becomes U+FFFD.
  std::string bytes =
      "A=1\0B=x=y\nz\0\0BASH_FUNC_f%%=() {  echo hi\n}\0NOEQ\0=lead\0HAS%=p\0A=2\0BAD=\xff\0"s;
  EXPECT_EQ(parse_env0(bytes), (EnvMap{{"A", "2"}, {"B", "x=y\nz"}, {"BAD", "\xEF\xBF\xBD"}}));
  EXPECT_EQ(parse_env0("LAST=no terminator"), (EnvMap{{"LAST", "no terminator"}}));
}

TEST(Env, CaptureSourcesTheScriptInBash) {
  TempDir dir;
  // The script prints to standard output, which also carries the variables back, exports a
  // function, which bash passes on as a BASH_FUNC_ record, and unsets a variable that this process
  // has set.
  fs::path script =
      dir.write("ok.sh",
                "echo chatter\nexport MULTI=$'a=b\\nc'\nf() { echo hi; }\nexport -f f\n"
                "unset KORL_ENV_GONE\n");
  ScopedEnv gone("KORL_ENV_GONE", "x");
  auto vars = capture_sourced_env(script);
  ASSERT_TRUE(vars) << vars.error();
  EXPECT_EQ(vars->at("MULTI"), "a=b\nc");
  EXPECT_EQ(vars->count("KORL_ENV_GONE"), 0u);
  for (const auto& [name, value] : *vars) {
    EXPECT_EQ(name.find("BASH_FUNC_"), std::string::npos);
    EXPECT_EQ(value.find("chatter"), std::string::npos);
  }
}

TEST(Env, FailingScriptEndsTheTextWithItsStandardError) {
  TempDir dir;
  // Only standard error belongs in the failure text, so "noise" must not appear, and the spaces
  // around the other message are trimmed. The return ends the sourcing with status 3.
  fs::path script = dir.write("bad.sh", "echo noise\necho '  no toolchain here  ' >&2\nreturn 3\n");
  auto vars = capture_sourced_env(script);
  ASSERT_FALSE(vars);
  EXPECT_EQ(vars.error(), script.string() + " exited with exit status: 3\nno toolchain here");
  Error e{error::EnvCapture{script.string(), vars.error()}};
  EXPECT_EQ(e.message(), "failed to load the environment from " + script.string() + ":\n" +
                             script.string() + " exited with exit status: 3\nno toolchain here");
}

TEST(Env, FindOnPath) {
  TempDir dir;
  fs::create_directories(dir / "a/tool");  // a folder named like the program
  dir.write("b/tool", "#!/bin/sh\n");      // no execute bits
  fs::path real = dir.write("real/tool-1.2", "#!/bin/sh\n");
  fs::permissions(real, fs::perms::owner_all);
  fs::create_directories(dir / "c");
  fs::create_symlink(real, dir / "c/tool");
  fs::path d = dir.write("d/tool", "#!/bin/sh\n");
  // Only others may execute this file, yet it is expected to be found: any execute bit counts,
  // even one that does not apply to the file's owner.
  fs::permissions(d, fs::perms::others_exec | fs::perms::owner_read);

  // The search passes the empty entries, the folder in a, the file without execute bits in b and
  // the missing folder, and stops at c before reaching d. The result is the link's own path, not
  // its target.
  std::string path = ":" + (dir / "a").string() + "::" + (dir / "b").string() + ":" +
                     (dir / "missing").string() + ":" + (dir / "c").string() + ":" +
                     (dir / "d").string();
  EXPECT_EQ(find_on_path({{"PATH", path}}, "tool"), dir / "c/tool");
  EXPECT_EQ(find_on_path({{"PATH", (dir / "d").string()}}, "tool"), d);
  EXPECT_EQ(find_on_path({{"PATH", path}}, "nothing"), std::nullopt);
  EXPECT_EQ(find_on_path({}, "tool"), std::nullopt);
}

// get() keeps its first result, failure included, until tests make it forget.
TEST(Env, GetKeepsItsFirstResultAndBuildsItOnce) {
  TempHome t;
  fs::create_directories(t.korl_home());
  fs::path script = t.korl_home() / "export-esp.sh";
  // Each sourcing appends one line here, so the file's content counts how often bash ran the
  // script.
  fs::path sourced = t.root() / "sourced";
  std::ofstream(script) << "echo x >> '" << sourced.string() << "'\n"
                        << "echo 'espup: missing' >&2; false\n";
  detail::forget_cached();
  auto failed = get();
  ASSERT_FALSE(failed);
  const auto* e = failed.error().get<error::EnvCapture>();
  ASSERT_NE(e, nullptr) << failed.error().debug();
  EXPECT_EQ(e->path, script.string());
  EXPECT_EQ(e->message, script.string() + " exited with exit status: 1\nespup: missing");
  // Without the script a fresh build would succeed, so a failure that persists can only come from
  // the cache.
  fs::remove(script);
  {
    // Neither a repaired script nor another home changes it.
    TempDir elsewhere;
    ScopedEnv moved("KORL_HOME", elsewhere.path().string());
    auto again = get();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), failed.error().message());
  }

  std::ofstream(script) << "echo x >> '" << sourced.string() << "'\n"
                        << "export KORL_ENV_FROM_SCRIPT=one\n";
  detail::forget_cached();
  // The failed build above has already added a line, which would spoil the count for the
  // concurrent callers.
  fs::remove(sourced);
  // The slots are made before the threads start because each thread keeps a reference to its own;
  // growing the vector would invalidate them. They are read only after every join.
  std::vector<const EnvMap*> seen(4);
  std::vector<std::thread> callers;
  for (auto& slot : seen) {
    callers.emplace_back([&slot] {
      auto r = get();
      slot = r ? *r : nullptr;
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto* m : seen) EXPECT_EQ(m, seen[0]);
  EXPECT_EQ(korl_test::read_file(sourced), "x\n");  // sourced once for all callers
  EXPECT_EQ(seen[0]->at("KORL_ENV_FROM_SCRIPT"), "one");

  std::ofstream(script) << "export KORL_ENV_FROM_SCRIPT=two\n";
  EXPECT_EQ(get().value(), seen[0]);
  detail::forget_cached();
  EXPECT_EQ(get().value()->at("KORL_ENV_FROM_SCRIPT"), "two");
  EXPECT_EQ(seen[0]->at("KORL_ENV_FROM_SCRIPT"), "one");  // still valid
  // Leaves no cached map that was built from this test's temporary home to a later caller in the
  // same process.
  detail::forget_cached();
}

}  // namespace
}  // namespace korl_core::env

namespace korl_core::env {
namespace {

// Puts back the newline that each line lost, so a script that ends in a newline compares byte for
// byte with its file.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(ShellExports, ManagedFolderFirstThenTheToolchainScript) {
  TempHome t;
  const std::string path_line = "export PATH=\"" + (t.korl_home() / "bin").string() + ":$PATH\"";
  auto bare = shell_exports();
  ASSERT_TRUE(bare) << bare.error().debug();
  EXPECT_EQ(*bare, std::vector<std::string>{path_line});

  fs::create_directories(t.korl_home() / "export-esp.sh");
  auto folder = shell_exports();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, std::vector<std::string>{path_line}) << "a folder is no script";
  // The folder has to go before the fixture is copied, since a file cannot be copied over it.
  fs::remove(t.korl_home() / "export-esp.sh");

  install_fixture_script(t);
  auto full = shell_exports();
  ASSERT_TRUE(full);
  EXPECT_EQ(
      joined(*full),
      path_line + "\n" + korl_test::read_file(fs::path(KORL_TEST_DATA_DIR) / "export-esp.sh"));
}

TEST(ShellExports, UnreadableScriptIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempHome t;
  install_fixture_script(t);
  // The script still exists but cannot be opened, which must be an error, whereas a missing script
  // is simply left out.
  fs::permissions(t.korl_home() / "export-esp.sh", fs::perms::none);
  auto lines = shell_exports();
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().code(), ErrorCode::Io);
}

TEST(ShellExports, ShellSeesTheHomeFolderLiterallyWhateverItsName) {
  TempDir dir;
  // Quote, dollar sign, backtick and backslash keep a special meaning inside double quotes, so
  // each must arrive escaped in the export line.
  const fs::path home = dir / "odd \"$HOME\" `x` \\ home";
  ScopedEnv korl_home("KORL_HOME", home.string());
  auto lines = shell_exports();
  ASSERT_TRUE(lines);
  // The lines travel as $1, with "bash" filling $0, so that only eval interprets them. PATH is set
  // first to make the printed result predictable.
  auto r = korl_test::run_program({"/bin/bash", "-c",
                                   "PATH=/usr/bin:/bin; eval \"$1\"; printf %s \"$PATH\"", "bash",
                                   joined(*lines)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, (home / "bin").string() + ":/usr/bin:/bin");
}

}  // namespace
}  // namespace korl_core::env
