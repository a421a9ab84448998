// setup, doctor, update and uninstall as a user runs them, against a release service on
// 127.0.0.1 with real curl, tar and minisign signatures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/release_server.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using korl_test::RunOptions;

RunOptions plain(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  RunOptions o;
  o.env = {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}};
  for (auto& e : env) o.env.push_back(std::move(e));
  return o;
}

// A release service that offers korl 0.2.0 for this machine, signed with the tests' release key,
// and a released copy of korl (built to trust that key) in a folder of its own.
class Update : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.root() / "tmp");
    archive_ = korl_test::make_archive(server_.root(), "korl-0.2.0.tar.gz",
                                       {{"korl", "#!/bin/sh\necho korl 0.2.0\n"}});
    server_.put("v1/latest.txt",
                "version=0.2.0\nnotes_url=https://korl.dev/notes/0.2.0\nfile=korl-0.2.0.tar.gz\n"
                "url=" +
                    server_.url() + "/korl-0.2.0.tar.gz\nsha256=" + korl_test::sha256_of(archive_) +
                    "\nsize=2048\nsignature_url=" + server_.url() + "/korl-0.2.0.tar.gz.minisig\n");
    sign("korl 0.2.0 korl-0.2.0.tar.gz");
    korl_test::serve_tools(server_, {{"espflash", "3.3.0"}});
  }

  void sign(const std::string& comment) {
    server_.put("korl-0.2.0.tar.gz.minisig",
                korl_test::minisign(korl_test::test_release_key(), archive_, comment));
  }

  fs::path copy_to(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(KORL_TEST_KEYED, path, fs::copy_options::overwrite_existing);
    return path;
  }

  korl_test::RunResult korl(const fs::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    return korl_test::run_program(args, plain({{"KORL_BASE_URL", server_.url()},
                                               {"TMPDIR", (home_.root() / "tmp").string()}}));
  }

  korl_test::TempHome home_;
  korl_test::ReleaseServer server_;
  fs::path archive_;
};

TEST_F(Update, ReplacesAReleasedCopyWithTheSignedNewerBuild) {
  const fs::path program = copy_to(home_.root() / "opt" / "korl" / "bin" / "korl");
  auto check = korl(program, {"update", "--check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out,
            "update korl 0.2.0 is available (you have 0.1.1)\n"
            "  release notes: https://korl.dev/notes/0.2.0\n"
            "  run korl update to install it\n");
  EXPECT_EQ(check.err, "=> checking for updates\n");

  auto r = korl(program, {"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "=> checking for updates\n=> downloading korl 0.2.0 (2 KB)\n");
  EXPECT_EQ(r.out, "ok updated korl 0.1.1 -> 0.2.0\n  " + program.string() +
                       "\n  signed by the korl release key 51980BEE35D5AA3A\n"
                       "  release notes: https://korl.dev/notes/0.2.0\n");
  EXPECT_EQ(korl_test::run_program({program.string(), "--version"}).out, "korl 0.2.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_empty(home_.root() / "tmp"));  // no download folder left behind
  EXPECT_FALSE(fs::exists(program.string() + ".new"));
}

TEST_F(Update, ABadReleaseLeavesTheProgramAsItWas) {
  const fs::path program = copy_to(home_.root() / "opt" / "korl");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;  // the start of the error line
  };
  const Case cases[] = {
      {"signed for another version", [&] { sign("korl 0.1.9 korl-0.2.0.tar.gz"); },
       "error: korl-0.2.0.tar.gz does not carry a valid korl release signature: it was signed as "
       "`korl 0.1.9 korl-0.2.0.tar.gz`, not `korl 0.2.0 korl-0.2.0.tar.gz`. Nothing was "
       "installed."},
      {"tampered archive", [&] { server_.put("korl-0.2.0.tar.gz", "tampered"); },
       "error: checksum mismatch for korl-0.2.0.tar.gz:"},
      {"unsigned", [&] { server_.status("korl-0.2.0.tar.gz.minisig", 404); },
       "error: could not fetch " + server_.url() + "/korl-0.2.0.tar.gz.minisig"},
  };
  const std::string genuine = korl_test::read_file(archive_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.put("korl-0.2.0.tar.gz", genuine);
    sign("korl 0.2.0 korl-0.2.0.tar.gz");
    server_.status("korl-0.2.0.tar.gz.minisig", 200);
    c.arrange();
    auto r = korl(program, {"update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(korl_test::run_program({program.string(), "--version"}).out, "korl 0.1.1\n");
    EXPECT_TRUE(fs::is_empty(home_.root() / "tmp"));
  }
}

TEST_F(Update, RefusesCopiesThatOthersUpdateBeforeAskingAnything) {
  const fs::path from_cargo = copy_to(home_.cargo_home() / "bin" / "korl");
  const fs::path in_app = copy_to(home_.root() / "app" / "korl");
  home_.dir().write("app/korl-desktop", "#!/bin/sh\n");
  fs::permissions(home_.root() / "app" / "korl-desktop", fs::perms(0755));
  const std::pair<fs::path, std::string> cases[] = {
      {from_cargo, "error: this korl (" + from_cargo.string() + ") was installed by cargo."},
      {in_app, "error: this korl is the command-line tool inside " +
                   (home_.root() / "app").string() + ", and it updates with the app."},
  };
  for (const auto& [program, error] : cases) {
    auto r = korl(program, {"update"});
    EXPECT_EQ(r.status, 1) << program;
    EXPECT_TRUE(r.err.starts_with(error)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST(Toolchain, SetupPrintsALinePerStep) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  korl_test::ReleaseServer server;
  fakes.script("rustup", korl_test::rustup_state_script());
  korl_test::serve_tools(server, {{"espflash", "3.3.0"},
                                  {"cargo-espflash", "3.3.0"},
                                  {"esp-generate", "0.2.2"},
                                  {"espup", "0.13.0"}});
  const auto options = plain({{"KORL_TOOLS_URL", server.url()}});
  auto first = korl_test::run_korl({"setup", "--chip", "esp32c3"}, options);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string bin = (home.korl_home() / "bin").string();
  EXPECT_EQ(first.out,
            "ok espflash 3.3.0\nok cargo-espflash 3.3.0\nok esp-generate 0.2.2\nok rust-src\n"
            "ok riscv32imc-unknown-none-elf\nok ready for esp32c3 (tools in " +
                bin + ")\n");
  EXPECT_NE(first.err.find("=> reading the tools manifest\n=> downloading espflash 3.3.0 ("),
            std::string::npos)
      << first.err;
  EXPECT_NE(
      first.err.find("=> adding Rust targets (rustup target add riscv32imc-unknown-none-elf)"),
      std::string::npos);

  auto second = korl_test::run_korl({"setup", "--chip", "esp32c3"}, options);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out,
            "ok espflash 3.3.0 already installed\nok cargo-espflash 3.3.0 already installed\n"
            "ok esp-generate 0.2.2 already installed\nok rust-src already installed\n"
            "ok riscv32imc-unknown-none-elf already installed\nok ready for esp32c3 (tools in " +
                bin + ")\n");
  EXPECT_EQ(second.err, "=> reading the tools manifest\n");
}

TEST(Toolchain, DoctorReportsEveryCheckAndNeverFails) {
  korl_test::TempHome home;
  korl_test::TempDir empty;
  auto r = korl_test::run_korl({"doctor"}, plain({{"PATH", empty.path().string()}}));
  EXPECT_EQ(r.status, 0);
  const std::string missing = "missing: run ";
  EXPECT_EQ(r.out,
            "  !! rustup                         missing: run install Rust from https://rustup.rs\n"
            "  !! cargo                          missing: run install Rust from https://rustup.rs\n"
            "  !! espflash                       missing: run korl setup\n"
            "  !! cargo-espflash                 missing: run korl setup\n"
            "  !! esp-generate                   missing: run korl setup\n"
            "  !! rust-src                       missing: run korl setup\n"
            "  !! riscv32imac-unknown-none-elf   missing: run korl setup --chip esp32c5\n"
            "  !! riscv32imc-unknown-none-elf    missing: run korl setup --chip esp32c2\n"
            "  -- espup                          not installed (korl setup --chip esp32s3)\n"
            "  -- esp toolchain                  not installed (korl setup --chip esp32s3)\n"
            "  -- export file                    not installed (korl setup --chip esp32s3)\n");

  auto json = korl_test::run_korl({"doctor", "--json"}, plain({{"PATH", empty.path().string()}}));
  EXPECT_EQ(json.status, 0);
  EXPECT_TRUE(
      json.out.starts_with("[\n  {\n    \"name\": \"rustup\",\n    \"status\": \"missing\",\n"))
      << json.out;
}

TEST(Toolchain, UninstallRemovesOnlyWhatItMayAndSaysSo) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  auto none = korl_test::run_korl({"uninstall"}, plain());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "error: nothing selected. Pass --home, --xtensa, --targets, --shell, --self or --all, "
            "or -i to choose in a terminal.\n");

  // KORL_HOME naming the user's home folder is refused, and nothing goes.
  home.dir().write("home/notes.txt", "mine");
  auto refused =
      korl_test::run_korl({"uninstall", "--home"}, plain({{"KORL_HOME", home.home().string()}}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: korl will not remove " + home.home().string() +
                             ": it is your home folder or holds it. Remove it yourself if you "
                             "mean it\n");
  EXPECT_TRUE(fs::exists(home.home() / "notes.txt"));

  // The shell line goes from the file a linked start-up file names; the link and its mode stay.
  const fs::path target = home.dir().write("dotfiles/zshrc", "export A=1\neval \"$(korl env)\"\n");
  fs::permissions(target, fs::perms(0600));
  fs::create_symlink(target, home.home() / ".zshrc");
  home.dir().write("home/.korl/update-check", "latest=0.1.1\n");
  auto removed =
      korl_test::run_korl({"uninstall", "--home", "--shell"}, plain({{"SHELL", "/bin/zsh"}}));
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "ok removed `eval \"$(korl env)\"` from " +
                             (home.home() / ".zshrc").string() + "\nok removed " +
                             home.korl_home().string() + "\n");
  EXPECT_TRUE(fs::is_symlink(home.home() / ".zshrc"));
  EXPECT_EQ(korl_test::read_file(target), "export A=1\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
  EXPECT_FALSE(fs::exists(home.korl_home()));
  EXPECT_TRUE(fs::exists(home.home() / "notes.txt"));
}

}  // namespace
