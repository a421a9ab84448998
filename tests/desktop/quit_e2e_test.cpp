// korl-desktop serves the boards while a terminal's `korl flash` or `korl erase` goes through it,
// and is ended: by SIGTERM, as a logout, a shutdown or a service manager ends it, and by its own
// Quit. A flash the app runs for the terminal ends whole when the app waits for it, and when the
// app cuts it the terminal says who cut it; an erase on a port the app lent runs in the terminal's
// own process and finishes whatever happens to the app.
#include <signal.h>

#include <fstream>

#include "core/hub/serve.hpp"
#include "desktop_e2e.hpp"
#include "support/firmware_fixture.hpp"
#include "support/process.hpp"

namespace {

using korl_e2e::Desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTriple = "riscv32imac-unknown-none-elf";
constexpr const char* kSerial = "PTY0001";

// A project "blinky" for the ESP32-C6, built once already, in `work`; its folder.
fs::path blinky(const korl_test::TempDir& work) {
  work.write("blinky/Cargo.toml",
             "[package]\nname = \"blinky\"\nversion = \"0.1.0\"\n[dependencies]\n"
             "esp-hal = { version = \"1\", features = [\"esp32c6\"] }\n");
  work.write("blinky/.cargo/config.toml", "[build]\ntarget = \"" + kTriple + "\"\n");
  const fs::path project = work / "blinky";
  fs::create_directories(project / "target" / kTriple / "release");
  fs::copy_file(korl_test::fixture("size.elf"), project / "target" / kTriple / "release/blinky");
  return project;
}

// A write of 15 blocks, as a flashing tool logs them to `log`: three, then the rest once the
// file `go` is there, then "end".
std::string writes_blocks(const fs::path& log, const fs::path& go) {
  return "for i in 1 2 3; do echo block $i >> '" + log.string() + "'; done\nwhile [ ! -e '" +
         go.string() + "' ]; do sleep 0.05; done\nfor i in $(seq 4 15); do echo block $i >> '" +
         log.string() + "'; done\necho end >> '" + log.string() + "'\n";
}

std::string whole_write() {
  std::string whole;
  for (int i = 1; i <= 15; ++i) whole += "block " + std::to_string(i) + "\n";
  return whole + "end\n";
}

enum class End { sigterm, sigterm_twice, quit };

// The end-to-end table: korl-desktop serving, ended by SIGTERM or Quit, against a terminal's
// `korl flash` that the app's hub runs. Waited for, the board ends fully written and the flash
// succeeds; cut, the flash fails and says exactly who cut it.
TEST(DesktopE2E, AFlashThroughTheAppEndsWholeOrSaysWhoCutIt) {
  ASSERT_TRUE(fs::exists(KORL_PROGRAM)) << "the korl program is built with every target";
  struct Case {
    const char* name;
    End end;
    bool whole;
  };
  const Case cases[] = {
      {"SIGTERM waits for the flash", End::sigterm, true},
      {"a second SIGTERM cuts it", End::sigterm_twice, false},
      {"Quit, answered Quit, cuts it", End::quit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    korl_test::TempDir work;
    const fs::path log = work / "blocks", go = work / "go";
    const fs::path project = blinky(work);
    korl_test::PtyBoard board;
    Desktop app([&](Desktop& d) {
      korl_test::FakePrograms::install_into(d.home().korl_home() / "bin",
                                            {"espflash", "cargo-espflash"});
      d.fakes().script("cargo",
                       "if [ \"$1\" != espflash ]; then exit 0; fi\n" + writes_blocks(log, go));
    });
    ASSERT_TRUE(app.started());
    app.plug({{&board, kSerial}});
    ASSERT_TRUE(korl_e2e::until([&] {
      return korl_core::hub::serve::holder(app.home().korl_home() / "hub.sock").has_value();
    })) << "the app serves the boards";
    const pid_t desktop = app.program().pid();

    korl_test::RunOptions options;
    options.env = {{"KORL_EXTRA_PORTS", app.ports_file().string()}, {"NO_COLOR", "1"}};
    options.cwd = project;
    auto flash = korl_test::start_korl({"flash"}, options);
    ASSERT_TRUE(korl_e2e::until(
        [&] { return korl_test::read_file(log).find("block 3") != std::string::npos; }))
        << flash->err() << app.program().err();
    ASSERT_TRUE(flash->wait_for_err("going through it", 10s)) << flash->err();
    const std::string whose = "korl flash (process " + std::to_string(flash->pid()) + ")";

    if (c.end == End::quit) {
      const std::vector<std::string> window{app.area(0, 0, 1000, 680)};
      const auto before = app.look_settled("e2e-quit-flash-question", window);
      app.keys("ctrl+q");
      app.look_settled("e2e-quit-flash-question", window, before);
      app.keys("Tab");
      app.keys("Return");
    } else {
      app.program().signal(SIGTERM);
      ASSERT_TRUE(app.program().wait_for_err(
          "korl-desktop: SIGTERM asks it to quit while boards are being written: " + whose +
              " is writing ",
          korl_e2e::kPatience))
          << app.program().err();
      EXPECT_FALSE(app.program().wait(2s)) << "the app ended while it wrote the board";
      if (c.end == End::sigterm_twice) app.program().signal(SIGTERM);
    }
    if (c.whole) {
      work.write("go", "");
      EXPECT_EQ(flash->wait(korl_e2e::kPatience), 0) << flash->err();
      EXPECT_EQ(korl_test::read_file(log), whole_write());
      EXPECT_TRUE(app.program().wait_for_err(
          "korl-desktop: the writes to boards have finished; quitting.", korl_e2e::kPatience))
          << app.program().err();
    } else {
      EXPECT_EQ(flash->wait(korl_e2e::kPatience), 1) << flash->err();
      EXPECT_NE(flash->err().find("korl desktop (process " + std::to_string(desktop) +
                                  "), which served the board hub, was stopped and cut this flash"),
                std::string::npos)
          << flash->err();
      EXPECT_EQ(korl_test::read_file(log).find("end"), std::string::npos);
    }
    EXPECT_EQ(app.program().wait(korl_e2e::kPatience), 0) << app.program().err();
    work.write("go", "");
  }
}

// A terminal's `korl erase` on a port the app lends: the app's quit question says that quitting
// does not stop it, and once the app has quit the erase finishes, and the command succeeds with
// a word on whose hub went away.
TEST(DesktopE2E, AnEraseOnALentPortFinishesWhenTheAppQuits) {
  ASSERT_TRUE(fs::exists(KORL_PROGRAM)) << "the korl program is built with every target";
  korl_test::TempDir work;
  const fs::path log = work / "blocks", go = work / "go";
  korl_test::PtyBoard board;
  Desktop app([&](Desktop& d) {
    korl_test::FakePrograms::install_into(d.home().korl_home() / "bin", {"espflash"});
    d.fakes().script("espflash",
                     "if [ \"$1\" != erase-flash ]; then exit 0; fi\n" + writes_blocks(log, go));
  });
  ASSERT_TRUE(app.started());
  app.plug({{&board, kSerial}});
  ASSERT_TRUE(korl_e2e::until([&] {
    return korl_core::hub::serve::holder(app.home().korl_home() / "hub.sock").has_value();
  }));
  const pid_t desktop = app.program().pid();
  korl_test::RunOptions options;
  options.env = {{"KORL_EXTRA_PORTS", app.ports_file().string()}, {"NO_COLOR", "1"}};
  options.cwd = work.path();
  auto erase = korl_test::start_korl({"erase"}, options);
  ASSERT_TRUE(korl_e2e::until(
      [&] { return korl_test::read_file(log).find("block 3") != std::string::npos; }))
      << erase->err() << app.program().err();

  const std::vector<std::string> window{app.area(0, 0, 1000, 680)};
  const auto before = app.look_settled("e2e-quit-loan-question", window);
  app.keys("ctrl+q");
  app.look_settled("e2e-quit-loan-question", window, before);
  app.keys("Tab");
  app.keys("Return");
  EXPECT_EQ(app.program().wait(korl_e2e::kPatience), 0) << app.program().err();
  work.write("go", "");
  EXPECT_EQ(erase->wait(korl_e2e::kPatience), 0) << erase->err();
  EXPECT_EQ(korl_test::read_file(log), whole_write());
  EXPECT_NE(erase->err().find("warn: korl desktop (process " + std::to_string(desktop) +
                              "), which served the board hub, went away while this command had "
                              "the board's port; the command's own work on the board finished "
                              "all the same"),
            std::string::npos)
      << erase->err();
  EXPECT_NE(erase->out().find("flash erased"), std::string::npos) << erase->out();
}

}  // namespace
