/*
 * Drives linking, installing and relaunching with real files and processes below a temporary home.
 * Small shell scripts stand in for the two programs, and their text tells which version of the
 * folder is in place. Failures are checked from both sides: the returned error, and the earlier
 * link or folder that has to be there still. The relaunch test first looks at the argument list
 * alone, then runs it with /bin/sh.
 */
#include "core/release/bundle.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/release_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

// posix_spawn below takes the environment explicitly; POSIX leaves the declaration of this
// variable to the program.
extern char** environ;

namespace korl_core::bundle {
namespace {

namespace fs = std::filesystem;

// The mode matters as much as the content, since a folder counts as the application's only when
// its programs are executable.
fs::path app_folder(const korl_test::TempHome& home, const std::string& rel,
                    const std::string& version) {
  for (const char* program : {"korl", "korl-desktop"}) {
    home.dir().write(rel + "/" + program, "#!/bin/sh\necho " + version + "\n");
    fs::permissions(home.root() / rel / program, fs::perms(0755));
  }
  return home.root() / rel;
}

TEST(Bundle, LinkCliReplacesWhateverIsThereInOneStep) {
  korl_test::TempHome home;
  const fs::path app = app_folder(home, "opt/korl", "1");
  // A regular file stands where the link belongs, so creating a symlink directly at that name
  // would fail.
  home.dir().write("home/.korl/bin/korl", "an old copy");
  home.dir().write("home/.korl/bin/korl.new", "left by an interrupted run");
  auto link = link_cli(app);
  ASSERT_TRUE(link) << link.error().debug();
  EXPECT_EQ(*link, cli_link());
  EXPECT_EQ(fs::read_symlink(cli_link()), app / "korl");
  EXPECT_TRUE(linked_cli(app));
  // symlink_status looks at the name itself; a plain exists would follow a link and miss a
  // dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.korl_home() / "bin" / "korl.new")));

  auto none = link_cli(home.root() / "empty");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), ErrorCode::NotBundled);
  EXPECT_EQ(fs::read_symlink(cli_link()), app / "korl");  // the link stays
}

TEST(Bundle, InstallSwapsInAVerifiedFolderOrLeavesTheOldOne) {
  korl_test::TempHome home;
  const fs::path installed = app_folder(home, "opt/korl", "old");
  auto archive = [&](const std::string& name,
                     std::vector<std::pair<std::string, std::string>> files) {
    return korl_test::make_archive(home.root(), name, files);
  };
  // Lists the parent of the installed folder, because staging happens beside it and a forgotten
  // folder would show up here.
  auto leftovers = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(home.root() / "opt")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };

  struct Case {
    const char* what;
    fs::path archive;
    std::string detail;
  };
  const Case cases[] = {
      {"other top folder", archive("a.tar.gz", {{"app/korl-desktop", "x"}, {"app/korl", "x"}}),
       "it holds no korl/korl-desktop"},
      {"no korl", archive("b.tar.gz", {{"korl/korl-desktop", "x"}}), "it holds no korl/korl"},
      {"not an archive", home.dir().write("c.tar.gz", "garbage"), "it does not unpack (gzip:"},
  };
  // The cases share one installed folder, so damage done by one would also show in the next.
  for (const auto& c : cases) {
    auto r = install(c.archive, installed);
    ASSERT_FALSE(r) << c.what;
    ASSERT_EQ(r.error().code(), ErrorCode::BundleInvalid) << c.what;
    // Only the start is compared, as gzip words the rest of its message itself.
    EXPECT_TRUE(r.error().get<error::BundleInvalid>()->detail.starts_with(c.detail))
        << c.what << ": " << r.error().debug();
    EXPECT_EQ(korl_test::read_file(installed / "korl"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"korl"}) << c.what;
  }

  const fs::path good =
      archive("good.tar.gz", {{"korl/korl-desktop", "#!/bin/sh\necho new\n"},
                              {"korl/korl", "#!/bin/sh\necho new\n"}});
  ASSERT_TRUE(install(good, installed));
  EXPECT_EQ(korl_test::read_file(installed / "korl"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"korl"});
  // With nothing installed yet the new folder simply moves into place.
  ASSERT_TRUE(install(good, home.root() / "opt" / "fresh"));
  EXPECT_TRUE(verify(home.root() / "opt" / "fresh"));
}

TEST(Bundle, RelaunchWaitsForTheOldProcessAndHandsOnTheVariables) {
  korl_test::TempHome home;
  // The space shows whether the script quotes the folder.
  const fs::path app = home.root() / "my app";
  home.dir().write("my app/korl-desktop",
                   "#!/bin/sh\necho \"$KORL_HOME|$KORL_BASE_URL|$*\" > \"$KORL_HOME/started\"\n");
  fs::permissions(app / "korl-desktop", fs::perms(0755));
  // Pasted into the script's text, this value would run touch or break the quoting; as an argument
  // it stays plain characters.
  const std::string tricky =
      "http://127.0.0.1:9/$(touch " + (home.root() / "pwned").string() + ")'\"";
  auto args = relaunch_args(4242, app, {{"KORL_HOME", home.root().string()},
                                        {"KORL_BASE_URL", tricky}});
  // Seven are "-c", the script, "sh", the pid, the folder and two pairs.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], "-c");
  EXPECT_EQ(args.at(2), "sh");
  EXPECT_EQ(args.at(3), "4242");
  EXPECT_EQ(args.at(4), app.string());
  EXPECT_EQ(args.at(6), "KORL_BASE_URL=" + tricky);

  // A process that is still running holds the restart back until it ends.
  pid_t old = ::fork();
  if (old == 0) {
    ::pause();
    ::_exit(0);
  }
  auto real = relaunch_args(old, app, {{"KORL_HOME", home.root().string()},
                                       {"KORL_BASE_URL", tricky}});
  // The pointers lead into the strings of `real`, which must stay unchanged until the spawn.
  std::vector<char*> argv{const_cast<char*>("/bin/sh")};
  for (auto& a : real) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t runner = -1;
  ASSERT_EQ(::posix_spawn(&runner, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
  EXPECT_FALSE(korl_test::eventually([&] { return fs::exists(home.root() / "started"); },
                                     std::chrono::milliseconds(300)));
  ::kill(old, SIGKILL);
  ::waitpid(old, nullptr, 0);
  // A killed child keeps its pid until it is reaped, hence the waitpid before this wait.
  EXPECT_TRUE(korl_test::eventually([&] { return fs::exists(home.root() / "started"); }));
  ::waitpid(runner, nullptr, 0);
  // Nothing follows the last bar because korl-desktop is started without arguments.
  EXPECT_EQ(korl_test::read_file(home.root() / "started"),
            home.root().string() + "|" + tricky + "|\n");
  EXPECT_FALSE(fs::exists(home.root() / "pwned"));
}

}  // namespace
}  // namespace korl_core::bundle
