/*
 * Tests the status bar by drawing it in a test window over a store whose fields are set by hand,
 * then reading texts, icon names and positions back from the drawn nodes. Bar owns the
 * application, the store and the window. Its helpers change the state and redraw, find elements by
 * id, and click or open menus, while its root element logs the actions that the segments and
 * popovers dispatch. The nodes hold only the last frame, so a change made around those helpers
 * needs a draw before it can be checked. InWindow repeats the essentials in the real main window,
 * where the workspace opens and closes the popover itself.
 */
#include "desktop/views/status_bar.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.hpp"
#include "core/sys/paths.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/views/popovers.hpp"
#include "desktop/views/status_bar_test.hpp"
#include "desktop/views/workspace_test.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::views::status_bar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

// Keeps the last copied text. The optional is empty until something is copied, so a test can tell
// no copy at all from a copy of empty text.
struct ClipboardPlatform final : korl_ui::testing::QuietPlatform {
  std::optional<std::string> clipboard;
  void write_clipboard(const std::string& text) override { clipboard = text; }
};

// What an action does in a word, for the log of what the bar dispatched.
std::string describe(const korl_ui::Action& a) {
  // Indexed by the position of the page's type in the target variant, so the order here must match
  // the order of the variant's alternatives. A page added there without a name here would read
  // past the end or log the wrong word.
  const char* pages[] = {"Home",    "Toolchain",  "Board",    "Agents",
                         "Project", "Recordings", "Recording"};
  // Logs the enum's number. The click test relies on it: toolchain is 0, board 1, agents 2 and
  // recordings 3, so reordering StatusPopover changes what it expects.
  if (const auto* t = a.as<TogglePopover>())
    return "popover " + std::to_string(static_cast<int>(t->popover));
  // Board and project pages add which one they show, as in "go Board AA:BB" or "go Project 2". A
  // board page without a key leaves a trailing space after "Board".
  if (const auto* n = a.as<Navigate>()) {
    std::string out = std::string("go ") + pages[n->page.target.index()];
    if (const auto* b = n->page.get<page::Board>()) out += " " + b->key.value_or("");
    if (const auto* p = n->page.get<page::Project>()) out += " " + std::to_string(p->id.value);
    return out;
  }
  if (const auto* r = a.as<ResetBoard>()) return "reset " + r->key;
  if (const auto* e = a.as<ConfirmErase>()) return "erase " + e->key;
  if (const auto* r = a.as<RenameBoard>()) return "rename " + r->key;
  if (const auto* m = a.as<OpenMonitor>()) return "monitor " + m->key;
  if (const auto* r = a.as<ToggleRecording>()) return "record " + r->key;
  if (const auto* r = a.as<StopRecording>()) return "stop recording " + r->key;
  if (const auto* c = a.as<ConnectClient>())
    return "connect " + std::string(korl_core::clients::display_name(c->client));
  // Any other action is logged by its full registered name, such as "korl::ToggleSidebar".
  return std::string(a.name());
}

// The status bar in a window of its own over a store without a hub whose fields the tests set
// as the refresh, the jobs and the recordings would. The window's root stands in for the
// workspace: it holds the focus and writes down every action that reaches it.
struct Bar {
  // Declared first because korl_home and clients are built from it. Members are initialised in the
  // order of declaration and destroyed in reverse, so the folder exists before the environment
  // points into it and outlives everything that uses it.
  korl_test::TempHome home;
  // KORL_HOME, below the temporary root, and the agent clients when asked for: set here, before
  // the application starts its threads.
  korl_test::ScopedEnv korl_home;
  std::optional<testing::ClientsHome> clients;
  // Has to stay above app, which takes it in its initialiser.
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock};
  ClipboardPlatform platform;
  korl_ui::Entity<store::Store> store = app.make<store::Store>(nullptr);
  korl_ui::FocusHandle root;
  korl_ui::Window* window = nullptr;
  // Handed to the bar on each frame, as the workspace would do. Clicking a segment only logs the
  // request and leaves this unchanged; tests open a popover through show().
  std::optional<StatusPopover> open;
  // Builds the open popover from the store on each frame, as the workspace does.
  std::function<ui::Element(const store::Store&)> popover;
  Texts log;
  // The tests' wide expectations need this to be at least kDetailedWidth. Once narrow() has
  // lowered it, it stays low for the rest of the test.
  float width = 1100;

  // By the time the body runs, the environment and the application exist. The platform, the shell
  // and the menu's actions and keys are set up before the window opens, and the first draw comes
  // last, so a test can look for elements as soon as it has a Bar. The clients are constructed in
  // place from home, and only when asked for.
  explicit Bar(const std::string& korl_home_below_root = "home/.korl", bool with_clients = false)
      : korl_home("KORL_HOME", (home.root() / korl_home_below_root).string()),
        clients(with_clients ? std::optional<testing::ClientsHome>(std::in_place, home)
                             : std::nullopt) {
    app.set_platform(&platform);
    ui::testing::install_shell(app);
    ui::menu::register_actions(app.actions());
    ui::menu::bind_keys(app.keymap());
    // The view captures this and runs again on each draw, which is how changes to open, popover
    // and width show up in the next frame. A Bar must therefore stay where it was built for as
    // long as its window is open.
    auto view = std::make_shared<ui::testing::Built>([this](korl_ui::Frame& f) {
      f.begin("root");
      ui::v_flex(f);
      f.style().width = korl_ui::Length::percent(100);
      f.style().height = korl_ui::Length::percent(100);
      f.key_context("Workspace");
      f.track_focus(root);
      // Only the actions named here reach the log, so a new action of the bar has to be added
      // before a test can expect it. ToggleRecording is listed although the tests expect only
      // StopRecording: a toggle dispatched by mistake would then show up in the log.
      for (const char* name :
           {"korl::TogglePopover", "korl::Navigate", "korl::ResetBoard", "korl::ConfirmErase",
            "korl::RenameBoard", "korl::OpenMonitor", "korl::ToggleRecording",
            "korl::StopRecording", "korl::ConnectClient", "korl::CheckToolchain", "korl::InstallToolchain",
            "korl::ToggleSidebar", "korl::ToggleTheme", "korl::SelectTheme",
            "korl::RestartToUpdate"}) {
        f.on_action(name, [this](const korl_ui::Action& a, korl_ui::App&) {
          log.push_back(describe(a));
          return korl_ui::Propagation::Stop;
        });
      }
      // An empty element that takes the spare height and pushes the bar to the bottom edge of the
      // window. It also leaves an empty area at the top where dismiss_menu() can click.
      f.begin();
      f.style().grow = 1;
      f.end();
      ui::Element shown;
      // The content is built only when a popover is open and a builder is set; otherwise the bar
      // gets an empty element.
      if (open && popover) shown = popover(store.read());
      StatusBar(store, open, std::move(shown)).render(f);
      f.end();
    });
    auto id = *app.open_window(korl_ui::WindowOptions::titled("t"),
                               [view](korl_ui::App&, korl_ui::Window&) { return view; });
    window = app.window(id);
    window->focus(root);
    draw();
  }
  // Closes the windows while the members that the view captured are still alive. The platform is
  // declared after app and so is destroyed before it, which is why the application has to let go
  // of the pointer here.
  ~Bar() {
    for (const auto id : app.windows()) app.window_closed(id);
    app.set_platform(nullptr);
  }

  // The height of 400 is part of what the position test checks: the bar's bottom edge must lie at
  // 400.
  void draw() { window->draw({width, 400}); }
  // Just under the width that shows the details.
  void narrow() {
    width = kDetailedWidth - 1;
    draw();
  }
  // Changes the store and draws at once, so the next lookup sees the result. Changes to sessions
  // or connections do not pass through here, and tests that make them call draw() themselves.
  template <typename F>
  void edit(F&& f) {
    app.update(store, [&](store::Store& s, store::Store::Context&) { f(s); });
    draw();
  }
  // Settings live in a global of the application and not in the store, hence the separate path,
  // with the same redraw at the end.
  void settings(const std::function<void(settings::Settings&)>& change) {
    app.update_global<settings::SettingsStore>(
        [&](settings::SettingsStore& s, korl_ui::App&) { settings::update(s, change); });
    draw();
  }

  // The node whose id path ends with the id, or -1.
  int find(std::string_view id) const {
    const auto& nodes = window->nodes();
    for (size_t i = 0; i < nodes.size(); ++i) {
      const auto& p = nodes[i].element_id;
      // Matches whole steps of the path only: "work" finds "root/work" but not "root/network",
      // because the character before the match has to be a slash. With several matches the first
      // node in drawing order wins.
      if (nodes[i].has_id && (p == id || (p.size() > id.size() && p.ends_with(id) &&
                                          p[p.size() - id.size() - 1] == '/')))
        return static_cast<int>(i);
    }
    return -1;
  }
  std::optional<korl_ui::Rect> bounds(std::string_view id) const {
    const int i = find(id);
    if (i < 0) return std::nullopt;
    return window->nodes()[size_t(i)].bounds;
  }
  // The texts and icon names (without folder and ending) inside the element, in order.
  Texts pieces(std::string_view id) const {
    Texts out;
    const int top = find(id);
    // A missing element gives one readable piece instead of an empty list, so a failed comparison
    // names the id that was not found.
    if (top < 0) return {"<no " + std::string(id) + ">"};
    const auto& nodes = window->nodes();
    // Relies on a parent coming before its children in the node list. Each node climbs until its
    // ancestor's index is no longer above top: with top at 5, a node whose parents are 7 and then
    // 5 is inside, while one that climbs from 9 to 2 has passed by and is skipped. Starting at top
    // + 1 leaves out the element's own text.
    for (size_t i = size_t(top) + 1; i < nodes.size(); ++i) {
      int up = nodes[i].parent;
      while (up > top) up = nodes[size_t(up)].parent;
      if (up != top) continue;
      if (nodes[i].text) out.push_back(*nodes[i].text);
      if (nodes[i].svg) out.push_back(fs::path(*nodes[i].svg).stem().string());
    }
    return out;
  }
  // The labels of the context menu that a right click on the segment opens; closes it again.
  Texts menu(std::string_view segment, std::string_view menu_id) {
    // The right click lands 4 pixels inside the segment's top left corner, and the menu exists in
    // the nodes only after the draw that follows.
    auto b = bounds(segment);
    if (!b) return {"<no " + std::string(segment) + ">"};
    korl_ui::MouseEvent e{b->x + 4, b->y + 4, korl_ui::MouseButton::Right};
    window->mouse_down(e);
    window->mouse_up(e);
    draw();
    const std::string panel = std::string(menu_id) + "/menu-layer/menu";
    Texts labels;
    // No menu opened, which the caller sees as an empty list; the missing board relies on this.
    // There is nothing to dismiss in that case.
    if (find(panel) < 0) return labels;
    // Drops the check mark and any text with a plus sign in it, so an entry whose own label
    // contained a plus would be missing from the result. The names of the other icons stay, each
    // in front of its label.
    for (const auto& t : pieces(panel))
      if (t != "check" && t.find('+') == std::string::npos) labels.push_back(t);
    // A menu left open would still be there for the test's next click and the next lookup.
    dismiss_menu();
    return labels;
  }
  // Chooses the menu's entry with that label.
  bool choose(std::string_view segment, std::string_view menu_id, std::string_view label) {
    // Opens the menu as menu() does, but leaves it open when the label is not found. A false
    // result means that the segment, the menu or the entry was missing.
    auto b = bounds(segment);
    if (!b) return false;
    korl_ui::MouseEvent e{b->x + 4, b->y + 4, korl_ui::MouseButton::Right};
    window->mouse_down(e);
    window->mouse_up(e);
    draw();
    const int panel = find(std::string(menu_id) + "/menu-layer/menu");
    if (panel < 0) return false;
    const auto& nodes = window->nodes();
    // Searches the texts of the whole window, so the label may also turn up outside the menu, as
    // "Reset" does while the board popover is open. Climbing from the text must end at a direct
    // child of the panel; a text elsewhere runs out of parents, row becomes -1 and the search goes
    // on.
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].text && *nodes[i].text == label) {
        int row = nodes[i].parent;
        while (row >= 0 && nodes[size_t(row)].parent != panel) row = nodes[size_t(row)].parent;
        if (row < 0) continue;
        const auto r = nodes[size_t(row)].bounds;
        // Clicks the middle of the whole row and not the text, as the row is what takes the click.
        ui::testing::click_at(*window, r.x + r.width / 2, r.y + r.height / 2);
        draw();
        return true;
      }
    }
    return false;
  }
  // A press away from the menu closes it.
  void dismiss_menu() {
    // This point lies in the empty area above the bar, far from its menus and popovers.
    ui::testing::click_at(*window, 1, 1);
    draw();
  }
  // True means that the element was found and pressed, not that it reacted. A busy button returns
  // true as well, so tests have to look at the log to see whether anything was dispatched.
  bool click(std::string_view id) {
    auto b = bounds(id);
    if (!b) return false;
    ui::testing::click_at(*window, b->x + b->width / 2, b->y + b->height / 2);
    draw();
    return true;
  }
  // Shows the popover as the workspace would while it is open.
  void show(StatusPopover kind, std::function<ui::Element(const store::Store&)> build) {
    // Stays set until the next show(). When the segment disappears, the bar itself has to stop
    // drawing the popover, and several tests check exactly that.
    open = kind;
    popover = std::move(build);
    draw();
  }
};

korl_core::doctor::Check check(std::string name, korl_core::doctor::Status status,
                               bool optional = false) {
  return {std::move(name), std::move(status), optional, ""};
}

namespace doctor = korl_core::doctor;
// The version has two parts in brackets on purpose: cutting at the first " (" gives "1.27.1",
// while cutting at the last one would leave the build in.
const auto kRustup = check("rustup", doctor::status::Ok{"1.27.1 (build 2025-01-01) (tag 7)"});
const auto kCargo = check("cargo", doctor::status::Ok{"1.80.0"});
const auto kCargoMissing = check("cargo", doctor::status::Missing{});
const auto kGenerateMissing = check("esp-generate", doctor::status::Missing{});
// Outdated holds the installed version first and the available one second; the popover shows the
// second, as "3.1.0 available".
const auto kEspflashOld = check("espflash", doctor::status::Outdated{"2.0.0", "3.1.0"});
const auto kXtensaMissing = check("esp toolchain", doctor::status::Missing{}, true);
const auto kExportOld = check("export file", doctor::status::Outdated{"1", "2"}, true);

TEST(StatusBar, ToolchainSegmentMenuAndPopoverTellTheSetUpBeforeTheCheck) {
  // wide and narrow are the segment's pieces above and below kDetailedWidth, menu is what a right
  // click lists, and description is the second piece of the popover, after its title.
  struct Case {
    std::string name;
    std::optional<std::vector<doctor::Check>> checks;
    store::Setup setup;
    bool checking;
    Texts wide, narrow, menu;
    std::string description;
  };
  // The menu when there is nothing to install: before the first check, with everything up to date,
  // and also while a set-up runs, even though a tool is still missing then.
  const Texts plain_menu{"refresh", "Check again", "wrench", "Show toolchain"};
  // The cases also fix which state wins. A running set-up hides both the missing tool and the
  // check that runs alongside it. A failed set-up replaces the "incomplete" text, yet the menu
  // still offers Install. Outdated tools leave the toolchain ready and are only counted.
  const std::vector<Case> cases = {
      {"never checked", std::nullopt, store::setup_state::Idle{}, false,
       {"refresh", "Toolchain not checked"}, {"refresh", "Toolchain not checked"}, plain_menu,
       "Not checked yet. Check to see what is installed."},
      {"first check running", std::nullopt, store::setup_state::Idle{}, true,
       {"loader", "Checking toolchain"}, {"loader", "Checking toolchain"}, plain_menu,
       "Checking what is installed…"},
      {"one missing", std::vector{kRustup, kCargoMissing}, store::setup_state::Idle{}, false,
       {"warning", "Toolchain incomplete", "1 missing"}, {"warning", "Toolchain incomplete"},
       {"refresh", "Check again", "arrow_down", "Install", "wrench", "Show toolchain"}, "1 tools are missing."},
      {"one outdated", std::vector{kRustup, kEspflashOld}, store::setup_state::Idle{}, false,
       {"circle_check", "Toolchain ready", "1 update"}, {"circle_check", "Toolchain ready"},
       {"refresh", "Check again", "arrow_down", "Update", "wrench", "Show toolchain"},
       "Everything korl needs is installed in ~/.korl."},
      // What only the Xtensa chips need is not missing, but its updates count.
      {"optional only", std::vector{kRustup, kXtensaMissing, kExportOld},
       store::setup_state::Idle{}, false, {"circle_check", "Toolchain ready", "1 update"},
       {"circle_check", "Toolchain ready"}, {"refresh", "Check again", "arrow_down", "Update", "wrench", "Show toolchain"},
       "Everything korl needs is installed in ~/.korl."},
      {"two outdated", std::vector{kEspflashOld, kExportOld}, store::setup_state::Idle{}, false,
       {"circle_check", "Toolchain ready", "2 updates"}, {"circle_check", "Toolchain ready"},
       {"refresh", "Check again", "arrow_down", "Update", "wrench", "Show toolchain"},
       "Everything korl needs is installed in ~/.korl."},
      {"nothing to do", std::vector{kRustup, kCargo}, store::setup_state::Idle{}, false,
       {"circle_check", "Toolchain ready"}, {"circle_check", "Toolchain ready"}, plain_menu,
       "Everything korl needs is installed in ~/.korl."},
      {"setting up while missing", std::vector{kRustup, kCargoMissing},
       store::setup_state::Running{"Installing espflash"}, true,
       {"loader", "Setting up", "Installing espflash"}, {"loader", "Setting up"}, plain_menu,
       "Installing in the background: Installing espflash."},
      {"set-up failed", std::vector{kRustup, kCargoMissing},
       store::setup_state::Failed{"espup exited with status 1"}, false,
       {"circle_x", "Setup failed"}, {"circle_x", "Setup failed"},
       {"refresh", "Check again", "arrow_down", "Install", "wrench", "Show toolchain"}, "Setup failed: espup exited with status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bar bar;
    bar.edit([&](store::Store& s) {
      // An unset toolchain means that no check has ever finished, which the bar tells apart from a
      // finished check.
      if (c.checks) s.toolchain = store::Toolchain{*c.checks};
      s.setup = c.setup;
      // The store counts as checking while it holds this handle. The timer would take an hour of a
      // clock that nothing here moves forward, so the check stays in progress for the whole case.
      if (c.checking) s.checking = bar.app.after(1h, [](korl_ui::App&) {});
    });
    EXPECT_EQ(bar.pieces("toolchain"), c.wide);
    EXPECT_EQ(bar.menu("toolchain", "toolchain-menu"), c.menu);
    bar.show(StatusPopover::Toolchain, [&bar](const store::Store& s) {
      return ui::element(popovers::toolchain(s, bar.store));
    });
    const auto panel = bar.pieces("popover-layer");
    // A popover that was not drawn gives just one piece, so this stops the test before panel[1]
    // would read past the end.
    ASSERT_GE(panel.size(), 2u);
    EXPECT_EQ(panel[0], "Toolchain");
    EXPECT_EQ(panel[1], c.description);
    // Comes last because the width is not restored: the menu and popover checks above need the
    // wide bar.
    bar.narrow();
    EXPECT_EQ(bar.pieces("toolchain"), c.narrow);
  }
}

TEST(StatusBar, ToolchainPopoverListsTheRequiredChecksAndOffersTheInstall) {
  Bar bar;
  bar.show(StatusPopover::Toolchain, [&bar](const store::Store& s) {
    return ui::element(popovers::toolchain(s, bar.store));
  });
  // Without a reading there is nothing to list and nothing to install.
  EXPECT_EQ(bar.pieces("popover-layer"),
            (Texts{"Toolchain", "Not checked yet. Check to see what is installed.", "Check again",
                   "Details"}));
  // Six checks give four rows, since the Xtensa toolchain and the export file are optional. Only
  // esp-generate counts as missing: espflash is installed but old, and the missing Xtensa
  // toolchain is optional, hence "1 tools are missing."
  bar.edit([](store::Store& s) {
    s.toolchain = store::Toolchain{
        {kRustup, kCargo, kEspflashOld, kGenerateMissing, kXtensaMissing, kExportOld}};
  });
  // The version is cut at its first " (", and the checks only the Xtensa chips need get no row.
  EXPECT_EQ(bar.pieces("popover-layer"),
            (Texts{"Toolchain", "1 tools are missing.", "rustup", "1.27.1", "circle_check", "cargo",
                   "1.80.0", "circle_check", "espflash", "3.1.0 available", "esp-generate",
                   "missing", "Check again", "Details", "Install"}));
  // "Check again" dispatches an action of its own, while "Details" goes to the toolchain page.
  // Neither changes the store here, because the root only logs them.
  EXPECT_TRUE(bar.click("popover-check"));
  EXPECT_TRUE(bar.click("popover-toolchain"));
  EXPECT_EQ(bar.log, (Texts{"korl::CheckToolchain", "go Toolchain"}));

  // While the set-up runs the button spins and takes no clicks; a failed one offers it again.
  bar.edit([](store::Store& s) { s.setup = store::setup_state::Running{"Installing espup"}; });
  auto install = bar.pieces("popover-install");
  EXPECT_EQ(install, (Texts{"loader", "Installing…"}));
  // The earlier reading is still in the store with esp-generate missing, so Install is offered
  // again while the description switches from the missing tool to the reason of the failure.
  bar.edit([](store::Store& s) { s.setup = store::setup_state::Failed{"no network"}; });
  EXPECT_EQ(bar.pieces("popover-install"), Texts{"Install"});
  EXPECT_EQ(bar.pieces("popover-layer")[1], "Setup failed: no network");
}

TEST(StatusBar, ToolchainPopoverNamesTheHomeFolderWhereverItIs) {
  // One place for KORL_HOME and how the popover should write it. Below the home folder the path is
  // shortened with "~"; elsewhere it is shown in full.
  struct Case {
    std::string below_root;  // the home folder is <root>/home
    std::string shown;       // with <root> for the temporary root
  };
  const std::vector<Case> cases = {
      {"home/.korl", "~/.korl"},
      {"home/tools/korl", "~/tools/korl"},
      {"elsewhere/korl", "<root>/elsewhere/korl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.below_root);
    Bar bar(c.below_root);
    bar.edit([](store::Store& s) { s.toolchain = store::Toolchain{{kRustup, kCargo}}; });
    bar.show(StatusPopover::Toolchain, [&bar](const store::Store& s) {
      return ui::element(popovers::toolchain(s, bar.store));
    });
    std::string shown = c.shown;
    // The temporary root is known only at run time, so the marker, 6 characters long, is replaced
    // by it here.
    if (shown.starts_with("<root>")) shown.replace(0, 6, bar.home.root().string());
    bar.draw();
    EXPECT_EQ(bar.pieces("popover-layer")[1],
              "Everything korl needs is installed in " + shown + ".");
  }
}

// A run session of the application in the given phase with the given problems.
korl_ui::Entity<session::RunSession> session_in(korl_ui::App& app, session::Phase phase,
                                                std::vector<session::Problem> problems = {}) {
  auto s = app.make<session::RunSession>(app);
  app.update(s, [&](session::RunSession& r, korl_ui::EntityContext<session::RunSession>& cx) {
    // One batch carries the problems first and the phase last, so the phase is the last update the
    // session gets.
    std::vector<session::Update> batch;
    for (auto& p : problems) batch.emplace_back(std::move(p));
    batch.emplace_back(std::move(phase));
    r.apply(std::move(batch), cx);
  });
  return s;
}

// The id has to be the one used as the key in running, since that is how a project and its session
// are matched. The order of the calls is the order of the open projects, which decides whose work
// the bar shows.
void open_project(store::Store& s, std::uint64_t id, std::string name) {
  live::Opened o{};
  o.id = live::ProjectId{id};
  o.project.name = std::move(name);
  s.projects.push_back(std::move(o));
}

// Only the level varies, because the bar counts problems by level; the message is the same for
// all.
korl_core::cargo::Diagnostic diagnostic(std::string level) {
  korl_core::cargo::Diagnostic d;
  d.level = std::move(level);
  d.message = "something";
  return d;
}

TEST(StatusBar, ProblemsCountEveryOpenProjectsErrorsAndWarnings) {
  struct Case {
    std::string name;
    std::vector<std::vector<session::Problem>> per_project;
    Texts wide, narrow;
  };
  const session::Crash panic{"panicked at 'boom'", "src/main.rs:9"};
  // Problems are added up over all the projects. In "mixed", "error" and the panic make 2 errors,
  // while "Error", "warning" and "note" make 3 warnings: whatever is not an error counts as a
  // warning. A kind with no problems is left out, and only when both are empty does "No problems"
  // appear.
  const std::vector<Case> cases = {
      {"none", {{}, {}}, {"circle_check", "No problems"}, {"circle_check", "No problems"}},
      {"one of each", {{diagnostic("error")}, {diagnostic("warning")}},
       {"circle_x", "1 error", "warning", "1 warning"},
       {"circle_x", "1 error", "warning", "1 warning"}},
      // A panic on the board is an error; only the compiler's exact "error" is one of its own.
      {"mixed", {{diagnostic("error"), panic, diagnostic("Error")}, {diagnostic("warning"),
                                                                     diagnostic("note")}},
       {"circle_x", "2 errors", "warning", "3 warnings"},
       {"circle_x", "2 errors", "warning", "3 warnings"}},
      {"warnings only", {{}, {diagnostic("warning"), diagnostic("warning")}},
       {"warning", "2 warnings"}, {"warning", "2 warnings"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bar bar;
    bar.edit([&](store::Store& s) {
      for (size_t i = 0; i < c.per_project.size(); ++i) {
        open_project(s, i + 1, fmt::format("p{}", i));
        // The sessions are already done, so the count must not depend on a run still being in
        // progress. The ids start at 1 and match those given to open_project just above.
        s.running.emplace(live::ProjectId{i + 1},
                          store::Running{session_in(bar.app, session::phase::Done{"ok"},
                                                    c.per_project[i]),
                                         {}, {}});
      }
    });
    EXPECT_EQ(bar.pieces("problems"), c.wide);
    // The counts are no details: the narrow bar has to show the same pieces as the wide one.
    bar.narrow();
    EXPECT_EQ(bar.pieces("problems"), c.narrow);
  }
}

TEST(StatusBar, WorkSegmentShowsTheFirstOpenProjectAtWork) {
  Bar bar;
  EXPECT_EQ(bar.find("work"), -1);
  // Stopped is not at work although the project has a session, so the segment has to pass over
  // blinky and show sensor. The third project has no session at all.
  auto first = session_in(bar.app, session::phase::Stopped{});
  auto second = session_in(bar.app, session::phase::Building{"core", 12});
  bar.edit([&](store::Store& s) {
    open_project(s, 1, "blinky");
    open_project(s, 2, "sensor");
    open_project(s, 3, "idle");
    s.running.emplace(live::ProjectId{1}, store::Running{first, {}, {}});
    s.running.emplace(live::ProjectId{2}, store::Running{second, {}, {}});
  });
  EXPECT_EQ(bar.pieces("work"), (Texts{"loader", "sensor", "building · 12 crates"}));
  EXPECT_TRUE(bar.click("work"));
  EXPECT_EQ(bar.log, Texts{"go Project 2"});

  // Five seconds before the system's present time. The expected text formats this same value, so
  // the test does not depend on the hour or the time zone in which it runs.
  const auto since = static_cast<std::int64_t>(live::Now::system().ms) - 5000;
  // Blinky now runs while sensor is still building. The first open project wins, not the one that
  // started first or was shown last. A running program also has no loader icon, unlike the
  // building, flashing and cleaning phases.
  bar.app.update(first, [&](session::RunSession& r, korl_ui::EntityContext<session::RunSession>& cx) {
    r.apply({session::Update{session::Phase{session::phase::Running{since}}}}, cx);
  });
  bar.draw();
  EXPECT_EQ(bar.pieces("work"),
            (Texts{"blinky", "running since " +
                                 live::Now::system().time_of(static_cast<std::uint64_t>(since))}));
  for (const auto& [phase, detail] :
       {std::pair{session::Phase{session::phase::Flashing{}}, "flashing"},
        std::pair{session::Phase{session::phase::Cleaning{}}, "cleaning"}}) {
    bar.app.update(first, [&](session::RunSession& r, korl_ui::EntityContext<session::RunSession>& cx) {
      r.apply({session::Update{phase}}, cx);
    });
    bar.draw();
    EXPECT_EQ(bar.pieces("work"), (Texts{"loader", "blinky", detail}));
  }
  // Below kDetailedWidth the phase text goes, and the icon and the project's name remain.
  bar.narrow();
  EXPECT_EQ(bar.pieces("work"), (Texts{"loader", "blinky"}));
}

TEST(StatusBar, RecordingSizesRoundUpToWholeKilobytesBeforeTheUnit) {
  // Bytes are rounded up to kilobytes first: 1025 gives 2 KB, and 1047553, one byte over 1023 KB,
  // becomes 1024 KB and therefore "1.0 MB". The last case is 5222.4 KB, rounded up to 5223, and
  // divided by 1024 that is 5.1 MB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 KB"},          {1, "1 KB"},          {1025, "2 KB"},
      {1047552, "1023 KB"}, {1047553, "1.0 MB"},  {1048576, "1.0 MB"},
      {5 * 1048576 + 104858, "5.1 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(popovers::size_text(bytes), text) << bytes;
  // Minutes run on past 60 instead of turning into hours, and part of a second is dropped: 61,999
  // ms is 61 whole seconds, so "01:01".
  EXPECT_EQ(popovers::clock_text(75 * 60'000), "75:00");
  EXPECT_EQ(popovers::clock_text(61'999), "01:01");
  // A start after the store's clock (the clocks of two machines) reads as no time at all.
  EXPECT_EQ(popovers::recording_text(2000, 0, 1000), "00:00 · 0 KB");
}

// The map's key is the board id in lower case, while the recording keeps the id as given: "C3A" is
// stored under "c3a". The id is copied into the recording rather than moved, because the key is
// still to be made from it.
void record(store::Store& s, std::string board, std::uint64_t started, std::uint64_t bytes) {
  store::recording::Recording r;
  r.board = board;
  r.started = started;
  r.bytes = bytes;
  s.recordings.emplace(korl_core::text::to_lower_ascii(board), std::move(r));
}

TEST(StatusBar, RecordingSegmentMenuAndPopoverFollowTheRecordingsInProgress) {
  Bar bar;
  const std::uint64_t start = 1'700'000'000'000;
  // The popover is marked as open before there is any recording, so the first two checks show that
  // an open popover alone draws nothing.
  bar.show(StatusPopover::Recordings, [&bar](const store::Store& s) {
    return ui::element(popovers::recordings(s, bar.store));
  });
  EXPECT_EQ(bar.find("recording-status"), -1);
  EXPECT_EQ(bar.find("popover-layer"), -1);
  bar.edit([&](store::Store& s) {
    // Durations are measured against the store's last refresh, not the system clock: 75 minutes
    // after the start reads "75:00". No live board has the id C3A, so the recording is named by
    // its id.
    s.refreshed_at = start + 75 * 60'000;
    record(s, "C3A", start, 1048576);
  });
  EXPECT_EQ(bar.pieces("recording-status"), (Texts{"Recording C3A", "75:00 · 1.0 MB"}));
  EXPECT_EQ(bar.pieces("popover-layer"),
            (Texts{"Recording",
                   "Everything the board prints goes into a file until you stop, or until its run "
                   "or monitor ends.",
                   "C3A", "75:00 · 1.0 MB", "stop", "Stop", "All recordings"}));

  // The second recording starts one minute later, so its row reads 74:00 while the segment keeps
  // the longer 75:00 and drops the size. Its board is live and has a name, so "Bench" appears
  // instead of the id.
  bar.edit([&](store::Store& s) {
    live::Board b{};
    b.id = "S3B";
    b.name = "Bench";
    b.port.path = "/dev/ttyACM0";
    s.live.boards.push_back(b);
    record(s, "S3B", start + 60'000, 2048);
    // Marks the stop of S3B as under way. The key is in lower case, as in recordings; a different
    // spelling would not match.
    s.changing.emplace("s3b", store::recording::Change{});
  });
  EXPECT_EQ(bar.pieces("recording-status"), (Texts{"Recording 2 boards", "75:00"}));
  EXPECT_EQ(bar.menu("recording-status", "recording-menu"),
            (Texts{"stop", "Stop recording C3A", "stop", "Stop recording Bench", "record",
                   "Show recordings"}));
  // Newest last, each with its own clock; the one being stopped spins.
  EXPECT_EQ(bar.pieces("popover-layer"),
            (Texts{"Recording 2 boards",
                   "Everything the board prints goes into a file until you stop, or until its run "
                   "or monitor ends.",
                   "C3A", "75:00 · 1.0 MB", "stop", "Stop", "Bench", "74:00 · 2 KB", "loader",
                   "Stop", "Stop all", "All recordings"}));
  // The number at the end of the id is the row's position in the popover, so 0 is C3A and 1 is
  // Bench.
  EXPECT_TRUE(bar.click("popover-stop-recording-0"));
  EXPECT_TRUE(bar.click("popover-stop-recording-1"));  // busy: no click
  // The busy button adds nothing to the log, but the menu's entry for the same board still
  // dispatches. That makes two stops in the log after three attempts, followed by the step to the
  // recordings page.
  EXPECT_TRUE(bar.choose("recording-status", "recording-menu", "Stop recording Bench"));
  EXPECT_TRUE(bar.click("popover-recordings"));
  // Only ever a stop: a toggle that lands just after its recording ended would start another.
  EXPECT_EQ(bar.log, (Texts{"stop recording C3A", "stop recording S3B", "go Recordings"}));

  bar.narrow();
  EXPECT_EQ(bar.pieces("recording-status"), (Texts{"Recording 2 boards"}));
  // A board known by its port alone is "the board on" it inside the sentence.
  bar.edit([&](store::Store& s) {
    s.recordings.clear();
    live::Board b{};
    b.id = "C6PORT";
    b.port.path = "/dev/ttyACM1";
    s.live.boards.push_back(b);
    record(s, "C6PORT", start, 0);
  });
  // The recording has no name or model to go by, so the segment falls back to the port without its
  // folder. The bar is still narrow here, which is why no clock follows.
  EXPECT_EQ(bar.pieces("recording-status"), (Texts{"Recording the board on ttyACM1"}));
  // The last recording ends while its popover is open: neither segment nor popover remains.
  bar.edit([](store::Store& s) { s.recordings.clear(); });
  EXPECT_EQ(bar.find("recording-status"), -1);
  EXPECT_EQ(bar.find("popover-layer"), -1);
}

// Only the id and the port are required. With usb the port carries a USB identity that the popover
// describes as "CP210x bridge"; without it a board of no known model is called "serial port".
live::Board board(std::string id, std::string path, std::optional<std::string> name = {},
                  std::optional<std::string> model = {}, bool usb = false) {
  live::Board b{};
  b.id = std::move(id);
  b.port.path = std::move(path);
  b.name = std::move(name);
  b.model = std::move(model);
  if (usb) b.port.usb = korl_core::espflash::Usb{0x10C4, 0xEA60};
  return b;
}

TEST(StatusBar, BoardSegmentAndPopoverDescribeTheFirstBoard) {
  struct Case {
    std::string name;
    std::vector<live::Board> boards;
    Texts segment, narrow, popover;
  };
  const auto named = board("AA:BB", "/dev/cu.usbserial-10", "Bench", std::nullopt, true);
  // The label is the name, or the model when there is no name, or else "Board on" and the port.
  // The segment shortens the port, so "/dev/cu.usbserial-10" becomes "usbserial-10", while the
  // popover gives the full path. With three boards the first is described and the other two are
  // counted as "+2 more".
  const std::vector<Case> cases = {
      {"none", {}, {"usb", "No board"}, {"usb", "No board"},
       {"usb", "No board plugged in",
        "Connect an ESP32 dev board with a USB cable. korl notices it within a second."}},
      {"named", {named}, {"Bench", "usbserial-10"}, {"Bench"},
       {"Bench", "CP210x bridge · connected", "Port", "/dev/cu.usbserial-10", "Board id", "AA:BB",
        "refresh", "Reset", "Erase…", "Details"}},
      // Labelled by its port already: the port is not said twice.
      {"nameless", {board("F0:0D", "/dev/ttyUSB0")}, {"Board on ttyUSB0"}, {"Board on ttyUSB0"},
       {"Board on ttyUSB0", "serial port · connected", "Port", "/dev/ttyUSB0", "Board id", "F0:0D",
        "refresh", "Reset", "Erase…", "Details"}},
      {"three",
       {board("C3", "/dev/ttyACM0", std::nullopt, "ESP32-C3-DevKitM-1"), named,
        board("S3", "/dev/ttyACM1")},
       {"ESP32-C3-DevKitM-1", "ttyACM0", "+2 more"}, {"ESP32-C3-DevKitM-1"},
       {"ESP32-C3-DevKitM-1", "ESP32-C3-DevKitM-1 · connected", "Port", "/dev/ttyACM0",
        "Board id", "C3", "Also attached", "2 more", "refresh", "Reset", "Erase…", "Details"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bar bar;
    bar.edit([&](store::Store& s) { s.live.boards = c.boards; });
    bar.show(StatusPopover::Board,
             [](const store::Store& s) { return ui::element(popovers::board(s)); });
    EXPECT_EQ(bar.pieces("board-status"), c.segment);
    EXPECT_EQ(bar.pieces("popover-layer"), c.popover);
    // Below kDetailedWidth only the label is left; the port and the count of further boards go.
    bar.narrow();
    EXPECT_EQ(bar.pieces("board-status"), c.narrow);
  }
}

TEST(StatusBar, BoardMenuAndPopoverButtonsWaitForTheBoardsTask) {
  Bar bar;
  // No board, no menu.
  EXPECT_EQ(bar.menu("board-status", "board-menu"), Texts{});
  bar.edit([](store::Store& s) { s.live.boards = {board("AA:BB", "/dev/ttyACM0", "Bench")}; });
  bar.show(StatusPopover::Board,
           [](const store::Store& s) { return ui::element(popovers::board(s)); });
  EXPECT_EQ(bar.menu("board-status", "board-menu"),
            (Texts{"refresh", "Reset", "trash", "Erase…", "pencil", "Rename", "terminal",
                   "Open monitor", "Copy port", "Copy board id"}));
  // The board popover is open and has buttons with some of the same texts, so this also depends on
  // choose() picking the entry inside the menu.
  for (const auto* label : {"Reset", "Erase…", "Rename", "Open monitor"})
    EXPECT_TRUE(bar.choose("board-status", "board-menu", label)) << label;
  EXPECT_TRUE(bar.click("popover-reset"));
  EXPECT_TRUE(bar.click("popover-erase"));
  EXPECT_TRUE(bar.click("popover-board"));
  // The menu and the popover must dispatch the same reset and erase, each with the board's id as
  // its key.
  EXPECT_EQ(bar.log, (Texts{"reset AA:BB", "erase AA:BB", "rename AA:BB", "monitor AA:BB",
                            "reset AA:BB", "erase AA:BB", "go Board AA:BB"}));
  // Copying writes to the platform's clipboard, so it is checked there and not in the log.
  EXPECT_TRUE(bar.choose("board-status", "board-menu", "Copy port"));
  EXPECT_EQ(bar.platform.clipboard, "/dev/ttyACM0");
  EXPECT_TRUE(bar.choose("board-status", "board-menu", "Copy board id"));
  EXPECT_EQ(bar.platform.clipboard, "AA:BB");

  struct Case {
    store::BoardTask task;
    Texts buttons;  // the footer's pieces before "Details"
  };
  // Only the button of the running task changes its icon and text. ReadInfo changes neither, yet
  // both buttons still have to refuse clicks while it runs.
  const std::vector<Case> cases = {
      {store::BoardTask::Reset, {"loader", "Resetting…", "Erase…"}},
      {store::BoardTask::Erase, {"refresh", "Reset", "loader", "Erasing…"}},
      {store::BoardTask::ReadInfo, {"refresh", "Reset", "Erase…"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.task));
    // Entries from earlier clicks would hide whether this case dispatched anything.
    bar.log.clear();
    // Replaces the whole map, so just one task runs in each case. The key is the id as the board
    // gives it, not in lower case as for recordings.
    bar.edit([&](store::Store& s) { s.board_tasks = {{"AA:BB", c.task}}; });
    Texts buttons = bar.pieces("popover-reset");
    for (const auto& t : bar.pieces("popover-erase")) buttons.push_back(t);
    EXPECT_EQ(buttons, c.buttons);
    // Both wait for the task, and the menu offers neither meanwhile.
    EXPECT_TRUE(bar.click("popover-reset"));
    EXPECT_TRUE(bar.click("popover-erase"));
    EXPECT_EQ(bar.log, Texts{});
    EXPECT_EQ(bar.menu("board-status", "board-menu"),
              (Texts{"pencil", "Rename", "terminal", "Open monitor", "Copy port",
                     "Copy board id"}));
  }
}

// The status bar over the agent clients of a real scan.
struct Agents : Bar {
  // Bar is fully built before this member, so the scan finds the application and the prepared
  // clients in place. The callback runs what is waiting in the foreground queue, which lets the
  // scan's results arrive.
  korl_ui::Entity<connections::Connections> connections =
      testing::ClientsHome::scan(app, [this] { app.foreground().run_until_idle(); });
  Agents() : Bar("home/.korl", true) {
    edit([&](store::Store& s) { s.connections = connections; });
  }
};

TEST(StatusBar, AgentsSegmentMenuAndPopoverFollowTheClientsAndTheirCalls) {
  Agents bar;
  const std::uint64_t now = 1'700'000'000'000;
  bar.show(StatusPopover::Agents,
           [](const store::Store& s) { return ui::element(popovers::agents(s)); });
  // In the prepared home VS Code is connected and Cursor is installed but not connected; the other
  // three clients are not installed. Only Cursor can therefore be offered for connecting.
  EXPECT_EQ(bar.pieces("agent-status"), (Texts{"sparkle", "VS Code", "connected"}));
  EXPECT_EQ(bar.menu("agent-status", "agent-menu"),
            (Texts{"sparkle", "Open AI agents page", "plus", "Connect Cursor"}));
  const Texts clients{"Claude Code", "not installed", "Codex",          "not installed",
                      "Cursor",      "Connect",       "VS Code",        "connected",
                      "Claude Desktop", "not installed"};
  // Built up in steps because the link to the permissions stays last: once there are calls to
  // show, it is popped, the calls are added and it is put back.
  Texts expected{"AI agents",
                 "Optional. Lets your coding agent build, flash and read logs, only on boards you "
                 "allow."};
  expected.insert(expected.end(), clients.begin(), clients.end());
  expected.push_back("Permissions and activity");
  EXPECT_EQ(bar.pieces("popover-layer"), expected);

  // Six calls logged, oldest first: the four newest show, newest first.
  bar.edit([&](store::Store& s) {
    // Entry i is 6 - i minutes old, so tool6 is "just now" and tool3 is "3 min ago". The tools 1
    // and 2 fall outside the four that are shown. Calls 5 and 4 are denied and failed; the rest
    // keep the default outcome, shown as "ok".
    s.refreshed_at = now;
    for (int i = 1; i <= 6; ++i) {
      korl_core::audit::Entry e;
      e.ts = now - static_cast<std::uint64_t>(6 - i) * 60'000;
      e.client = "claude-code";
      e.tool = "tool" + std::to_string(i);
      if (i == 5) e.outcome = korl_core::audit::Outcome::denied({});
      if (i == 4) e.outcome = korl_core::audit::Outcome::failed({});
      s.live.entries.push_back(std::move(e));
    }
  });
  // Once there is a call, the newest one takes the place of "connected" in the segment.
  EXPECT_EQ(bar.pieces("agent-status"), (Texts{"sparkle", "VS Code", "last call tool6 just now"}));
  expected.pop_back();
  for (const auto& t : {"claude-code · tool6", "just now", "ok", "claude-code · tool5",
                        "1 min ago", "denied", "claude-code · tool4", "2 min ago", "failed",
                        "claude-code · tool3", "3 min ago", "ok", "Permissions and activity"})
    expected.push_back(t);
  EXPECT_EQ(bar.pieces("popover-layer"), expected);

  EXPECT_TRUE(bar.choose("agent-status", "agent-menu", "Connect Cursor"));
  // The number is the client's position in the list above, counted from 0: Claude Code, Codex,
  // Cursor.
  EXPECT_TRUE(bar.click("popover-connect-2"));
  EXPECT_TRUE(bar.click("popover-agents"));
  EXPECT_EQ(bar.log, (Texts{"connect Cursor", "connect Cursor", "go Agents"}));

  // While its connect runs, Cursor's button spins although it can no longer be connected, and
  // the menu no longer offers it.
  bar.app.update(bar.connections,
                 [](connections::Connections& c, connections::Connections::Context& cx) {
                   c.connect(korl_core::clients::Client::Cursor, cx);
                 });
  bar.draw();
  EXPECT_EQ(bar.pieces("popover-connect-2"), (Texts{"loader", "Connecting…"}));
  EXPECT_EQ(bar.menu("agent-status", "agent-menu"), (Texts{"sparkle", "Open AI agents page"}));

  bar.narrow();
  EXPECT_EQ(bar.pieces("agent-status"), (Texts{"sparkle", "VS Code"}));
  // Once the connect has written Cursor's settings, the segment counts the clients.
  ASSERT_TRUE(korl_test::eventually([&] {
    bar.app.foreground().run_until_idle();
    return bar.connections.read().busy().empty();
  }));
  // Reads the clients' settings again, which has to bring the count of connected clients to two.
  bar.app.update(bar.connections,
                 [](connections::Connections& c, connections::Connections::Context& cx) {
                   c.refresh(cx);
                 });
  ASSERT_TRUE(korl_test::eventually([&] {
    bar.app.foreground().run_until_idle();
    return bar.connections.read().connected().size() == 2;
  }));
  bar.draw();
  EXPECT_EQ(bar.pieces("agent-status"), (Texts{"sparkle", "2 agents"}));

  // Turned off, the segment and its open popover go, and the board segment ends the bar's right.
  bar.settings([](settings::Settings& v) { v.agents.status_bar = false; });
  EXPECT_EQ(bar.find("agent-status"), -1);
  EXPECT_EQ(bar.find("popover-layer"), -1);
  // With the agent segment gone, the board segment must end to the left of the theme button with
  // less than 8 pixels between them, so no gap is left behind.
  const auto board = bar.bounds("board-status");
  const auto theme = bar.bounds("toggle-theme");
  ASSERT_TRUE(board && theme);
  EXPECT_LE(board->x + board->width, theme->x);
  EXPECT_LT(theme->x - (board->x + board->width), 8.f);
}

TEST(StatusBar, AgentsSegmentWithoutConnectedClients) {
  // This store is given no connections at all, unlike the one in Agents. The segment still has to
  // appear and its menu keep the way to the page.
  Bar bar;
  EXPECT_EQ(bar.pieces("agent-status"), (Texts{"sparkle", "No agent connected"}));
  EXPECT_EQ(bar.menu("agent-status", "agent-menu"), (Texts{"sparkle", "Open AI agents page"}));
}

TEST(StatusBar, SegmentClicksDispatchTheWorkspaceActions) {
  Bar bar;
  // The board and recording segments need something to show. Without a recording, its segment
  // would not be there to click.
  bar.edit([](store::Store& s) {
    s.live.boards = {board("AA", "/dev/ttyACM0")};
    record(s, "AA", 1, 1);
  });
  // Since the root only logs, no popover opens between the clicks to cover the next segment. The
  // problems segment goes to the home page instead of opening a popover.
  for (const auto* id : {"toggle-sidebar", "toolchain", "problems", "recording-status",
                         "board-status", "agent-status", "toggle-theme"})
    EXPECT_TRUE(bar.click(id)) << id;
  EXPECT_EQ(bar.log, (Texts{"korl::ToggleSidebar", "popover 0", "go Home", "popover 3", "popover 1",
                            "popover 2", "korl::ToggleTheme"}));
}

TEST(StatusBar, ThemeMenuSetsTheModeAndTheButtonShowsTheOtherOne) {
  Bar bar;
  // The button shows the mode that a click would lead to: a moon while the theme is light, a sun
  // while it is dark.
  EXPECT_EQ(bar.pieces("toggle-theme"), Texts{"moon"});
  // The three modes write the setting directly and send no action, so the log at the end holds
  // only the request to select a theme.
  EXPECT_TRUE(bar.choose("toggle-theme", "theme-menu", "Dark"));
  EXPECT_EQ(store::Store::settings_of(bar.app).appearance.theme, settings::ThemeMode::Dark);
  bar.draw();
  EXPECT_EQ(bar.pieces("toggle-theme"), Texts{"sun"});
  // The checked entry carries the mark.
  EXPECT_EQ(bar.menu("toggle-theme", "theme-menu"),
            (Texts{"Light", "Dark", "Follow system", "Select theme…"}));
  EXPECT_TRUE(bar.choose("toggle-theme", "theme-menu", "Follow system"));
  EXPECT_EQ(store::Store::settings_of(bar.app).appearance.theme, settings::ThemeMode::System);
  EXPECT_TRUE(bar.choose("toggle-theme", "theme-menu", "Select theme…"));
  EXPECT_EQ(bar.log, Texts{"korl::SelectTheme"});
}

TEST(StatusBar, PopoversOpenUpwardsFlushWithTheirSegment) {
  Bar bar;
  bar.edit([](store::Store& s) { s.live.boards = {board("AA", "/dev/ttyACM0", "Bench")}; });
  const auto strip = bar.bounds("status-bar");
  ASSERT_TRUE(strip);
  EXPECT_EQ(strip->height, 28.f);
  // The strip ends exactly at the height that draw() gives the window.
  EXPECT_EQ(strip->y + strip->height, 400.f);

  bar.show(StatusPopover::Board,
           [](const store::Store& s) { return ui::element(popovers::board(s)); });
  auto segment = bar.bounds("board-status");
  auto panel = bar.bounds("popover-layer");
  ASSERT_TRUE(segment && panel);
  // The board segment sits on the right, so its popover shares the segment's right edge and grows
  // to the left. It ends 7 pixels above the segment.
  EXPECT_FLOAT_EQ(panel->x + panel->width, segment->x + segment->width);
  EXPECT_FLOAT_EQ(panel->y + panel->height, segment->y - 7);
  // The segment of the open popover is marked by a visible background.
  EXPECT_TRUE(bar.window->nodes()[size_t(bar.find("board-status"))].paint.background->visible());

  bar.show(StatusPopover::Toolchain, [&bar](const store::Store& s) {
    return ui::element(popovers::toolchain(s, bar.store));
  });
  segment = bar.bounds("toolchain");
  panel = bar.bounds("popover-layer");
  ASSERT_TRUE(segment && panel);
  // The toolchain segment sits on the left, so here the left edges meet and the popover grows to
  // the right.
  EXPECT_FLOAT_EQ(panel->x, segment->x);
  EXPECT_FLOAT_EQ(panel->y + panel->height, segment->y - 7);
}

// The bar in the main window: under the body while the setting is on, with the open popover
// and the backdrop that closes it.
struct InWindow : workspace_testing::WorkspaceTest {
  // Looked up anew on each call instead of being kept. The fixture is expected to have its main
  // window open as the first one.
  korl_ui::Window& window() { return *app.window(app.windows().front()); }
  void draw() { window().draw({1100, 700}); }
  // The element's id is `id` or ends in "/" and `id`; compared in place, since GCC 12 at -O2
  // misreads a "/" + id built for it as an overlapping copy.
  static bool names(const std::string& element, std::string_view id) {
    return element == id || (element.size() > id.size() && element.ends_with(id) &&
                             element[element.size() - id.size() - 1] == '/');
  }
  bool shown(std::string_view id) {
    for (const auto& n : window().nodes())
      if (n.has_id && names(n.element_id, id)) return true;
    return false;
  }
  // Actions may wait in the foreground queue, so it is emptied before the redraw that shows their
  // effect. The draw replaces the nodes this loop walks over, so the function has to return right
  // after it.
  bool click(std::string_view id) {
    for (const auto& n : window().nodes()) {
      if (!n.has_id || !names(n.element_id, id)) continue;
      ui::testing::click_at(window(), n.bounds.x + n.bounds.width / 2,
                            n.bounds.y + n.bounds.height / 2);
      app.foreground().run_until_idle();
      draw();
      return true;
    }
    return false;
  }
};

TEST_F(InWindow, TheBarFollowsItsSettingAndAPressBesideThePopoverClosesIt) {
  draw();
  ASSERT_TRUE(shown("status-bar"));
  const auto bar = *window().bounds_of("status-bar");
  EXPECT_EQ(bar.y + bar.height, 700.f);
  EXPECT_FALSE(shown("popover-backdrop"));

  // Here the click really opens the popover, because the workspace handles the action. The
  // backdrop must appear together with it.
  ASSERT_TRUE(click("board-status"));
  EXPECT_EQ(workspace->popover(), StatusPopover::Board);
  EXPECT_TRUE(shown("popover-backdrop"));
  EXPECT_TRUE(shown("popover-layer"));
  // The press lands on the backdrop, not on the sidebar under it.
  ui::testing::click_at(window(), 500, 300);
  app.foreground().run_until_idle();
  draw();
  // Both the workspace's state and the drawn nodes are checked, since either one could lag behind
  // the other.
  EXPECT_EQ(workspace->popover(), std::nullopt);
  EXPECT_FALSE(shown("popover-backdrop"));
  EXPECT_FALSE(shown("popover-layer"));

  ASSERT_TRUE(click("toggle-sidebar"));
  EXPECT_FALSE(workspace->sidebar_shown());

  // Turned off, neither the bar nor a popover still recorded as open is drawn.
  workspace->set_popover(StatusPopover::Toolchain);
  // The popover was set directly, without a click or a draw, so the workspace still counts it as
  // open when the bar is turned off. What matters is that none of it is drawn, the backdrop
  // included: left alone, it would catch presses meant for the page.
  app.update_global<settings::SettingsStore>([](settings::SettingsStore& s, korl_ui::App&) {
    settings::update(s, [](settings::Settings& v) { v.layout.status_bar = false; });
  });
  draw();
  EXPECT_FALSE(shown("status-bar"));
  EXPECT_FALSE(shown("popover-backdrop"));
  EXPECT_FALSE(shown("popover-layer"));
}

}  // namespace
}  // namespace korl_desktop::views::status_bar
