// The update notice after a command, as a user sees it on standard error.
#include <gtest/gtest.h>

#include <chrono>

#include "support/process.hpp"
#include "support/release_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using korl_test::run_korl;
using korl_test::RunOptions;

const std::string kNotice = "update: korl 9.9.9 is available (you have 0.1.1). Run korl update.\n";

class UpdateNotice : public testing::Test {
 protected:
  void SetUp() override {
    // Checked a minute ago: the notice is due, a background refresh is not.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    home_.dir().write("home/.korl/update-check", "checked_at=" + std::to_string(now - 60) +
                                                     "\nlatest=9.9.9\ntool.espflash=3.3.0\n");
  }

  // Plain output, with update checks on (the test homes turn them off).
  static RunOptions options() {
    RunOptions o;
    o.env = {{"NO_COLOR", "1"},
             {"CLICOLOR_FORCE", std::nullopt},
             {"KORL_NO_UPDATE_CHECK", std::nullopt}};
    return o;
  }

  korl_test::TempHome home_;
};

TEST_F(UpdateNotice, FollowsASuccessfulCommand) {
  auto r = run_korl({"chips"}, options());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Supported chips:"), std::string::npos);
  EXPECT_EQ(r.err, kNotice);

  auto json = run_korl({"chips", "--json"}, options());
  EXPECT_EQ(json.out.front(), '[');
  EXPECT_EQ(json.err, kNotice);
}

TEST_F(UpdateNotice, ComesBeforeTheErrorLineOfAFailedCommand) {
  auto r = run_korl({"build", "--dir", "/"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNotice +
                       "error: / has no Cargo.toml. Run `korl new <name>` to start a project, or "
                       "pass --dir.\n");

  auto bad = run_korl({"monitor", "--timeout", "2x"}, options());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, kNotice +
                         "error: invalid --timeout `2x`: use a number of seconds, or a number "
                         "with s, m or h, like 30s or 2m\n");
}

TEST_F(UpdateNotice, IsStyledLikeEveryTaggedLine) {
  RunOptions o = options();
  o.env.emplace_back("CLICOLOR_FORCE", "1");
  auto r = run_korl({"chips", "--json"}, o);
  EXPECT_EQ(r.err,
            "\x1b[1;33mupdate:\x1b[0m korl \x1b[1m9.9.9\x1b[0m is available (you have 0.1.1). Run "
            "\x1b[1mkorl update\x1b[0m.\n");
}

TEST_F(UpdateNotice, NeverFollowsMcpOrUpdateNorAppearsWhenTurnedOff) {
  RunOptions offline = options();
  offline.env.emplace_back("KORL_BASE_URL", "http://127.0.0.1:9");  // nothing listens there
  for (const auto& command : {"mcp", "update"}) {
    auto r = run_korl({command}, offline);
    EXPECT_EQ(r.err.find("update: korl"), std::string::npos) << command << ": " << r.err;
  }
  RunOptions off = options();
  off.env.emplace_back("KORL_NO_UPDATE_CHECK", "");
  EXPECT_EQ(run_korl({"chips"}, off).err, "");
}

// The refresh a command starts in the background is korl's own, meant to outlive it: the end
// of what tools left to korl spares it, and it gets to write what it learnt.
TEST_F(UpdateNotice, TheBackgroundRefreshOutlivesTheCommandThatStartedIt) {
  korl_test::ReleaseServer server;
  server.put("v1/latest.txt", "version=9.9.10\nnotes_url=https://korl.dev/notes/9.9.10\n");
  const std::string stale = "checked_at=1\nlatest=9.9.9\n";
  home_.dir().write("home/.korl/update-check", stale);
  RunOptions o = options();
  o.env.emplace_back("KORL_BASE_URL", server.url() + "/");
  auto r = run_korl({"chips", "--json"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(korl_test::eventually([&] {
    return korl_test::read_file(home_.korl_home() / "update-check") != stale;
  })) << "the refresh never wrote its answer";
}

// The built korl at `path`: a hard link where the file system allows one (the running program's
// path is the one it was started by), else a copy.
fs::path install_copy(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::error_code ec;
  fs::create_hard_link(KORL_PROGRAM, path, ec);
  if (ec) fs::copy_file(KORL_PROGRAM, path);
  return path;
}

TEST_F(UpdateNotice, CopiesThatOthersUpdateNeverShowIt) {
  // In the application folder beside korl-desktop, also when started through the link in korl's
  // bin folder, and in cargo's bin folder.
  const fs::path bundled = install_copy(home_.root() / "korl-app" / "korl");
  home_.dir().write("korl-app/korl-desktop", "#!/bin/sh\n");
  fs::permissions(home_.root() / "korl-app" / "korl-desktop", fs::perms(0755));
  const fs::path link = home_.korl_home() / "bin" / "korl";
  fs::create_directories(link.parent_path());
  fs::create_symlink(bundled, link);
  const fs::path from_cargo = install_copy(home_.cargo_home() / "bin" / "korl");
  const fs::path released = install_copy(home_.root() / "opt" / "korl");

  for (const auto& program : {bundled, link, from_cargo}) {
    auto r = korl_test::run_program({program.string(), "chips", "--json"}, options());
    EXPECT_EQ(r.status, 0) << program;
    EXPECT_EQ(r.err, "") << program;
  }
  EXPECT_EQ(korl_test::run_program({released.string(), "chips", "--json"}, options()).err, kNotice);
}

}  // namespace
