/*
 * Drives whole setup runs against fake programs and a test release service, then compares the
 * events, the rustup calls and the files left behind. Machine builds that world, and its setup()
 * turns each event into a line of text through Describe, so that an expected run reads as a list
 * of strings. What a run installs stays in its Machine, so the order of setup() calls within a
 * test matters: a second run sees the results of the first.
 */
#include "core/toolchain/setup.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/toolchain/env.hpp"
#include "support/fake_programs.hpp"
#include "support/release_server.hpp"
#include "support/temp_home.hpp"

namespace korl_core::setup {
namespace {

namespace fs = std::filesystem;

// Each event as one line of text, so that a whole run compares at once.
struct Describe {
  // std::visit needs an overload for each alternative of Progress, so an event added to the
  // variant stops this file from compiling until it is described here.
  std::string operator()(const progress::ReadingManifest&) const { return "ReadingManifest"; }
  std::string operator()(const progress::ToolCurrent& e) const {
    return fmt::format("ToolCurrent {} {}", tools::name(e.tool), e.version);
  }
  std::string operator()(const progress::ToolInstalling& e) const {
    // Only the presence of a size is shown, so the expected lines do not depend on the byte count
    // of an archive.
    return fmt::format("ToolInstalling {} {} {}", tools::name(e.tool), e.version,
                       e.size ? "sized" : "unsized");
  }
  std::string operator()(const progress::ToolInstalled& e) const {
    return fmt::format("ToolInstalled {} {} from {}", tools::name(e.tool), e.version,
                       e.previous.value_or("nothing"));
  }
  std::string operator()(const progress::RustSrcPresent&) const { return "RustSrcPresent"; }
  std::string operator()(const progress::RustSrcAdding&) const { return "RustSrcAdding"; }
  std::string operator()(const progress::RustSrcAdded&) const { return "RustSrcAdded"; }
  std::string operator()(const progress::TargetsPresent& e) const {
    return fmt::format("TargetsPresent {}", fmt::join(e.targets, " "));
  }
  std::string operator()(const progress::TargetsAdding& e) const {
    return fmt::format("TargetsAdding {}", fmt::join(e.targets, " "));
  }
  std::string operator()(const progress::TargetsAdded& e) const {
    return fmt::format("TargetsAdded {}", fmt::join(e.targets, " "));
  }
  std::string operator()(const progress::XtensaPresent&) const { return "XtensaPresent"; }
  std::string operator()(const progress::XtensaInstalling&) const { return "XtensaInstalling"; }
  std::string operator()(const progress::XtensaInstalled& e) const {
    return "XtensaInstalled " + e.export_file.string();
  }
  std::string operator()(const progress::ShellUpdated& e) const {
    return "ShellUpdated " + e.file.string();
  }
  std::string operator()(const progress::ShellFailed& e) const {
    return "ShellFailed " + e.message;
  }
  std::string operator()(const progress::Ready& e) const {
    return fmt::format("Ready {} {}", fmt::join(e.chips, ","), e.tool_folder.string());
  }
};

// A machine with rustup and cargo (fakes that keep rustup's state) and a release service whose
// tools manifest lists the four tools.
struct Machine {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  korl_test::ReleaseServer server;
  // Members are built in order of declaration, and this one reads server.url(), so it has to stay
  // below server. Destruction runs the other way, which restores the variable before the server
  // goes.
  korl_test::ScopedEnv tools_url{"KORL_TOOLS_URL", server.url()};
  // Fixes the shell to bash, so that the shell step edits .bashrc in the temporary home whatever
  // shell the tests are started from.
  korl_test::ScopedEnv shell{"SHELL", "/bin/bash"};

  Machine() {
    // The script remembers what was added, so the listings of a second run include the component
    // and targets of the first.
    fakes.script("rustup", korl_test::rustup_state_script());
    korl_test::serve_tools(server, {{"espflash", "3.3.0"},
                                    {"cargo-espflash", "3.3.0"},
                                    {"esp-generate", "0.2.2"},
                                    {"espup", "0.13.0"}});
  }

  // Returns the events along with the result, so that a failed run can be checked for how far it
  // got. No `received` callback is passed, which leaves run() with its empty default.
  std::pair<Result<void>, std::vector<std::string>> setup(std::optional<std::string_view> chips,
                                                          bool shell_flag = false) {
    env::detail::forget_cached();  // each run is a process of its own
    std::vector<std::string> events;
    auto r = run(chips, shell_flag,
                 [&](const Progress& p) { events.push_back(std::visit(Describe{}, p)); });
    return {std::move(r), std::move(events)};
  }

  // Keeps the calls whose second word is not "list": {"target", "add", ...} stays, while
  // {"toolchain", "list"} and {"component", "list", "--installed", ...} go. Calls with fewer than
  // two arguments are left out too.
  std::vector<std::vector<std::string>> rustup_changes() const {
    std::vector<std::vector<std::string>> changes;
    for (const auto& call : fakes.calls("rustup")) {
      if (call.args.size() > 1 && call.args[1] != "list") changes.push_back(call.args);
    }
    return changes;
  }
};

// The expected lines name imac before imc even when the selection starts with esp32c2, an imc
// chip, so the targets do not follow the order of the chips.
const std::string kImac = "riscv32imac-unknown-none-elf";
const std::string kImc = "riscv32imc-unknown-none-elf";

// A fresh user of a RISC-V board needs neither espup nor the Xtensa toolchain (about 1 GB): they
// come only when an Xtensa chip is asked for. The home folder is marked as korl's.
TEST(Setup, WithoutAChoiceTheRiscVChipsAreSetUp) {
  Machine m;
  const std::string bin = m.home.korl_home().string() + "/bin";
  auto [done, events] = m.setup(std::nullopt);
  ASSERT_TRUE(done) << done.error().debug();
  // The whole list is compared, so a stray espup, Xtensa or shell event would fail the test as
  // surely as a missing one.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "ReadingManifest",
                        "ToolInstalling espflash 3.3.0 sized",
                        "ToolInstalled espflash 3.3.0 from nothing",
                        "ToolInstalling cargo-espflash 3.3.0 sized",
                        "ToolInstalled cargo-espflash 3.3.0 from nothing",
                        "ToolInstalling esp-generate 0.2.2 sized",
                        "ToolInstalled esp-generate 0.2.2 from nothing",
                        "RustSrcAdding",
                        "RustSrcAdded",
                        "TargetsAdding " + kImac + " " + kImc,
                        "TargetsAdded " + kImac + " " + kImc,
                        "Ready esp32c2,esp32c3,esp32c5,esp32c6,esp32c61,esp32h2 " + bin,
                    }));
  // The fake espup writes its arguments to this log, so no log means that it was not run.
  EXPECT_FALSE(fs::exists(m.fakes.scenario() / "espup.log"));
  EXPECT_FALSE(fs::exists(m.home.korl_home() / "bin" / "espup"));
  EXPECT_TRUE(fs::is_regular_file(m.home.korl_home() / ".korl-home"));
}

TEST(Setup, AFirstRunInstallsEverythingAndASecondFindsItInPlace) {
  Machine m;
  const std::string bin = m.home.korl_home().string() + "/bin";
  const std::string export_file = (m.home.korl_home() / "export-esp.sh").string();
  const std::string rc = (m.home.home() / ".bashrc").string();
  const std::string all = "esp32,esp32c2,esp32c3,esp32c5,esp32c6,esp32c61,esp32h2,esp32s2,esp32s3";

  auto [first, events] = m.setup("all", true);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(events, (std::vector<std::string>{
                        "ReadingManifest",
                        "ToolInstalling espflash 3.3.0 sized",
                        "ToolInstalled espflash 3.3.0 from nothing",
                        "ToolInstalling cargo-espflash 3.3.0 sized",
                        "ToolInstalled cargo-espflash 3.3.0 from nothing",
                        "ToolInstalling esp-generate 0.2.2 sized",
                        "ToolInstalled esp-generate 0.2.2 from nothing",
                        "ToolInstalling espup 0.13.0 sized",
                        "ToolInstalled espup 0.13.0 from nothing",
                        "RustSrcAdding",
                        "RustSrcAdded",
                        "TargetsAdding " + kImac + " " + kImc,
                        "TargetsAdded " + kImac + " " + kImc,
                        "XtensaInstalling",
                        "XtensaInstalled " + export_file,
                        "ShellUpdated " + rc,
                        "Ready " + all + " " + bin,
                    }));
  // Both absent targets go to rustup in a single call, after the component. The listings that came
  // before them are filtered out by rustup_changes().
  EXPECT_EQ(m.rustup_changes(), (std::vector<std::vector<std::string>>{
                                    {"component", "add", "--toolchain", "stable", "rust-src"},
                                    {"target", "add", "--toolchain", "stable", kImac, kImc}}));
  // Of the nine chips only the three Xtensa ones are handed to espup. The text is compared whole,
  // so a second line from a repeated call would show.
  EXPECT_EQ(korl_test::read_file(m.fakes.scenario() / "espup.log"),
            "install --targets esp32,esp32s2,esp32s3 --export-file " + export_file + "\n");
  EXPECT_EQ(korl_test::read_file(m.home.korl_home() / "bin" / "espflash").substr(0, 9),
            "#!/bin/sh");
  EXPECT_EQ(korl_test::read_file(rc), "eval \"$(korl env)\"\n");

  // Taken before the second run, so that the one request more expected below is the manifest alone
  // and no archive.
  const std::size_t requests = m.server.requests().size();
  auto [second, again] = m.setup("all", true);
  ASSERT_TRUE(second) << second.error().debug();
  // ShellUpdated comes again although .bashrc already holds the line. The event tells that the
  // file has the line, not that it was written this time; the last check of this test shows that
  // it was not added twice.
  EXPECT_EQ(again, (std::vector<std::string>{
                       "ReadingManifest",
                       "ToolCurrent espflash 3.3.0",
                       "ToolCurrent cargo-espflash 3.3.0",
                       "ToolCurrent esp-generate 0.2.2",
                       "ToolCurrent espup 0.13.0",
                       "RustSrcPresent",
                       "TargetsPresent " + kImac + " " + kImc,
                       "XtensaPresent",
                       "ShellUpdated " + rc,
                       "Ready " + all + " " + bin,
                   }));
  // Only the manifest was fetched again, and nothing changed.
  EXPECT_EQ(m.server.requests().size(), requests + 1);
  // The expected request spells out the target, so this check relies on host_target() giving
  // x86_64-unknown-linux-gnu under the test's setup.
  EXPECT_EQ(m.server.requests().back(), "/v1/tools.txt?target=x86_64-unknown-linux-gnu");
  // The fakes keep the calls of both runs, so 2 means that the second run made none but listings.
  EXPECT_EQ(m.rustup_changes().size(), 2u);
  EXPECT_EQ(korl_test::read_file(rc), "eval \"$(korl env)\"\n");
}

TEST(Setup, ChipSelectionDecidesTheRustAndXtensaSteps) {
  struct Case {
    std::string chips;
    std::vector<std::string> events;
  };
  // The first case expects Ready to name the chips in the order typed, c6 before c3. The second
  // has an Xtensa chip alone: espup and the toolchain appear, but no rust-src or target events,
  // since sync_rustup() returns early. BIN and EXPORT stand for paths that are known only once the
  // case has its Machine.
  const Case cases[] = {
      {"esp32c6,esp32c3",
       {"ReadingManifest", "ToolInstalling espflash 3.3.0 sized",
        "ToolInstalled espflash 3.3.0 from nothing", "ToolInstalling cargo-espflash 3.3.0 sized",
        "ToolInstalled cargo-espflash 3.3.0 from nothing",
        "ToolInstalling esp-generate 0.2.2 sized", "ToolInstalled esp-generate 0.2.2 from nothing",
        "RustSrcAdding", "RustSrcAdded", "TargetsAdding " + kImac + " " + kImc,
        "TargetsAdded " + kImac + " " + kImc, "Ready esp32c6,esp32c3 BIN"}},
      {"esp32s3",
       {"ReadingManifest", "ToolInstalling espflash 3.3.0 sized",
        "ToolInstalled espflash 3.3.0 from nothing", "ToolInstalling cargo-espflash 3.3.0 sized",
        "ToolInstalled cargo-espflash 3.3.0 from nothing",
        "ToolInstalling esp-generate 0.2.2 sized", "ToolInstalled esp-generate 0.2.2 from nothing",
        "ToolInstalling espup 0.13.0 sized", "ToolInstalled espup 0.13.0 from nothing",
        "XtensaInstalling", "XtensaInstalled EXPORT", "Ready esp32s3 BIN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chips);
    // Each case needs a Machine of its own; on a shared one the second case would find the tools
    // in place and report ToolCurrent.
    Machine m;
    auto [r, events] = m.setup(c.chips);
    ASSERT_TRUE(r) << r.error().debug();
    std::vector<std::string> want;
    // Copied, not referenced, because the placeholder is replaced inside the string and the cases
    // are const.
    for (std::string e : c.events) {
      // Only the three letters are replaced and the space before them stays: "Ready esp32s3 BIN"
      // has 17 characters, so the path goes in at index 14.
      if (e.ends_with(" BIN")) e.replace(e.size() - 3, 3, (m.home.korl_home() / "bin").string());
      if (e.ends_with(" EXPORT")) {
        e.replace(e.size() - 6, 6, (m.home.korl_home() / "export-esp.sh").string());
      }
      want.push_back(e);
    }
    EXPECT_EQ(events, want);
  }
}

TEST(Setup, FailuresEndTheRunWithoutReady) {
  Machine m;
  // An unknown chip is refused before rustup is even looked for.
  // The chips are named as people write them; the one that is none is answered with the
  // nearest.
  auto [unknown, none] = m.setup("ESP32-C3,esp99");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown chip 'esp99'. Did you mean esp32? Run `korl chips` to list them.");
  // The selection is settled as a whole before the first event, so the valid ESP32-C3 next to the
  // unknown chip is not set up either.
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(m.fakes.calls().empty());

  // A tampered archive: the tool is announced, then the digest refuses it and nothing is
  // installed.
  m.server.put("espflash-3.3.0.tar.gz", "tampered");
  // No earlier run on this Machine got past the selection, so espflash is still missing and its
  // archive has to be fetched. With the tool already current, the changed archive would not be
  // looked at.
  auto [tampered, events] = m.setup("esp32c3");
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().code(), ErrorCode::ChecksumMismatch);
  EXPECT_EQ(events,
            (std::vector<std::string>{"ReadingManifest", "ToolInstalling espflash 3.3.0 sized"}));
  EXPECT_FALSE(fs::exists(m.home.korl_home() / "bin" / "espflash"));

  // A manifest without the tool names this machine's target.
  m.server.put("v1/tools.txt", "espup.version=1\nespup.file=a\nespup.url=b\nespup.sha256=c\n");
  // The new manifest lists espup alone, so the run stops at espflash, the first tool it plans.
  auto [unlisted, _] = m.setup("esp32c3");
  ASSERT_FALSE(unlisted);
  // The 55 characters are 35 of wording and 20 of "x86_64-unknown-linux", so the comparison stops
  // before "-gnu" and leaves the rest of the message open.
  EXPECT_EQ(unlisted.error().message().substr(0, 55),
            "no espflash build is published for x86_64-unknown-linux");
}

TEST(Setup, ShellFailureIsReportedAndANewerToolIsBroughtBackToTheListedVersion) {
  Machine m;
  // Replaces the bash that Machine set. It is declared after m, so it is undone first and m then
  // restores the value from before the test.
  korl_test::ScopedEnv fish("SHELL", "/usr/bin/fish");
  m.home.dir().write("home/.korl/bin/espflash", "#!/bin/sh\necho espflash 9.0.0\n");
  // Without the execute bits the script could not be run to give its version.
  fs::permissions(m.home.korl_home() / "bin" / "espflash", fs::perms(0755));
  auto [r, events] = m.setup("esp32c3", true);
  ASSERT_TRUE(r) << r.error().debug();
  // Stops the test on a short list, since the indexes used below would otherwise read outside the
  // vector.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[1], "ToolInstalling espflash 3.3.0 sized");
  EXPECT_EQ(events[2], "ToolInstalled espflash 3.3.0 from 9.0.0");
  // The failure is the event before the last: Ready still follows and the run counts as a success.
  EXPECT_EQ(events[events.size() - 2],
            "ShellFailed unsupported shell 'fish': add `eval \"$(korl env)\"` (or the lines `korl "
            "env` prints) to your shell config yourself");
  EXPECT_TRUE(events.back().starts_with("Ready esp32c3 "));
}

}  // namespace
}  // namespace korl_core::setup
