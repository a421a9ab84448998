/*
 * Checks which start-up file is chosen for a value of SHELL, and how korl's line is added to such
 * a file, found in it and removed. The tests write a file in a temporary folder, call the function
 * and compare the whole text afterwards, so that a lost line break or a changed neighbouring line
 * shows. Failures are told apart by the kind of error and what it carries.
 */
#include "core/sys/shell.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace korl_core::shell {
namespace {
namespace fs = std::filesystem;
using korl_test::ScopedEnv;

TEST(Shell, RcFileFollowsTheShellsName) {
  korl_test::TempHome t;
  struct Case {
    std::optional<std::string> shell;
    std::optional<fs::path> file;  // absent: ShellUnsupported naming `unsupported`
    std::string unsupported;
  };
  // The name is compared exactly, so `Zsh` and `zsh5` are refused. The last value ends in `bash`
  // but still gives an empty name; it is written as two literals because `b` and `a` are hex
  // digits and would be read as part of the `\xff` escape.
  const Case cases[] = {
      {"/bin/zsh", t.home() / ".zshrc", ""},
      {"/usr/local/bin/bash", t.home() / ".bashrc", ""},
      {"bash", t.home() / ".bashrc", ""},
      {"/bin/sh", std::nullopt, "sh"},
      {"/usr/bin/Zsh", std::nullopt, "Zsh"},
      {"/usr/bin/zsh5", std::nullopt, "zsh5"},
      {"/usr/bin/fish", std::nullopt, "fish"},
      {"", std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
      {"/bin/\xff"
       "bash",
       std::nullopt, ""},  // not text: taken as empty
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.value_or("(unset)"));
    ScopedEnv env("SHELL", c.shell);
    auto got = rc_file();
    if (c.file) {
      ASSERT_TRUE(got) << got.error().debug();
      EXPECT_EQ(*got, *c.file);
    } else {
      ASSERT_FALSE(got);
      ASSERT_TRUE(got.error().is<error::ShellUnsupported>()) << got.error().debug();
      EXPECT_EQ(got.error().get<error::ShellUnsupported>()->value, c.unsupported);
    }
  }
}

TEST(Shell, AppendOnceAddsTheLineUnlessAFileLineMatchesTrimmed) {
  const std::string L = std::string(kEnvLine);
  struct Case {
    const char* what;
    std::optional<std::string> before;  // absent: no file
    std::string after;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, L + "\n"},
      {"empty file", "", L + "\n"},
      {"last line without break", "export A=1", "export A=1\n" + L + "\n"},
      {"last line with break", "export A=1\n", "export A=1\n" + L + "\n"},
      {"indented and trailing spaces", "x\n  \t" + L + "   \ny", "x\n  \t" + L + "   \ny"},
      {"present without final break", "x\n" + L, "x\n" + L},
      {"followed by a comment", L + " # korl\n", L + " # korl\n" + L + "\n"},
      {"commented out", "# " + L + "\n", "# " + L + "\n" + L + "\n"},
      // Unreadable as text counts as empty: no break is added and the line comes again.
      {"not UTF-8", "\xff\n" + L + "\n", "\xff\n" + L + "\n" + L + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    korl_test::TempDir dir;
    fs::path file = dir / ".bashrc";
    if (c.before) dir.write(".bashrc", *c.before);
    // Success is returned both when the line was added and when it was there already, so only the
    // text below tells the two apart.
    ASSERT_TRUE(append_once(file, L));
    EXPECT_EQ(korl_test::read_file(file), c.after);
  }
}

TEST(Shell, AppendOnceReportsTheFileItCannotWrite) {
  korl_test::TempDir dir;
  fs::path blocker = dir.write("plain", "x");
  fs::path file = blocker / ".zshrc";  // parent is a file: fails even for root
  // Reading fails here as well, but that counts as an empty file; the error reported is the one
  // from opening the file for writing.
  auto r = append_once(file, kEnvLine);
  ASSERT_FALSE(r);
  auto* w = r.error().get<error::WriteFailed>();
  ASSERT_NE(w, nullptr) << r.error().debug();
  EXPECT_EQ(w->path, file.string());
  EXPECT_EQ(w->source.errno_value, ENOTDIR);
}

TEST(Shell, AddLineTwiceWritesOnce) {
  korl_test::TempHome t;
  ScopedEnv shell("SHELL", "/bin/zsh");
  // Without a final break, the first call has to add one before the line; the second then finds
  // the line and leaves the file alone.
  t.dir().write("home/.zshrc", "export EDITOR=vi");
  for (int i = 0; i < 2; ++i) {
    auto r = add_line();
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, t.home() / ".zshrc");
  }
  EXPECT_EQ(korl_test::read_file(t.home() / ".zshrc"), "export EDITOR=vi\neval \"$(korl env)\"\n");

  ScopedEnv fish("SHELL", "/usr/bin/fish");
  auto r = add_line();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::ShellUnsupported);
}

TEST(Shell, RemoveLineTakesOutEveryKorlLineAndKeepsTheRest) {
  korl_test::TempHome t;
  struct Case {
    std::string before, after;
    bool had;
  };
  // A final break is kept only where there was one: "a" and korl's line without a break after it
  // leave just "a". A line ended by "\r\n" still matches, as trimming takes the "\r", and its
  // neighbours keep theirs.
  const Case cases[] = {
      {"export A=1\n  eval \"$(korl env)\"  \nalias x=y\n", "export A=1\nalias x=y\n", true},
      {"eval \"$(korl env)\"\n", "", true},
      {"a\neval \"$(korl env)\"", "a", true},
      {"a\r\neval \"$(korl env)\"\r\nb\r\n", "a\r\nb\r\n", true},
      {"a\n\n  b\n", "a\n\n  b\n", false},
      {"# eval \"$(korl env)\" is korl's\n", "# eval \"$(korl env)\" is korl's\n", false},
  };
  const fs::path rc = t.home() / ".bashrc";
  for (const auto& [before, after, had] : cases) {
    t.dir().write("home/.bashrc", before);
    EXPECT_EQ(has_line(rc), had) << before;
    // Having nothing to remove is a success too, as the cases with `had` false show.
    ASSERT_TRUE(remove_line(rc)) << before;
    EXPECT_EQ(korl_test::read_file(rc), after) << before;
    EXPECT_FALSE(has_line(rc));
  }
  EXPECT_FALSE(has_line(t.home() / "missing"));
  // A missing file is simply a file without the line to has_line(), but an error to remove_line().
  EXPECT_EQ(remove_line(t.home() / "missing").error().code(), ErrorCode::Io);
}

TEST(Shell, RemoveLineKeepsALinkedStartUpFileALinkWithItsMode) {
  korl_test::TempHome t;
  const fs::path target = t.dir().write("dotfiles/bashrc", "export A=1\neval \"$(korl env)\"\n");
  // This mode differs from the 0644 a new file gets under the common umask 022, so a replacement
  // that did not carry the mode over would be noticed there.
  fs::permissions(target, fs::perms(0640));
  const fs::path rc = t.home() / ".bashrc";
  fs::create_symlink(target, rc);
  ASSERT_TRUE(remove_line(rc));
  EXPECT_TRUE(fs::is_symlink(rc));
  // Read through the target's own path, to show that the new text reached the file behind the
  // link.
  EXPECT_EQ(korl_test::read_file(target), "export A=1\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));
  EXPECT_FALSE(fs::exists(t.root() / "dotfiles" / "bashrc.new"));
}

}  // namespace
}  // namespace korl_core::shell
