// The home, toolchain and AI agents pages painted offscreen through the Qt host over a real store
// in a home of the test's own, in light and dark, saved as PNG files for people to look at; a
// few element bounds and pixels are checked where the layout puts them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/toolchain/doctor.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/pages/agents.hpp"
#include "desktop/pages/home.hpp"
#include "desktop/pages/painted_page_test.hpp"
#include "desktop/pages/toolchain.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/store/store.hpp"
#include "support/client_machine.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::views {
namespace {

namespace fs = std::filesystem;
namespace doctor = korl_core::doctor;

// Builds a store by hand, draws one page of it in the light and the dark theme and checks the
// result by element bounds and by counts of pixels near a theme colour. A test makes a
// HomePainted, puts projects, boards, checks or activity into its store through open and act,
// picks the page with show and then calls paint. The page is rebuilt from the store for the next
// picture, so state changed between two paints shows up without another show. Bounds belong to the
// frame last drawn, so they are read after a shoot or inside the callback of paint.
constexpr korl_ui::Size kHomeSize{1000, 1100};

using painted::rgb;
// Fixes the last argument at 10, so the pixel counts the tests compare with 10 or 200 are all
// taken by one measure.
int home_pixels_near(const QImage& image, korl_ui::Rect r, QRgb want) {
  return painted::pixels_near(image, r, want, 10);
}

// The temporary stream closes at the end of its statement, so the text is on disk before the
// function returns and the caller can have the file read at once. An existing file is replaced.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

live::Board board(std::string id, std::string path, std::optional<std::string> name) {
  live::Board b;
  b.id = std::move(id);
  b.port.path = std::move(path);
  // Reads b.id and not id, which was moved from two lines above.
  b.port.usb = korl_core::espflash::Usb{0x303A, 0x1001, b.id};
  b.name = std::move(name);
  return b;
}

// The order of the rows matters: the toolchain test addresses them by position as check-0 to
// check-10. Rows 0 to 7 are required and 8 to 10 optional; row 0 is in order and row 2 is missing,
// which the colour checks count on. A row added in the middle shifts the ids after it.
store::Toolchain checks() {
  // A row is required and mended by "korl setup" unless the call says otherwise; rust-src has to
  // pass false for optional only to reach the text of its fix.
  auto check = [](std::string name, doctor::Status status, bool optional = false,
                  std::string fix = "korl setup") {
    return doctor::Check{std::move(name), std::move(status), optional, std::move(fix)};
  };
  return store::Toolchain{{
      check("rustup", doctor::status::Ok{"rustup 1.28.1 (9c4b4d9a 2025-03-04)"}),
      check("cargo", doctor::status::Ok{"cargo 1.86.0 (adf9b6ad1 2025-02-28)"}),
      check("espflash", doctor::status::Missing{}),
      check("cargo-espflash", doctor::status::Ok{"cargo-espflash 3.3.0"}),
      check("esp-generate", doctor::status::Outdated{"0.2.2", "0.3.1"}),
      check("rust-src", doctor::status::Missing{}, false,
            "run rustup component add rust-src, see https://rust-lang.github.io/rustup"),
      check("riscv32imc-unknown-none-elf", doctor::status::Ok{"installed"}),
      check("riscv32imac-unknown-none-elf", doctor::status::Ok{"installed"}),
      check("espup", doctor::status::Missing{}, true, "korl setup --chips esp32"),
      check("esp toolchain", doctor::status::Missing{}, true, "korl setup --chips esp32"),
      check("export file", doctor::status::Missing{}, true, "korl setup --chips esp32"),
  }};
}

// Keeps one store and one window for the whole test, so what a step leaves behind, such as boards,
// theme or size, is still there for the next.
struct HomePainted : painted::PaintedPage {
  HomePainted() : PaintedPage(kHomeSize) { start(); }
  template <typename F>
  void act(F&& f) {
    // Changes the store inside an update of its entity, where f gets both the store and the
    // context that calls such as open_dir need.
    h.app.update(*store, [&](store::Store& s, store::Store::Context& cx) { f(s, cx); });
  }
  // Writes a small cargo project under code/ in the test's home and opens it. An empty korl_toml
  // still leaves an empty korl.toml in the folder.
  live::ProjectId open(const std::string& name, const std::string& korl_toml) {
    const auto folder = home.home() / "code" / name;
    write_file(folder / "Cargo.toml", "[package]\nname = \"" + name + "\"\n");
    write_file(folder / "korl.toml", korl_toml);
    act([&](store::Store& s, auto& cx) { s.open_dir(folder, cx); });
    std::optional<live::ProjectId> id;
    // The project need not be listed when open_dir returns, so the host runs until one with
    // exactly this folder appears, and its id is taken from there.
    EXPECT_TRUE(h.run_until([&] {
      for (const auto& p : now().projects)
        if (p.project.dir == folder) id = p.id;
      return id.has_value();
    }));
    // A failed wait only records a failure and the test goes on, with a default id in place of the
    // project's.
    return id.value_or(live::ProjectId{});
  }
  // The base's open is called by its qualified name because the open above hides it. The closure
  // holds its own copy of the store's handle, as it is run for frames drawn after show has
  // returned.
  template <typename PageType>
  void show() {
    // On the main window's page surface, in its text style.
    PaintedPage::open([s = *store](korl_ui::Frame& f) {
      // Looked up while the frame is built, so a switch of theme between two pictures reaches the
      // colours below.
      const auto& t = ui::active_theme(f.app());
      f.begin("page");
      ui::v_flex(f);
      f.style().width = f.style().height = korl_ui::Length::percent(100);
      f.style().overflow_y = korl_ui::Overflow::Scroll;
      f.paint().background = ui::to_ui(t.surface);
      f.text_style().family = korl_ui::kSystemFamily;
      f.text_style().color = ui::to_ui(t.text);
      PageType(s).render(f);
      f.end();
    });
  }
  // Paints in light and dark; `check` looks at each picture.
  void paint(const std::string& name, const std::function<void(const QImage&, bool)>& check) {
    // The theme is set before the shot and the check runs after it, so colours and bounds in check
    // match the picture. The loop ends on dark and does not switch back: a plain shoot after paint
    // is drawn dark.
    for (bool dark : {false, true}) {
      ui::testing::set_dark(h.app, dark);
      QImage image = shoot(name + (dark ? "-dark" : ""));
      check(image, dark);
    }
  }
  // The element lies inside the page's column, right of its left margin and left of its right.
  void inside(std::string_view id) {
    // The limits come from kHomeSize and not from the current size: 24 to 976 px, with half a
    // pixel of slack for rounding. Tests that change size compare with their own width instead.
    const auto b = bounds(id);
    EXPECT_GE(b.x, 24 - 0.5f) << id;
    EXPECT_LE(b.x + b.width, kHomeSize.width - 24 + 0.5f) << id;
  }
  // Takes a theme colour through the same conversion the page's painting uses, down to the form in
  // which pixels are compared.
  QRgb token(const theme::Hsla& colour) const { return rgb(ui::to_ui(colour)); }
};

TEST(HomePainted, ProjectsWithAJobAndTheChecklist) {
  HomePainted p;
  // The first project opened is the one given a running session below, and the check for the
  // success colour looks for it in project-row-1.
  const auto blink = p.open("blink", "[board]\nid = \"C3DESK\"\n");
  p.open("weather-station", "");
  auto session = p.h.app.make<session::RunSession>(p.h.app);
  p.show<HomePage>();
  p.act([&](store::Store& s, auto&) {
    s.toolchain = checks();
    // The board's id is the one blink's korl.toml names, which ties the project to this board.
    s.live.boards = {board("C3DESK", "/dev/ttyACM0", "Desk board")};
    s.running.emplace(blink, store::Running{session, {}, std::nullopt});
  });
  p.h.app.update(session, [&](session::RunSession& r, auto& cx) {
    // The start lies a fixed 600'000 before the store's own refreshed_at, so the distance between
    // the two is the same whenever the test runs.
    r.apply({session::Port{"/dev/ttyACM0", {}},
             session::Phase{session::phase::Running{int64_t(p.now().refreshed_at - 600'000)}}},
            cx);
  });
  p.paint("page-home", [&](const QImage& image, bool dark) {
    // Fetched inside the callback, since each of the two pictures has its own theme to compare
    // with.
    const auto& t = ui::active_theme(p.h.app);
    // The checklist's primary Install button is filled with the text colour.
    EXPECT_GT(home_pixels_near(image, p.bounds("install"), p.token(t.text)), 200) << dark;
    for (const char* id : {"install", "toolchain-details", "hide-guide", "projects-new",
                           "project-row-1", "project-menu-1", "project-menu-2"})
      p.inside(id);
    // The running project's dot is drawn in the success colour beside its words.
    EXPECT_GT(home_pixels_near(image, p.bounds("project-row-1"), p.token(t.success)), 10) << dark;
  });

  // The same page is painted again with the guide put away and the projects as a grid, so the ids
  // looked up next differ from those of the first pictures.
  p.h.app.update_global<settings::SettingsStore>([](settings::SettingsStore& s, korl_ui::App&) {
    settings::update(s, [](settings::Settings& v) {
      v.layout.get_started = false;
      v.layout.projects_view = settings::ProjectsView::Grid;
    });
  });
  p.paint("page-home-grid", [&](const QImage&, bool) {
    // 1000 px less the sidebar and the margins holds two cards a row, side by side.
    const auto first = p.bounds("project-card-1"), second = p.bounds("project-card-2");
    EXPECT_NEAR(first.y, second.y, 0.5f);
    EXPECT_LT(first.x + first.width, second.x);
    p.inside("setup-toolchain-action");
  });
}

// The page of a window 720 and 1600 px wide, less the sidebar.
constexpr korl_ui::Size kNarrowPage{512, 900};
// Both sizes leave out the same 208 px of sidebar: 720 - 512 and 1600 - 1392.
constexpr korl_ui::Size kWidePage{1392, 1000};

// A board known only by a long port path names it twice on the board step, in its title and
// its description; the card keeps the page column's width all the same, its Hide button inside.
TEST(HomePainted, TheChecklistKeepsItsWidthBesideALongPortPath) {
  HomePainted p;
  p.show<HomePage>();
  p.act([&](store::Store& s, auto&) { s.toolchain = checks(); });
  for (const korl_ui::Size size : {kNarrowPage, kWidePage}) {
    p.size = size;
    // On the second round the board of the first is still in the store, and the reference picture
    // must be taken without it.
    p.act([&](store::Store& s, auto&) { s.live.boards.clear(); });
    p.shoot(fmt::format("page-home-checklist-{}", size.width));
    // Valid only after the shoot above has laid the page out at the new size; kept as the position
    // the button must hold once the long path is there.
    const auto without = p.bounds("hide-guide");
    p.act([&](store::Store& s, auto&) {
      s.live.boards = {board("F412FA123456",
                             "/dev/serial/by-id/"
                             "usb-Espressif_USB_JTAG_serial_debug_unit_F4:12:FA:12:34:56-if00",
                             std::nullopt)};
    });
    p.paint(fmt::format("page-home-checklist-long-port-{}", size.width), [&](const QImage&, bool) {
      // Compared exactly, with no slack: the page size is the same in both layouts, so any shift
      // comes from the board's text.
      EXPECT_EQ(p.bounds("hide-guide").x, without.x) << size.width;
      for (const char* id : {"hide-guide", "install", "toolchain-details"}) {
        const auto b = p.bounds(id);
        // The right limit follows the size in use: 488.5 px on the narrow page and 1368.5 px on
        // the wide one.
        EXPECT_LE(b.x + b.width, size.width - 24 + 0.5f) << id << " at " << size.width;
      }
    });
  }
}

TEST(ToolchainPainted, ChecksWithSomethingMissing) {
  HomePainted p;
  p.show<ToolchainPage>();
  // Set after show, yet still in the picture, as the page reads the store when a frame is built.
  p.act([](store::Store& s, auto&) { s.toolchain = checks(); });
  p.paint("page-toolchain", [&](const QImage& image, bool dark) {
    const auto& t = ui::active_theme(p.h.app);
    EXPECT_GT(home_pixels_near(image, p.bounds("check-0"), p.token(t.success)), 10) << dark;
    EXPECT_GT(home_pixels_near(image, p.bounds("check-2"), p.token(t.error)), 10) << dark;
    for (const char* id : {"install-missing", "install-xtensa", "check-0", "check-10"}) p.inside(id);
    // The required checks come before the ones needed on demand.
    EXPECT_LT(p.bounds("check-7").y, p.bounds("install-xtensa").y);
    // Row 7 is the last required check and row 8 the first optional one, so the button has to sit
    // between the two groups.
    EXPECT_LT(p.bounds("install-xtensa").y, p.bounds("check-8").y);
  });
}

TEST(AgentsPainted, ClientsPermissionsAndActivity) {
  HomePainted p;
  korl_test::TempDir machine_dir;
  auto machine = korl_test::machine_in(machine_dir);
  for (const auto& program : {machine.bin / "korl", machine.path.front() / "claude"}) {
    write_file(program, "#!/bin/sh\nexit 0\n");
    ::chmod(program.c_str(), 0755);
  }
  const nlohmann::ordered_json server = {{"command", (machine.home / ".korl/bin/korl").string()},
                                         {"args", {"mcp"}}};
  // The doubled braces around korl make an object with that one key; a single pair there would
  // become an array of two values.
  write_file(machine.home / ".cursor/mcp.json",
             nlohmann::ordered_json{{"mcpServers", {{"korl", server}}}}.dump());
  auto connections = p.h.app.make<connections::Connections>(
      std::make_shared<const korl_core::clients::Machine>(machine));
  // The store is given connections over the machine in the temporary folder before the refresh, so
  // the page reports on that machine's clients.
  p.act([&](store::Store& s, auto&) { s.connections = connections; });
  p.h.app.update(connections, [](connections::Connections& c, auto& cx) { c.refresh(cx); });
  // Stops the test here if the refresh brings no result, since the client rows checked later
  // depend on it.
  ASSERT_TRUE(p.h.run_until([&] { return connections.read().program().has_value(); }));
  p.open("blink", "[board]\nid = \"C3DESK\"\n[agent]\nboards = [\"C3DESK\"]\nerase = false\n");
  // Bound to no board, with no [agent] table: its select says so in full.
  p.open("weather", "");
  // Must be the same path that open built for blink, because the denied call below names the
  // project by its folder.
  const auto folder = p.home.home() / "code" / "blink";

  p.show<AgentsPage>();
  p.act([&](store::Store& s, auto&) {
    s.live.boards = {board("C3DESK", "/dev/ttyACM0", "Desk board"),
                     board("S3LAB", "/dev/ttyUSB0", std::nullopt)};
    // Fills only the outcome, the tool and the time; the calls that need a board, a sentence or
    // arguments add them afterwards. The times are ready-made text, so the pictures do not change
    // with the clock.
    auto call = [](std::string tool, korl_core::audit::Outcome outcome, std::string when) {
      live::Activity a;
      a.outcome = std::move(outcome);
      a.tool = live::SharedText(std::move(tool));
      a.when = live::SharedText(std::move(when));
      return a;
    };
    auto denied = call("erase_flash", korl_core::audit::Outcome::denied({}),
                       "14:03:22 · 2 min ago · 4 ms");
    denied.board = live::SharedText("Desk board");
    denied.sentence = live::SharedText(
        "The project blink does not let agents erase Desk board. Allow it on the AI agents page.");
    // Names the board by its id, not by the name shown in the sentence, and the action that
    // blink's korl.toml sets to false.
    denied.allow = live::Allow{folder, "C3DESK", korl_core::config::Action::Erase};
    auto flash = call("flash", {}, "14:01:10 · 4 min ago · 18.2 s");
    flash.board = live::SharedText("Desk board");
    flash.arguments = live::SharedText("project ~/code/blink · release true");
    auto failed = call("monitor", korl_core::audit::Outcome::failed({}), "13:58:40 · 7 min ago · 2.0 s");
    failed.sentence = live::SharedText("The board did not answer in time.");
    failed.arguments = live::SharedText("port /dev/ttyUSB0 · baud 115200");
    // The order of the calls decides the ids checked below: the denied one comes first for
    // allow-claude-code-0, and the failed one third for claude-code-2.
    s.live.clients = {
        live::ClientActivity{live::SharedText("claude-code"), {denied, flash, failed},
                             live::SharedText("2 min ago")},
        live::ClientActivity{live::SharedText("cursor"),
                             {call("devices", {}, "Mar 5 09:12 · 1 d ago · 31 ms")},
                             live::SharedText("1 d ago")}};
  });
  p.paint("page-agents", [&](const QImage& image, bool dark) {
    const auto& t = ui::active_theme(p.h.app);
    for (const char* id : {"client-action-0", "client-action-2", "agent-boards-0", "agent-flash-0",
                           "agent-erase-0", "allow-claude-code-0", "claude-code-2"})
      p.inside(id);
    // The connected client's tag is drawn in the success colour.
    EXPECT_GT(home_pixels_near(image, p.bounds("client-2"), p.token(t.success)), 10) << dark;
    EXPECT_FALSE(p.cut("Bound board: none yet")) << dark;
    // The three permission controls share the same trailing column.
    EXPECT_NEAR(p.bounds("agent-flash-0").x + p.bounds("agent-flash-0").width,
                p.bounds("agent-boards-0").x + p.bounds("agent-boards-0").width, 1);
  });
  // Repeats the pictures with the same store at both widths, where the select's text and the
  // wrapped description have less or more room.
  for (const korl_ui::Size size : {kNarrowPage, kWidePage}) {
    p.size = size;
    p.paint(fmt::format("page-agents-{}", size.width), [&](const QImage&, bool dark) {
      EXPECT_FALSE(p.cut("Bound board: none yet")) << size.width << dark;
      // A description that wraps makes its row taller rather than running into the next one.
      EXPECT_FALSE(p.spills("The boards agents may touch. Reset is always allowed on them."))
          << size.width;
      // The controls ending in 1 belong to a second project row, so the limit is tested on more
      // than the first.
      for (const char* id : {"agent-boards-1", "agent-flash-1", "client-action-0"}) {
        const auto b = p.bounds(id);
        EXPECT_LE(b.x + b.width, size.width - 24 + 0.5f) << id << " at " << size.width;
      }
    });
  }
}

}  // namespace
}  // namespace korl_desktop::views
