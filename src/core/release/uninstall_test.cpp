/*
 * Runs the uninstaller against a temporary home and a fake rustup, then compares the reported
 * steps with what is left on disk. Most removals go through plan and run together, as a caller
 * would use them, with Describe turning the steps into text that can be compared as a list. The
 * fake rustup keeps its toolchains and targets in plain files, which the tests fill beforehand and
 * read back. The rules for refusing a home folder are checked directly on home_refusal, and once
 * through run to see that a refusal leaves the files alone.
 */
#include "core/release/uninstall.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/toolchain/env.hpp"
#include "support/fake_programs.hpp"
#include "support/release_server.hpp"
#include "support/temp_home.hpp"

namespace korl_core::uninstall {
namespace {

namespace fs = std::filesystem;

// std::visit compiles only when each alternative of Step has an overload, so a new step needs one
// here. The text includes the paths and targets a step carries, so comparing it checks those as
// well.
struct Describe {
  std::string operator()(const step::XtensaRemoving&) const { return "XtensaRemoving"; }
  std::string operator()(const step::XtensaRemoved&) const { return "XtensaRemoved"; }
  std::string operator()(const step::XtensaAbsent&) const { return "XtensaAbsent"; }
  std::string operator()(const step::TargetsRemoving& s) const {
    return fmt::format("TargetsRemoving {}", fmt::join(s.targets, " "));
  }
  std::string operator()(const step::TargetsRemoved& s) const {
    return fmt::format("TargetsRemoved {}", fmt::join(s.targets, " "));
  }
  std::string operator()(const step::TargetsAbsent&) const { return "TargetsAbsent"; }
  std::string operator()(const step::ShellLineRemoved& s) const {
    return "ShellLineRemoved " + s.file.string();
  }
  std::string operator()(const step::ShellLineAbsent&) const { return "ShellLineAbsent"; }
  std::string operator()(const step::HomeRemoved& s) const {
    return "HomeRemoved " + s.folder.string();
  }
  std::string operator()(const step::HomeAbsent& s) const {
    return "HomeAbsent " + s.folder.string();
  }
  std::string operator()(const step::ProgramRemoved& s) const {
    return "ProgramRemoved " + s.path.string();
  }
};

// A machine after setup: korl's home with a tool and the export file, rustup with the esp
// toolchain and both RISC-V targets beside the host's, the shell line, and a korl program.
struct Installed {
  // Members are built from the top down and destroyed in reverse, so the temporary home is there
  // before the others and goes last.
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  // The shell selects the start-up file that plan looks at; with zsh it is the .zshrc written
  // below.
  korl_test::ScopedEnv shell{"SHELL", "/bin/zsh"};
  fs::path program;

  Installed() {
    fakes.script("rustup", korl_test::rustup_state_script());
    const fs::path state = fakes.scenario() / "rustup-state";
    fs::create_directories(state);
    // The "esp" line is what makes esp_listed true, and rustup's uninstall has to take out just
    // that line.
    std::ofstream(state / "toolchains") << "stable-x86_64-unknown-linux-gnu (default)\nesp\n";
    // The host's target is listed so that the tests can see plan pass over it.
    std::ofstream(state / "target") << "x86_64-unknown-linux-gnu\nriscv32imc-unknown-none-elf\n"
                                       "riscv32imac-unknown-none-elf\n";
    // There is a tool but no espup, so remove_xtensa takes the rustup branch rather than running
    // "espup uninstall".
    home.dir().write("home/.korl/bin/espflash", "#!/bin/sh\n");
    // Besides being part of the Xtensa setup, this file is one of the entries that show
    // home_refusal the folder is korl's.
    home.dir().write("home/.korl/export-esp.sh", "export A=1\n");
    home.dir().write("home/.espup/esp/x", "");
    home.dir().write("home/.zshrc", "export B=2\neval \"$(korl env)\"\n");
    // No korl-desktop sits beside it, so remove_program deletes the file itself instead of looking
    // for a link.
    program = home.dir().write("opt/bin/korl", "#!/bin/sh\n");
    env::detail::forget_cached();
  }

  // The plan is made anew at each call and so reflects the disk at that moment. The steps come
  // back even when the run fails, showing how far it got.
  std::pair<Result<void>, std::vector<std::string>> remove(std::vector<Item> items) {
    std::vector<std::string> steps;
    auto r = run(items, plan(program),
                 [&](const Step& s) { steps.push_back(std::visit(Describe{}, s)); });
    return {std::move(r), std::move(steps)};
  }
};

TEST(Uninstall, PlanFindsWhatSetupLeft) {
  Installed m;
  Plan p = plan(m.program);
  // The targets keep the order in which rustup lists them; plan filters them without sorting.
  EXPECT_EQ(p.targets, (std::vector<std::string>{"riscv32imc-unknown-none-elf",
                                                 "riscv32imac-unknown-none-elf"}));
  EXPECT_EQ(p.home, m.home.korl_home());
  EXPECT_EQ(p.shell, m.home.home() / ".zshrc");
  EXPECT_EQ(p.program, m.program);
  // Either the esp toolchain or the .espup folder would be enough; this machine has both.
  EXPECT_TRUE(p.xtensa);
  EXPECT_EQ(espup_home(), m.home.home() / ".espup");
}

TEST(Uninstall, EveryItemInItsOrderWhateverOrderItWasGivenIn) {
  Installed m;
  // The items come in exactly the reverse of the removal order, so a run that followed the list
  // would fail the comparison below.
  auto [r, steps] = m.remove({Item::Program, Item::Home, Item::Shell, Item::Targets, Item::Xtensa});
  ASSERT_TRUE(r) << r.error().debug();
  const std::string targets = "riscv32imc-unknown-none-elf riscv32imac-unknown-none-elf";
  // export-esp.sh goes with the Xtensa part, well before the home folder. The run still gets to
  // HomeRemoved because it asks home_refusal before removing anything; asked later, that proof of
  // ownership would be gone.
  EXPECT_EQ(
      steps,
      (std::vector<std::string>{
          "XtensaRemoving", "XtensaRemoved", "TargetsRemoving " + targets,
          "TargetsRemoved " + targets, "ShellLineRemoved " + (m.home.home() / ".zshrc").string(),
          "HomeRemoved " + m.home.korl_home().string(), "ProgramRemoved " + m.program.string()}));
  EXPECT_FALSE(fs::exists(m.home.korl_home()));
  EXPECT_FALSE(fs::exists(m.home.home() / ".espup"));
  EXPECT_FALSE(fs::exists(m.program));
  // Only the line that calls korl is taken out; the user's own export stays.
  EXPECT_EQ(korl_test::read_file(m.home.home() / ".zshrc"), "export B=2\n");
  // Without a managed espup, rustup removed the esp toolchain; the host's target stayed.
  EXPECT_EQ(korl_test::read_file(m.fakes.scenario() / "rustup-state" / "toolchains"),
            "stable-x86_64-unknown-linux-gnu (default)\n");
  EXPECT_EQ(korl_test::read_file(m.fakes.scenario() / "rustup-state" / "target"),
            "x86_64-unknown-linux-gnu\n");
}

TEST(Uninstall, EachFlagRemovesExactlyItsPart) {
  struct Case {
    Item item;
    std::vector<fs::path> gone;  // below the test's root
  };
  // Targets and Shell have no path to lose: they change rustup's state and the text of .zshrc,
  // which are compared separately at the end of the loop.
  const Case cases[] = {
      {Item::Xtensa, {"home/.espup", "home/.korl/export-esp.sh"}},
      {Item::Targets, {}},
      {Item::Shell, {}},
      {Item::Home, {"home/.korl"}},
      {Item::Program, {"opt/bin/korl"}},
  };
  const std::vector<fs::path> all = {"home/.espup",
                                     "home/.korl/export-esp.sh",
                                     "home/.korl/bin/espflash",
                                     "home/.korl",
                                     "opt/bin/korl",
                                     "home/.zshrc"};
  for (const auto& c : cases) {
    // Each case gets a fresh machine, so that nothing removed by one is missing in the next.
    Installed m;
    auto [r, steps] = m.remove({c.item});
    ASSERT_TRUE(r) << r.error().debug();
    for (const auto& path : all) {
      // A path is gone when it is listed or lies below a listed folder: for Home,
      // "home/.korl/bin/espflash" starts with "home/.korl/". The added slash keeps a sibling whose
      // name merely begins the same from matching.
      bool gone = std::any_of(c.gone.begin(), c.gone.end(), [&](const fs::path& g) {
        return path == g || path.string().starts_with(g.string() + "/");
      });
      // Comparing for equality catches a path that was removed wrongly as well as one that was
      // left. front() needs at least one step, which a successful removal of any item reports.
      EXPECT_EQ(fs::exists(m.home.root() / path), !gone) << path << " after " << steps.front();
    }
    // The esp toolchain, the shell line and the RISC-V targets go only with their own item; the
    // stable toolchain, the host's target and the rest of the start-up file always stay.
    EXPECT_EQ(korl_test::read_file(m.fakes.scenario() / "rustup-state" / "toolchains"),
              c.item == Item::Xtensa ? "stable-x86_64-unknown-linux-gnu (default)\n"
                                     : "stable-x86_64-unknown-linux-gnu (default)\nesp\n");
    EXPECT_EQ(korl_test::read_file(m.home.home() / ".zshrc"),
              c.item == Item::Shell ? "export B=2\n" : "export B=2\neval \"$(korl env)\"\n");
    EXPECT_EQ(korl_test::read_file(m.fakes.scenario() / "rustup-state" / "target"),
              c.item == Item::Targets ? "x86_64-unknown-linux-gnu\n"
                                      : "x86_64-unknown-linux-gnu\nriscv32imc-unknown-none-elf\n"
                                        "riscv32imac-unknown-none-elf\n");
  }
}

TEST(Uninstall, AbsentItemsAreReportedAndTouchNothing) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  korl_test::ScopedEnv shell("SHELL", "/bin/bash");
  home.dir().write("home/.korl-other/export-esp.sh", "");
  // A default plan has no targets, no paths and no Xtensa toolchain, which is how plan describes a
  // machine without them.
  Plan empty;
  std::vector<std::string> steps;
  // With no folder in the plan, the HomeAbsent step names the place where the home would be.
  auto r = run({Item::Xtensa, Item::Targets, Item::Shell, Item::Home}, empty,
               [&](const Step& s) { steps.push_back(std::visit(Describe{}, s)); });
  ASSERT_TRUE(r);
  EXPECT_EQ(steps, (std::vector<std::string>{"XtensaAbsent", "TargetsAbsent", "ShellLineAbsent",
                                             "HomeAbsent " + home.korl_home().string()}));
  // An absent toolchain and an empty target list return before rustup is asked anything.
  EXPECT_TRUE(fakes.calls().empty());
  // The program is the exception: a missing path is an error instead of an absent step, because
  // the person then has to delete it by hand.
  auto no_program = run({Item::Program}, empty, [](const Step&) {});
  ASSERT_FALSE(no_program);
  EXPECT_EQ(no_program.error().message(), "could not locate the korl binary; remove it yourself");
}

TEST(Uninstall, HomeIsRemovedOnlyWhenItIsKorls) {
  korl_test::TempHome home;
  const auto& dir = home.dir();
  dir.write("projects/notes.txt", "mine");
  dir.write("home/.korl/update-check", "latest=0.1.1\n");
  fs::create_directories(home.root() / "empty");
  // Folders that hold what korl also makes, but not only korl.
  dir.write("home/.local/bin/tool", "");
  dir.write("home/.local/share/x", "");
  dir.write("home/.cargo/bin/cargo", "");
  dir.write("tools/bin/tool", "");
  dir.write("tools/sessions/x", "");
  // Names korl uses are all this holds, yet none that only korl makes, so it is refused for lack
  // of proof.
  dir.write("programs/bin/espflash", "");
  dir.write("names/boards.toml", "[names]\n");
  dir.write("names/sessions/C3SIM0001/1.jsonl", "");
  dir.write("home/.local/update-check", "latest=0.1.1\n");  // KORL_HOME was ~/.local once
  // A marker does not help here: RUSTUP_HOME is set to this folder below, and the check for shared
  // folders comes before the one for markers.
  dir.write("rustup/agent.log", "");
  // Homes that korl made its own.
  dir.write("marked/bin/espflash", "");
  dir.write("marked/.korl-home", "");
  // One marker with nothing foreign beside it is enough.
  for (const char* entry : {"hub.lock", "agent.log", "export-esp.sh"}) {
    dir.write(std::string("own-") + entry + "/" + entry, "");
  }
  // Covers the top-level names, the programs in bin, and the ".new" and ".lock" forms: own_name
  // strips the suffix of "boards.toml.lock" and finds "boards.toml". The last entry is accepted by
  // its folder's prefix, whatever follows it.
  for (const char* entry : {".korl-home",
                            "hub.sock",
                            "hub.lock",
                            "agent.log",
                            "boards.toml",
                            "boards.toml.lock",
                            "boards.toml.new",
                            "export-esp.sh",
                            "update-check",
                            "update-check.lock",
                            "desktop.toml",
                            "desktop-state.toml.new",
                            "bin/espflash",
                            "bin/cargo-espflash",
                            "bin/esp-generate",
                            "bin/espup",
                            "bin/korl",
                            "bin/korl.new",
                            "sessions/5A7A0/1.jsonl",
                            "themes/my.toml",
                            "korl-update-cli-Ab12Cd/korl.tar.gz"}) {
    dir.write(std::string("everything/") + entry, "");
  }
  // Folders of the user's that korl wrote into when KORL_HOME named them.
  dir.write("stuff/thesis.tex", "mine");
  // The scan reads the folder and its bin but goes no deeper, so the refusal names "figures" and
  // not the plot inside.
  dir.write("stuff/figures/plot.pdf", "mine");
  // The marker shows that korl was here, but foreign entries are looked for first and decide the
  // answer.
  dir.write("stuff/hub.lock", "");
  dir.write("stuff/boards.toml", "");
  dir.write("scripts/bin/backup.sh", "mine");
  dir.write("scripts/bin/espflash", "");
  dir.write("scripts/agent.log", "");
  dir.write("crowded/.korl-home", "");
  // Twelve foreign files are two more than a refusal names, which gives the "and 2 more" at the
  // end. The zero-padded numbers keep the sorted order the same as the counting order.
  for (int i = 0; i < 12; ++i) dir.write(fmt::format("crowded/note-{:02}.txt", i), "mine");
  // Links are resolved before the checks, so this is judged as .local itself.
  fs::create_symlink(home.home() / ".local", home.root() / "link-to-local");
  korl_test::ScopedEnv rustup("RUSTUP_HOME", (home.root() / "rustup").string());
  struct Case {
    fs::path folder;
    std::optional<std::string> why;  // absent: may be removed
  };
  // home_refusal only reads, so real folders such as "/" can be given to it. The order of its
  // checks shows in the reasons: "/usr/local/" loses its trailing slash first, "/opt" and "/srv"
  // count as system folders for sitting directly below the root, and the test's root is refused
  // because the user's home lies in it.
  const Case cases[] = {
      {"/", "it is the root folder"},
      {home.home(), "it is your home folder or holds it"},
      {home.root(), "it is your home folder or holds it"},
      {"/usr", "it is a system folder"},
      {"/usr/local", "it is a system folder"},
      {"/usr/local/", "it is a system folder"},
      {"/etc/korl", "it is a system folder"},
      {"/opt", "it is a system folder"},
      {"/srv", "it is a system folder"},
      {home.home() / ".local", "other programs keep their files in it"},
      {home.root() / "link-to-local", "other programs keep their files in it"},
      {home.home() / ".cargo", "other programs keep their files in it"},
      {home.root() / "rustup", "other programs keep their files in it"},
      {home.root() / "projects", "it holds what korl did not put there: notes.txt"},
      {home.root() / "tools", "it holds what korl did not put there: bin/tool"},
      {home.root() / "empty", "it holds none of korl's files"},
      {home.root() / "programs", "it holds only names that other programs use too: bin, bin/espflash"},
      {home.root() / "names", "it holds only names that other programs use too: boards.toml, sessions"},
      {home.korl_home(), std::nullopt},
      {home.root() / "marked", std::nullopt},
      {home.root() / "own-hub.lock", std::nullopt},
      {home.root() / "own-agent.log", std::nullopt},
      {home.root() / "own-export-esp.sh", std::nullopt},
      {home.root() / "everything", std::nullopt},
      {home.root() / "stuff", "it holds what korl did not put there: figures, thesis.tex"},
      {home.root() / "scripts", "it holds what korl did not put there: bin/backup.sh"},
      {home.root() / "crowded",
       "it holds what korl did not put there: note-00.txt, note-01.txt, note-02.txt, "
       "note-03.txt, note-04.txt, note-05.txt, note-06.txt, note-07.txt, note-08.txt, "
       "note-09.txt and 2 more"},
  };
  for (const auto& c : cases) {
    auto refusal = home_refusal(c.folder);
    if (!c.why) {
      EXPECT_EQ(refusal, std::nullopt) << c.folder;
      continue;
    }
    ASSERT_TRUE(refusal) << c.folder;
    // The message repeats the folder as it was given, not its resolved form, so the link and the
    // trailing slash appear unchanged.
    EXPECT_EQ(*refusal,
              fmt::format("korl will not remove {}: {}. Remove it yourself if you mean it",
                          c.folder.string(), *c.why));
  }

  // KORL_HOME pointed at the user's home: the run refuses and removes nothing.
  korl_test::ScopedEnv at_home("KORL_HOME", home.home().string());
  // plan records any existing folder that KORL_HOME names and does not judge it; the refusal comes
  // from run.
  Plan p = plan(std::nullopt);
  ASSERT_EQ(p.home, home.home());
  auto r = run({Item::Home}, p, [](const Step&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::CommandFailed);
  EXPECT_NE(r.error().message().find(home.home().string()), std::string::npos);
  // A file deep inside the refused folder shows that the removal had not begun.
  EXPECT_TRUE(fs::exists(home.korl_home() / "update-check"));
}

TEST(Uninstall, ACopyInTheApplicationFolderGoesOnlyThroughItsLink) {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  const fs::path app = home.root() / "opt" / "korl";
  home.dir().write("opt/korl/korl", "#!/bin/sh\n");
  home.dir().write("opt/korl/korl-desktop", "#!/bin/sh\n");
  // app_of recognizes the folder by an executable korl-desktop beside the program; without this
  // mode, korl would be deleted like any single file.
  fs::permissions(app / "korl-desktop", fs::perms(0755));
  auto remove = [&](std::vector<Item> items) {
    std::vector<std::string> steps;
    auto r = run(items, plan(app / "korl"),
                 [&](const Step& s) { steps.push_back(std::visit(Describe{}, s)); });
    return std::pair{std::move(r), steps};
  };

  // No link exists yet and the home is not selected, so there is nothing to remove that is not
  // part of the application.
  auto [alone, none] = remove({Item::Program});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "this korl is the command-line tool inside " + app.string() +
                                         "; it goes when you delete the app");
  // With the home selected as well, the program step names the link's place in the home's bin
  // folder, and the application's copy is left alone. Program comes after Home, hence the last
  // step.
  auto [with_home, steps] = remove({Item::Program, Item::Home});
  ASSERT_TRUE(with_home) << with_home.error().debug();
  EXPECT_EQ(steps.back(), "ProgramRemoved " + (home.korl_home() / "bin" / "korl").string());

  // The link is made only now, since the two runs above depend on its absence.
  fs::create_directories(home.korl_home() / "bin");
  fs::create_symlink(app / "korl", home.korl_home() / "bin" / "korl");
  auto [linked, link_steps] = remove({Item::Program});
  ASSERT_TRUE(linked) << linked.error().debug();
  EXPECT_EQ(link_steps, std::vector<std::string>{"ProgramRemoved " +
                                                 (home.korl_home() / "bin" / "korl").string()});
  // The link's own status is asked for, because exists alone would follow a link to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(home.korl_home() / "bin" / "korl")));
  // Removing a symlink leaves its target in place, so the application keeps its korl.
  EXPECT_TRUE(fs::exists(app / "korl"));
}

}  // namespace
}  // namespace korl_core::uninstall
