/*
 * Checks the tool functions against a temporary home folder whose bin folder is filled with plain
 * files, small shell scripts, fake programs or a download from a local release server. The
 * version, plan, install and project tests start real processes from that folder, so they cover
 * the path from Tool to running program as well as the returned values. Argument building and
 * version parsing are pure functions and are tested from tables of cases.
 */
#include "core/toolchain/tools.hpp"

#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/release_server.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"

namespace korl_core::tools {
namespace {

namespace fs = std::filesystem;

TEST(Tools, EnsureNamesTheFirstMissingToolInTheGivenOrder) {
  korl_test::TempHome home;
  const fs::path bin = home.korl_home() / "bin";
  fs::create_directories(bin);
  // The script is never run here; ensure looks only at what kind of file the path leads to.
  home.dir().write("home/.korl/bin/espflash", "#!/bin/sh\n");
  fs::create_directories(bin / "esp-generate");                  // a folder is no program
  fs::create_symlink(bin / "gone", bin / "espup");               // nor is a dangling link
  fs::create_symlink(bin / "espflash", bin / "cargo-espflash");  // a link to a file is

  using List = std::vector<Tool>;
  EXPECT_TRUE(ensure(List{}));
  EXPECT_TRUE(ensure(List{Tool::CargoEspflash, Tool::Espflash}));
  // A copy of the user's own on PATH, which korl does not run, is said to be none of korl's.
  const fs::path own = home.dir().write("own/espup", "#!/bin/sh\n");
  fs::permissions(own, fs::perms(0755));
  // PATH is replaced so that tools installed on the machine cannot change the messages. Its first
  // folder does not exist, so the search has to go on to the second to find espup.
  korl_test::ScopedEnv path("PATH", (home.root() / "nothing").string() + ":" +
                                        own.parent_path().string());
  struct Case {
    List tools;
    std::string message;
  };
  // Both lists hold two missing tools, and the order decides which is named. esp-generate has no
  // copy on this PATH and gets the short sentence; espup has one, and the message names both
  // places.
  const Case cases[] = {
      {{Tool::Espflash, Tool::EspGenerate, Tool::Espup},
       "`esp-generate` is not installed. Run `korl setup`."},
      {{Tool::Espup, Tool::EspGenerate},
       "`espup` is not installed where korl runs it: korl uses its own copy in " + bin.string() +
           ", not " + own.string() + " on your PATH. Run `korl setup`."},
  };
  for (const Case& c : cases) {
    auto r = ensure(c.tools);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<error::ToolMissing>()) << r.error().debug();
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Tools, VersionLineIsTheSecondWordOfTheFirstNonBlankLine) {
  // The second case has two blank lines, one ending in a carriage return, before the line that
  // counts, and the last has no line feed at all.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"espflash 3.3.0\n", "3.3.0"},
      {"\n  \r\n\tcargo-espflash  3.3.0 (abc)\r\n", "3.3.0"},
      {"\n\nespflash\nespflash 3.3.0\n", std::nullopt},  // later lines are never read
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"espup 0.13.0", "0.13.0"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version_line(text), want) << text;
}

// A manifest that lists espflash alone, with an archive size of 42. plan reads just the size and
// version, so nothing is fetched from the address.
manifest::Tools listing(std::string version) {
  return {{"espflash", {std::move(version), {"e.tar.gz", "http://127.0.0.1:9/e", "00", 42, {}}}}};
}

TEST(Tools, PlanBringsTheToolToExactlyTheListedVersion) {
  korl_test::TempHome home;
  // Puts a script in espflash's place that prints `output` whatever its arguments, so
  // installed_version really runs a program. The text goes between single quotes in the shell and
  // must not contain one.
  auto install_script = [&](std::string_view output) {
    home.dir().write("home/.korl/bin/espflash", "#!/bin/sh\necho '" + std::string(output) + "'\n");
    fs::permissions(home.korl_home() / "bin" / "espflash", fs::perms(0755));
  };
  EXPECT_EQ(plan(Tool::Espflash, listing("3.3.0")).value(),
            Plan(Install{42, "3.3.0", std::nullopt}));  // nothing installed
  install_script("espflash 3.3.0");
  EXPECT_EQ(installed_version(Tool::Espflash), "3.3.0");
  EXPECT_EQ(plan(Tool::Espflash, listing("3.3.0")).value(), Plan(Current{"3.3.0"}));
  install_script("espflash 3.4.0");
  // An installed 3.4.0 is newer than the listed 3.3.0 and still leads to an install, with the
  // version found carried along.
  EXPECT_EQ(plan(Tool::Espflash, listing("3.3.0")).value(), Plan(Install{42, "3.3.0", "3.4.0"}));
  // A program that runs but prints one word gives the same plan as no program at all.
  install_script("espflash");  // no version to read
  EXPECT_EQ(plan(Tool::Espflash, listing("3.3.0")).value(),
            Plan(Install{42, "3.3.0", std::nullopt}));

  // A tool the manifest does not list is unavailable, installed or not.
  auto unlisted = plan(Tool::CargoEspflash, listing("3.3.0"));
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().code(), ErrorCode::ToolUnavailable);
  // The target is that of the machine running the test, so this value holds on 64-bit x86 Linux.
  EXPECT_EQ(unlisted.error().get<error::ToolUnavailable>()->target, "x86_64-unknown-linux-gnu");
  // The lookup fails first, so install returns before any download is tried.
  EXPECT_EQ(install(Tool::Espup, listing("1")).error().code(), ErrorCode::ToolUnavailable);
}

TEST(Tools, InstallPutsTheListedProgramInKorlsBinFolder) {
  korl_test::TempHome home;
  korl_test::ReleaseServer server;
  korl_test::serve_tools(server, {{"esp-generate", "0.2.2"}});
  // The manifest is read straight from the server's folder, while install downloads the archive it
  // lists, so `server` has to stay alive until then.
  auto manifest = manifest::parse_tools(korl_test::read_file(server.root() / "v1" / "tools.txt"));
  ASSERT_TRUE(manifest) << manifest.error().debug();
  ASSERT_TRUE(install(Tool::EspGenerate, *manifest));
  // Asking for the version runs the installed file, which shows that it was unpacked as a program
  // that can be executed.
  EXPECT_EQ(installed_version(Tool::EspGenerate), "0.2.2");
  EXPECT_TRUE(ensure(std::array{Tool::EspGenerate}));
}

TEST(Tools, ProjectTemplateArgumentsLogUnlessDefmtAndHeadlessUnlessInteractive) {
  using Args = std::vector<std::string>;
  struct Case {
    Args options;
    bool interactive;
    Args want;
  };
  // In the first case defmt keeps log out although log was asked for too. The others show the
  // added log standing before --headless and before the caller's own options, and the project name
  // coming last.
  const Case cases[] = {
      {{"defmt", "log", "unstable-hal"},
       false,
       {"--chip", "esp32c6", "--skip-update-check", "--headless", "--option", "defmt", "--option",
        "unstable-hal", "--output-path", "/work/fw", "blinky"}},
      {{"alloc"},
       true,
       {"--chip", "esp32c6", "--skip-update-check", "--option", "log", "--option", "alloc",
        "--output-path", "/work/fw", "blinky"}},
      {{},
       false,
       {"--chip", "esp32c6", "--skip-update-check", "--option", "log", "--headless",
        "--output-path", "/work/fw", "blinky"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(generate_args("esp32c6", "blinky", "/work/fw", c.options, c.interactive), c.want);
  }
}

TEST(Tools, ProjectTemplateRunsInTheParentFolderAndReportsItsExitCode) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"esp-generate"});
  korl_test::TempDir work;
  const std::vector<std::string> options = {"defmt"};
  auto made = generate_project("esp32c3", "blinky", work.path(), options, false,
                               exec::Lines{[](std::string) {}});
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(fs::is_regular_file(work / "blinky/Cargo.toml"));
  auto calls = fakes.calls("esp-generate");
  ASSERT_EQ(calls.size(), 1u);
  // The project's parent is the working folder of the run, besides being passed as --output-path.
  EXPECT_EQ(calls[0].cwd, work.path().string());

  // From here the fake exits with 1. The program still starts, so the error has to come from the
  // check of its exit status.
  fakes.exit_code("esp-generate", 1);
  auto failed = generate_project("esp32c3", "other", work.path(), options, false,
                                 exec::Lines{[](std::string) {}});
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<error::CommandFailed>()) << failed.error().debug();
  EXPECT_EQ(failed.error().message(), "esp-generate failed (exit code 1)");
}

}  // namespace
}  // namespace korl_core::tools
