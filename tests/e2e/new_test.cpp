// `korl new` as a user runs it: a private home whose managed esp-generate is the fake that writes
// the template's cargo project, and a scratch folder to create projects in.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "core/project/cargo.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using korl_test::read_file;
using korl_test::run_korl;
using korl_test::RunOptions;

const fs::path kGolden = fs::path(KORL_TEST_DATA_DIR) / "new";

// Every file below `folder`, relative to it.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), folder).string());
  }
  return out;
}

class NewCommand : public testing::Test {
 protected:
  void SetUp() override {
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"esp-generate"});
    work_ = fs::canonical(scratch_.path());
  }

  korl_test::RunResult korl(const std::vector<std::string>& args) const {
    RunOptions o;
    o.env = {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}};
    o.cwd = work_;
    auto r = run_korl(args, o);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir scratch_;
  fs::path work_;
};

TEST_F(NewCommand, WritesTheTemplateProjectAndKorlsFiles) {
  auto r = korl({"new", "blinky", "--chip", "esp32c6"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path folder = work_ / "blinky";
  EXPECT_EQ(r.err, "=> creating blinky for the ESP32-C6 with esp-generate\n");
  EXPECT_EQ(r.out,
            "ok created " + folder.string() +
                "\n"
                "ok wrote AGENTS.md: the korl loop, the board's pins and the esp-hal version for "
                "coding agents\n"
                "ok next: cd blinky && korl run\n");

  // esp-generate made the project in a private folder beside the new one, which is gone.
  auto calls = fakes_.calls("esp-generate");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 9u);
  const fs::path staging = calls[0].args[7];
  calls[0].args[7] = "STAGING";
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"--chip", "esp32c6", "--skip-update-check", "--option", "log",
                                      "--headless", "--output-path", "STAGING", "blinky"}));
  EXPECT_EQ(staging.parent_path(), work_);
  EXPECT_TRUE(staging.filename().string().starts_with(".blinky.")) << staging;
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(files_below(folder),
            (std::set<std::string>{".cargo/config.toml", ".gitignore", "AGENTS.md", "Cargo.toml",
                                   "README.md", "build.rs", "rust-toolchain.toml",
                                   "src/bin/main.rs", "src/lib.rs"}));
  EXPECT_EQ(read_file(folder / "README.md"), read_file(kGolden / "blinky/README.md"));
  EXPECT_EQ(read_file(folder / "AGENTS.md"), read_file(kGolden / "blinky/AGENTS.md"));

  // What a build of the new folder starts from: the chip's firmware target and toolchain.
  auto project = korl_core::cargo::Project::open(folder);
  ASSERT_TRUE(project) << project.error().debug();
  EXPECT_EQ(project->name, "blinky");
  EXPECT_EQ(project->target, "riscv32imac-unknown-none-elf");
  EXPECT_EQ(project->channel, "stable");
  ASSERT_NE(project->chip, nullptr);
  EXPECT_EQ(project->chip->id, "esp32c6");
}

TEST_F(NewCommand, BindsTheBoardAndPinsThePort) {
  const std::string port = "/dev/serial/by-id/usb-Espressif_\"C6\"_1";
  auto r = korl({"new", "probe", "--board", "xiao-esp32c6", "--board-id", "58CF0123", "--port",
                 port, "-o", "defmt", "--dir", "boards/c6"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path folder = work_ / "boards/c6/probe";
  EXPECT_EQ(r.out,
            "ok created " + folder.string() +
                "\n"
                "ok bound to board 58CF0123 in korl.toml\n"
                "ok wrote AGENTS.md: the korl loop, the board's pins and the esp-hal version for "
                "coding agents\n"
                "ok next: cd boards/c6/probe && korl run\n");
  for (const char* name : {"README.md", "AGENTS.md", "korl.toml", "espflash_ports.toml"}) {
    EXPECT_EQ(read_file(folder / name), read_file(kGolden / "bound" / name)) << name;
  }
}

// The last line leads from where the user is to the new project, in words a shell takes as one.
TEST_F(NewCommand, TheNextStepLeadsFromTheWorkingFolder) {
  korl_test::TempDir elsewhere;
  const fs::path outside = fs::canonical(elsewhere.path());
  struct Case {
    std::string name;
    std::vector<std::string> dir;  // the --dir option, if any
    std::string cd;
  };
  const Case cases[] = {
      {"plain", {}, "plain"},
      {"nested", {"--dir", "a/b"}, "a/b/nested"},
      {"spaced", {"--dir", "with space"}, "'with space/spaced'"},
      {"quoted", {"--dir", "it's"}, "'it'\\''s/quoted'"},
      {"dotted", {"--dir", "./x/../y"}, "y/dotted"},
      {"outside", {"--dir", outside.string()}, (outside / "outside").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"new", c.name};
    args.insert(args.end(), c.dir.begin(), c.dir.end());
    auto r = korl(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("ok next: cd " + c.cd + " && korl run\n")) << r.out;
    ASSERT_TRUE(r.out.starts_with("ok created ")) << r.out;
    const std::string folder = r.out.substr(11, r.out.find('\n') - 11);
    // The line takes a shell in the working folder to the project.
    RunOptions here;
    here.cwd = work_;
    auto cd = korl_test::run_program({"/bin/sh", "-c", "cd " + c.cd + " && pwd -P"}, here);
    EXPECT_EQ(cd.status, 0) << cd.err;
    EXPECT_EQ(cd.out, folder + "\n");
  }
}

TEST_F(NewCommand, AFailedCreationLeavesNothingBehind) {
  fakes_.exit_code("esp-generate", 1);
  auto r = korl({"new", "blinky", "--dir", "ws"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "=> creating blinky for the ESP32-C6 with esp-generate\n"
            "error: failed to render Cargo.toml\n"  // esp-generate's own line
            "error: esp-generate failed (exit code 1)\n");
  EXPECT_EQ(fakes_.calls("esp-generate").size(), 1u);
  // The parent folder was made for the project and stays, empty.
  ASSERT_TRUE(fs::is_directory(work_ / "ws"));
  EXPECT_TRUE(fs::is_empty(work_ / "ws"));
}

// The staging folders that creations made in `folder`, by the project name they are for.
std::multiset<std::string> staging_below(const fs::path& folder) {
  std::multiset<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (auto at = name.find(".korl-new-"); name.starts_with('.') && at != std::string::npos) {
      out.insert(name.substr(1, at - 1));
    }
  }
  return out;
}

// A creation killed while esp-generate works (a kill -9, or the machine going off) leaves no
// folder at the project's name, so that trying again works. The next creation in the same
// folder removes the staging folder it left, but never that of a creation still at work.
TEST_F(NewCommand, AKilledCreationLeavesNoProjectAndTheNextOneClearsWhatItLeft) {
  const fs::path fake = korl_test::FakePrograms::bin_dir() / "esp-generate";
  const fs::path killed_pid = scratch_ / "killed.pid";
  const fs::path live_pid = scratch_ / "live.pid";
  // The first creation's esp-generate writes the project and goes on working.
  fakes_.script("esp-generate",
                "KORL_FAKE_SCENARIO= " + fake.string() + " \"$@\" || exit\n" +
                    korl_test::FakePrograms::hanging(killed_pid),
                1);
  // The second one's works until it is told to go on.
  fakes_.script("esp-generate",
                "KORL_FAKE_SCENARIO= " + fake.string() + " \"$@\" || exit\n" +
                    "echo $$ > " + live_pid.string() + ".new && mv " + live_pid.string() +
                    ".new " + live_pid.string() + "\nwhile [ ! -e " +
                    (scratch_ / "go-on").string() + " ]; do sleep 0.05; done\n",
                2);
  RunOptions o;
  o.env = {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}};
  o.cwd = work_;
  auto pid_in = [](const fs::path& file) {
    return static_cast<pid_t>(std::stol(read_file(file)));
  };

  auto killed = korl_test::start_korl({"new", "blinky"}, o);
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(killed_pid); })) << killed->err();
  killed->signal(SIGKILL);
  // What korl started goes on without it (and holds its output open): gone as with the machine.
  ::kill(pid_in(killed_pid), SIGKILL);
  ASSERT_EQ(killed->wait(std::chrono::seconds(30)), 128 + SIGKILL);
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "blinky")));
  EXPECT_EQ(staging_below(work_), (std::multiset<std::string>{"blinky"}));

  // The next creation removes what the killed one left; the one after it leaves the next one's
  // alone while it works.
  auto live = korl_test::start_korl({"new", "other"}, o);
  ASSERT_TRUE(korl_test::eventually([&] { return fs::exists(live_pid); })) << live->err();
  EXPECT_EQ(staging_below(work_), (std::multiset<std::string>{"other"}));
  auto again = korl({"new", "blinky"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(fs::exists(work_ / "blinky/Cargo.toml"));
  EXPECT_EQ(staging_below(work_), (std::multiset<std::string>{"other"}));

  fs::create_directories(scratch_ / "go-on");
  EXPECT_EQ(live->wait(std::chrono::seconds(30)), 0) << live->err();
  EXPECT_TRUE(fs::exists(work_ / "other/Cargo.toml"));
  EXPECT_TRUE(staging_below(work_).empty());
}

// Two creations of one name at once, as the desktop and an agent may start them: the first
// one's project stays whole, and the second says the name is taken without removing anything.
TEST_F(NewCommand, TwoCreationsOfOneNameKeepTheFirstOnesProject) {
  // esp-generate takes a while, as the real one does, so that both have started before either
  // has written anything.
  fakes_.script("esp-generate", "sleep 1\nKORL_FAKE_SCENARIO= exec " +
                                    (korl_test::FakePrograms::bin_dir() / "esp-generate").string() +
                                    " \"$@\"\n");
  RunOptions o;
  o.env = {{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", std::nullopt}};
  o.cwd = work_;
  auto first = korl_test::start_korl({"new", "blinky"}, o);
  auto second = korl_test::start_korl({"new", "blinky"}, o);
  auto one = first->wait(std::chrono::seconds(30));
  auto two = second->wait(std::chrono::seconds(30));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(std::min(*one, *two), 0);
  EXPECT_EQ(std::max(*one, *two), 1);
  const std::string& err = *one == 0 ? second->err() : first->err();
  EXPECT_TRUE(err.ends_with("error: " + (work_ / "blinky").string() +
                            " already exists. Pick another name or location, or move that folder "
                            "away first.\n"))
      << err;
  EXPECT_EQ(files_below(work_),
            (std::set<std::string>{"blinky/.cargo/config.toml", "blinky/.gitignore",
                                   "blinky/AGENTS.md", "blinky/Cargo.toml", "blinky/README.md",
                                   "blinky/build.rs", "blinky/rust-toolchain.toml",
                                   "blinky/src/bin/main.rs", "blinky/src/lib.rs"}));
}

TEST_F(NewCommand, RefusalsComeBeforeAnythingIsCreated) {
  fs::create_directories(work_ / "taken");
  fs::create_symlink(work_ / "nowhere", work_ / "dangling");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"new", "match"},
       "`match` cannot be a project name: it is a Rust keyword. Pick another name."},
      {{"new", "taken"},
       (work_ / "taken").string() +
           " already exists. Pick another name or location, or move that folder away first."},
      {{"new", "dangling"},
       (work_ / "dangling").string() +
           " already exists. Pick another name or location, or move that folder away first."},
      {{"new", "-i", "blinky"},
       "`korl new -i` needs a terminal. Run it in one, or drop -i and say what you want with "
       "flags."},
      {{"new", "blinky", "--board", "nope"},
       "unknown board 'nope'. Run `korl boards` to list them."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = korl(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with("error: " + c.error + "\n")) << r.err;
  }
  EXPECT_TRUE(fakes_.calls("esp-generate").empty());
  EXPECT_FALSE(fs::exists(work_ / "blinky"));
  EXPECT_TRUE(fs::is_symlink(work_ / "dangling"));

  fs::remove(home_.korl_home() / "bin/esp-generate");
  auto missing = korl({"new", "blinky"});
  EXPECT_EQ(missing.status, 1);
  // The fake on PATH stands for a copy the user installed before korl, which korl does not run.
  EXPECT_EQ(missing.err, "error: `esp-generate` is not installed where korl runs it: korl uses its "
                         "own copy in " + (home_.korl_home() / "bin").string() + ", not " +
                             (korl_test::FakePrograms::bin_dir() / "esp-generate").string() +
                             " on your PATH. Run `korl setup`.\n");
}

// The lock that edits of korl.toml take stays beside it (`korl agent set` leaves it there), so a
// new project's git ignores it from the start, and korl's own writing of the project leaves none.
TEST_F(NewCommand, TheKorlTomlEditLockIsIgnored) {
  auto r = korl({"new", "probe", "--board-id", "58CF0123"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path folder = work_ / "probe";
  EXPECT_EQ(read_file(folder / ".gitignore"),
            "# will have compiled files and executables\ndebug/\ntarget/\nkorl.toml.lock\n");
  EXPECT_FALSE(fs::exists(folder / "korl.toml.lock"));

  RunOptions o;
  o.cwd = folder;
  auto set = run_korl({"agent", "set", "--flash", "off"}, o);
  ASSERT_EQ(set.status, 0) << set.err;
  ASSERT_TRUE(fs::exists(folder / "korl.toml.lock"));
  // git is looked up on PATH, as a person's shell finds it.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "git", "-C", folder.string()});
    return korl_test::run_program(args);
  };
  ASSERT_EQ(git({"init", "-q"}).status, 0);
  auto ignored = git({"status", "--porcelain", "-uall"});
  ASSERT_EQ(ignored.status, 0) << ignored.err;
  EXPECT_EQ(ignored.out.find("korl.toml.lock"), std::string::npos) << ignored.out;
  EXPECT_NE(ignored.out.find("korl.toml"), std::string::npos) << ignored.out;
}

// A template without a .gitignore gets one holding the lock alone; one that already lists it is
// left as it is.
TEST_F(NewCommand, TheEditLockIsListedOnce) {
  fakes_.script("esp-generate", "KORL_FAKE_SCENARIO= " +
                                    (korl_test::FakePrograms::bin_dir() / "esp-generate").string() +
                                    " \"$@\" || exit; rm \"${@: -2:1}/${@: -1}/.gitignore\"\n",
                1);
  fakes_.script("esp-generate", "KORL_FAKE_SCENARIO= " +
                                    (korl_test::FakePrograms::bin_dir() / "esp-generate").string() +
                                    " \"$@\" || exit; printf 'target\\nkorl.toml.lock' > "
                                    "\"${@: -2:1}/${@: -1}/.gitignore\"\n",
                2);
  ASSERT_EQ(korl({"new", "bare"}).status, 0);
  EXPECT_EQ(read_file(work_ / "bare/.gitignore"), "korl.toml.lock\n");
  ASSERT_EQ(korl({"new", "listed"}).status, 0);
  EXPECT_EQ(read_file(work_ / "listed/.gitignore"), "target\nkorl.toml.lock");
}

// Chips and boards go by the names `korl chips` and `korl boards` print, in any letter case,
// with or without the hyphen; a name that is none is answered with the nearest.
TEST_F(NewCommand, ChipsAndBoardsGoByTheirPrintedNames) {
  ASSERT_EQ(korl({"new", "one", "--chip", "ESP32-C3"}).status, 0);
  ASSERT_EQ(korl({"new", "two", "--chip", "esp32-c3", "--board", "ESP32-C3-DevKitM-1"}).status,
            0);
  auto calls = fakes_.calls("esp-generate");
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    ASSERT_GE(call.args.size(), 2u);
    EXPECT_EQ(call.args[1], "esp32c3");
  }
  auto unknown = korl({"new", "three", "--chip", "ESP32-C7"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err,
            "error: unknown chip 'ESP32-C7'. Did you mean esp32c2, esp32c3, esp32c5 or esp32c6? "
            "Run `korl chips` to list them.\n");
  EXPECT_FALSE(fs::exists(work_ / "three"));
}

}  // namespace
