/*
 * Checks where korl's home folder, the paths under it, cargo's bin folder and the user's home come
 * from, given KORL_HOME, CARGO_HOME, HOME and the password database. The tests work on temporary
 * trees and set variables for one scope at a time. Becoming a user without a password entry cannot
 * be undone, so that test runs in a forked child that reports through a pipe. The rules for the
 * fallback folder are tried on detail::private_home_under with a temporary root.
 */
#include "core/sys/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/sys/shell.hpp"
#include "support/temp_home.hpp"

namespace korl_core::paths {
namespace {
namespace fs = std::filesystem;
using korl_test::ScopedEnv;
using korl_test::TempDir;

// home() is asked again under each value in one process, so it has to read KORL_HOME at every
// call. An empty value counts as unset: both give `.korl` in the user's home.
TEST(Paths, HomeAndItsEntriesFollowKorlHome) {
  korl_test::TempHome t;
  struct Case {
    std::optional<std::string> korl_home;
    fs::path want;
  };
  const Case cases[] = {
      {"/srv/k", "/srv/k"},
      {"rel/k", "rel/k"},  // used as given, relative to the working folder
      {"~/k", "~/k"},      // no tilde expansion
      {"", t.home() / ".korl"},
      {std::nullopt, t.home() / ".korl"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("KORL_HOME", c.korl_home);
    SCOPED_TRACE(c.korl_home.value_or("(unset)"));
    EXPECT_EQ(home(), c.want);
    EXPECT_EQ(hub_socket(), c.want / "hub.sock");
    EXPECT_EQ(bin_dir(), c.want / "bin");
    EXPECT_EQ(sessions(), c.want / "sessions");
    EXPECT_EQ(agent_log(), c.want / "agent.log");
  }
}

// KORL_HOME may name a folder of the user's; marking it would let uninstalling remove it whole.
TEST(Paths, OnlyAHomeKorlMakesIsMarkedAsKorls) {
  korl_test::TempHome t;
  const fs::path made = t.root() / "new" / "korl";
  {
    ScopedEnv env("KORL_HOME", made.string());
    mark_home();
    EXPECT_TRUE(fs::is_regular_file(made / ".korl-home"));
  }
  const fs::path users =
      t.dir().write("stuff/thesis.tex", "\\documentclass{article}\n").parent_path();
  // Being there already is what forbids the marker, not having contents, so an empty folder is
  // tried too.
  const fs::path empty = t.root() / "empty";
  fs::create_directories(empty);
  for (const fs::path& existing : {users, empty}) {
    ScopedEnv env("KORL_HOME", existing.string());
    mark_home();
    EXPECT_FALSE(fs::exists(existing / ".korl-home")) << existing;
  }
}

TEST(Paths, CargoBinAndUserHome) {
  korl_test::TempHome t;
  {
    ScopedEnv cargo("CARGO_HOME", "/opt/cargo");
    EXPECT_EQ(cargo_bin(), fs::path("/opt/cargo/bin"));
  }
  {
    ScopedEnv cargo("CARGO_HOME", "");
    EXPECT_EQ(cargo_bin(), t.home() / ".cargo" / "bin");
  }
  EXPECT_EQ(user_home(), t.home());
  // An empty HOME falls through to the password database.
  ScopedEnv home_env("HOME", "");
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(user_home(), fs::path(pw->pw_dir));
}

// A process whose user has no home folder at all: no HOME and no password entry.
TEST(Paths, NoHomeFolderGivesPrivateFolderAndNoCargoBin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a password entry";
  const uid_t uid = 54321;
  ASSERT_EQ(::getpwuid(uid), nullptr);
  fs::path expected = fs::path("/tmp") / ("korl-" + std::to_string(uid));
  std::error_code ec;
  // A folder left by an earlier run would be judged on its own state; without it, home() has to
  // create the one whose owner and mode are checked below.
  fs::remove_all(expected, ec);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // The group goes first, since a process that has given up root may no longer change it.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(90);
    ::unsetenv("HOME");
    ::unsetenv("KORL_HOME");
    ::unsetenv("CARGO_HOME");
    ::setenv("SHELL", "/bin/bash", 1);
    std::string report = home().string() + "\n" + (cargo_bin() ? "cargo" : "no cargo") + "\n" +
                         (user_home() ? "home" : "no home") + "\n";
    // bash is a shell rc_file() knows, so its refusal here comes from the missing home folder.
    auto rc = shell::rc_file();
    report += rc ? "rc" : rc.error().message();
    // The report fits in the pipe's buffer, so this does not wait for the parent; _exit then skips
    // the test program's own exit work.
    [[maybe_unused]] auto n = ::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  // End of file comes only once every write end is closed, so the parent closes its own copy
  // before this loop.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Checked before the report, so that a failed change of user shows as such: exit code 90 prints
  // as the raw status 23040 (90 * 256).
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(report, expected.string() + "\nno cargo\nno home\n" +
                        Error{error::ShellUnsupported{"bash"}}.message());
  struct stat st {};
  ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(expected, ec);
}

TEST(Paths, PrivateHomeRefusesFoldersOthersCouldControl) {
  const std::string stable_name = "korl-" + std::to_string(::getuid());
  struct Case {
    const char* what;
    std::function<void(const fs::path& stable)> prepare;
    bool stable_accepted;
  };
  const Case cases[] = {
      {"missing: created private", [](const fs::path&) {}, true},
      {"already ours and private",
       [](const fs::path& s) {
         fs::create_directory(s);
         // The mode is set apart from the creation, which the umask would have a say in.
         fs::permissions(s, fs::perms::owner_all);
       },
       true},
      {"open to others",
       [](const fs::path& s) {
         fs::create_directory(s);
         fs::permissions(s, fs::perms::all);
       },
       false},
      {"group readable",
       [](const fs::path& s) {
         fs::create_directory(s);
         // One bit beyond the owner's is enough to refuse: 0740 & 077 leaves 040.
         fs::permissions(s, fs::perms::owner_all | fs::perms::group_read);
       },
       false},
      {"a link to a private folder",
       [](const fs::path& s) {
         fs::create_directory(s.parent_path() / "elsewhere");
         fs::permissions(s.parent_path() / "elsewhere", fs::perms::owner_all);
         // The target alone would pass, being ours and 0700, so the refusal has to come from
         // looking at the link itself.
         fs::create_directory_symlink(s.parent_path() / "elsewhere", s);
       },
       false},
      {"a file", [](const fs::path& s) { std::ofstream(s) << "x"; }, false},
      {"owned by another user",
       [](const fs::path& s) {
         fs::create_directory(s);
         fs::permissions(s, fs::perms::owner_all);
         ASSERT_EQ(::chown(s.c_str(), ::getuid() + 1, ::getgid()), 0);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root may give a folder away with chown, so the case is left out for other users.
    if (std::string(c.what) == "owned by another user" && ::geteuid() != 0) continue;
    TempDir root;
    fs::path stable = root / stable_name;
    c.prepare(stable);
    std::optional<fs::path> fresh;
    // `fresh` is both input and output: it stays empty while the stable folder serves, and
    // otherwise takes the replacement, which a later call given the same `fresh` returns again.
    fs::path got = detail::private_home_under(root.path(), fresh);
    struct stat st {};
    ASSERT_EQ(::lstat(got.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(got.parent_path(), root.path());
    if (c.stable_accepted) {
      EXPECT_EQ(got, stable);
      EXPECT_FALSE(fresh);
    } else {
      EXPECT_NE(got, stable);
      EXPECT_EQ(fresh, got);
      // The fresh folder is kept for later calls.
      EXPECT_EQ(detail::private_home_under(root.path(), fresh), got);
    }
  }
}

TEST(Paths, PrivateHomeWithoutUsableRootFailsEveryUse) {
  TempDir t;
  fs::path file_root = t.write("not-a-folder", "x");
  std::optional<fs::path> fresh;
  fs::path got = detail::private_home_under(file_root, fresh);
  // The trailing `.` can be looked up only inside a folder, so this says that the parent of `got`
  // is not one, and that the create_directories below must fail.
  EXPECT_FALSE(fs::exists(got.parent_path() / "."));
  std::error_code ec;
  fs::create_directories(got / "bin", ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace korl_core::paths

namespace korl_core::paths {
namespace {

TEST(Paths, AbsoluteResolvesWhatExistsAndKeepsTheRest) {
  korl_test::TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The temporary folder may itself lie behind a link, so the wanted paths start from its
  // canonical form.
  const fs::path canonical_real = fs::canonical(dir / "real");
  struct Case {
    fs::path given;
    fs::path want;
  } cases[] = {
      {dir / "link/sub/..", canonical_real},
      {dir / "link/./sub", canonical_real / "sub"},
      {"relative/that/does/not/exist", "relative/that/does/not/exist"},
      {dir / "missing/../real", dir / "missing/../real"},
  };
  // `link/sub/..` goes through the link to `real/sub` and up to `real`, while a path with a
  // missing part comes back unchanged, its `..` included.
  for (const auto& c : cases) EXPECT_EQ(paths::absolute(c.given), c.want) << c.given;
  EXPECT_EQ(paths::absolute("."), fs::current_path());
}

}  // namespace
}  // namespace korl_core::paths
