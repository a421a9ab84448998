// The workspace's action handlers and the layers they open, against a real store with the fake
// tools on the path and a pseudo-terminal board.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <thread>

#include "core/agent/audit.hpp"
#include "core/hub/client.hpp"
#include "core/sys/paths.hpp"
#include "core/project/config/config.hpp"
#include "core/toolchain/doctor.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/sessions/worker.hpp"
#include "desktop/store/times.hpp"
#include "core/base/text.hpp"
#include "desktop/store/recordings.hpp"
#include "desktop/views/command_palette.hpp"
#include "desktop/views/layers.hpp"
#include "desktop/views/lender_test.hpp"
#include "desktop/views/sidebar.hpp"
#include "desktop/views/workspace_test.hpp"
#include "support/fake_programs.hpp"
#include "support/wait.hpp"

namespace korl_desktop::views {
namespace {

using namespace workspace_testing;
namespace fs = std::filesystem;
using session::Job;

constexpr korl_ui::Size kWindow{1100, 720};

struct WorkspaceActionsTest : korl_test::WithFakePrograms, WorkspaceTest {
  // The boards the store started a task on, as it announced them.
  std::vector<std::string> tasks;
  korl_ui::Subscription announced = app.subscribe<store::StoreEvent>(
      workspace->store(), [this](korl_ui::App&, const store::StoreEvent& e) {
        if (const auto* started = std::get_if<store::StoreEvent::BoardTaskStarted>(&e.event))
          tasks.push_back(started->board);
      });

  ~WorkspaceActionsTest() override {
    // No job outlives the fakes and the home.
    app.update(workspace->store(), [](store::Store& s, store::Store::Context& cx) {
      for (const auto& [id, run] : s.running) s.stop(id, cx);
    });
    EXPECT_TRUE(until([&] {
      for (const auto& [id, run] : store().running)
        if (session::working(run.session.read().phase())) return false;
      return true;
    }));
    EXPECT_TRUE(stream::wait_for_workers(korl_test::kPatience));
  }

  korl_ui::Window& window() { return *app.window(app.windows().front()); }
  void send(const korl_ui::Action& action) {
    EXPECT_TRUE(window().dispatch(action)) << action.name();
    app.foreground().run_until_idle();
  }
  void draw(korl_ui::Size size = kWindow) { window().draw(size); }
  // The element whose id ends in `id` (ids are paths of the ids around them).
  const korl_ui::Window::Node* node(std::string_view id) {
    for (const auto& n : window().nodes()) {
      if (!n.has_id) continue;
      const std::string_view full = n.element_id;
      if (full == id || (full.size() > id.size() && full.ends_with(id) &&
                         full[full.size() - id.size() - 1] == '/'))
        return &n;
    }
    return nullptr;
  }
  bool click(std::string_view id) {
    const auto* n = node(id);
    if (!n) return false;
    const auto b = n->bounds;
    ui::testing::click_at(window(), b.x + b.width / 2, b.y + b.height / 2);
    app.foreground().run_until_idle();
    return true;
  }
  // Every text the window draws, in tree order.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& n : window().nodes())
      if (n.text) out.push_back(*n.text);
    return out;
  }
  bool shows(const std::string& text) {
    const auto all = texts();
    return std::ranges::find(all, text) != all.end();
  }
  // The texts of the title bar's crumbs, in order.
  std::vector<std::string> crumbs() {
    std::vector<std::string> out;
    for (const auto& n : window().nodes())
      if (n.text && n.element_id.find("title-bar/crumbs") != std::string::npos) out.push_back(*n.text);
    return out;
  }
  // The texts of a sidebar row, its label first.
  std::vector<std::string> row(std::string_view id) {
    const auto* r = node(id);
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& n : window().nodes())
      if (n.text && n.element_id.starts_with(r->element_id)) out.push_back(*n.text);
    return out;
  }
  std::optional<Job> job_of(live::ProjectId id) {
    const auto found = store().running.find(id);
    if (found == store().running.end()) return std::nullopt;
    return found->second.session.read().job();
  }
  void stop_all() {
    app.update(workspace->store(), [](store::Store& s, store::Store::Context& cx) {
      for (const auto& [id, run] : s.running) s.stop(id, cx);
    });
    EXPECT_TRUE(until([&] {
      for (const auto& [id, run] : store().running)
        if (store().busy(id)) return false;
      return true;
    }));
  }
  void plug_in() {
    plug(true);
    EXPECT_TRUE(until([&] { return !store().live.boards.empty(); }));
  }
};

// The job keys act on the shown project only; RunAgain starts its own project's job from any
// page.
TEST_F(WorkspaceActionsTest, StartsTheShownProjectsJobs) {
  fakes.script("cargo", "sleep 5");
  const auto id = open("blink");
  struct Case {
    const korl_ui::Action& action;
    Job job;
  };
  const RunProject run;
  const BuildProject build;
  const FlashProject flash;
  const CleanProject clean;
  const Case cases[] = {{run, Job::Run}, {build, Job::Build}, {flash, Job::Flash}, {clean, Job::Clean}};
  for (const Page& elsewhere : {Page::Home, board_page(std::nullopt), Page::Recordings}) {
    workspace->navigate(elsewhere);
    for (const auto& c : cases) send(c.action);
    EXPECT_EQ(job_of(id), std::nullopt);
  }
  workspace->navigate(page::Project{id});
  // Nothing starts under a dialog: the quit question, say, asked while a board is written.
  workspace->set_dialog(dialog::Quit{"Quit while a board is being written?"});
  for (const auto& c : cases) send(c.action);
  EXPECT_EQ(job_of(id), std::nullopt);
  EXPECT_TRUE(fakes.calls("cargo").empty());
  workspace->set_dialog(std::nullopt);
  for (const auto& c : cases) {
    send(c.action);
    EXPECT_EQ(job_of(id), c.job) << c.action.name();
    stop_all();
  }
  workspace->navigate(Page::Home);
  send(RunAgain(id, Job::Build));
  EXPECT_EQ(job_of(id), Job::Build);
  EXPECT_TRUE(store().busy(id));

  // Stop from another page stops the job that works; with none working it does nothing.
  send(StopProject{});
  EXPECT_TRUE(until([&] { return !store().busy(id); }));
  send(StopProject{});
  EXPECT_FALSE(store().busy(id));
}

// The palette and the theme selector share one layer: each toggles itself, the selector takes
// the palette's place and the palette key only closes the selector. Dismiss closes every layer.
TEST_F(WorkspaceActionsTest, OpensAndClosesTheLayers) {
  const auto layer = [&] {
    return std::string(workspace->palette_open() ? "palette" : "") +
           (workspace->theme_selector_open() ? "selector" : "");
  };
  struct Step {
    std::function<void()> act;
    std::string layer;
  };
  const Step steps[] = {
      {[&] { send(ToggleCommandPalette{}); }, "palette"},
      {[&] { send(ToggleCommandPalette{}); }, ""},
      {[&] { send(ToggleCommandPalette{}); }, "palette"},
      {[&] { send(SelectTheme{}); }, "selector"},
      {[&] { send(SelectTheme{}); }, ""},
      {[&] { send(SelectTheme{}); }, "selector"},
      {[&] { send(ToggleCommandPalette{}); }, ""},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    EXPECT_EQ(layer(), steps[i].layer) << "step " << i;
  }
  EXPECT_TRUE(workspace->focus_handle().is_focused(window()));

  // The open popover gives way to another; the same one again closes it.
  send(TogglePopover(StatusPopover::Agents));
  send(TogglePopover(StatusPopover::Board));
  EXPECT_EQ(workspace->popover(), StatusPopover::Board);
  send(TogglePopover(StatusPopover::Board));
  EXPECT_EQ(workspace->popover(), std::nullopt);

  send(TogglePopover(StatusPopover::Toolchain));
  send(ConfirmErase("NOPE"));
  EXPECT_EQ(workspace->popover(), std::nullopt) << "a dialog closes the popover";
  send(TogglePopover(StatusPopover::Toolchain));
  send(ToggleCommandPalette{});
  EXPECT_EQ(workspace->popover(), std::nullopt) << "the palette closes the popover";
  send(TogglePopover(StatusPopover::Toolchain));
  send(Dismiss{});
  EXPECT_EQ(workspace->popover(), std::nullopt);
  EXPECT_EQ(workspace->dialog(), std::nullopt);
  EXPECT_EQ(layer(), "");
  EXPECT_TRUE(workspace->focus_handle().is_focused(window()));

  // The sidebar comes back on the second toggle.
  send(ToggleSidebar{});
  EXPECT_FALSE(workspace->sidebar_shown());
  send(ToggleSidebar{});
  EXPECT_TRUE(workspace->sidebar_shown());
}

// A left press beside the open palette closes it; a right press there does not.
TEST_F(WorkspaceActionsTest, APressBesideThePaletteClosesIt) {
  send(ToggleCommandPalette{});
  draw();
  korl_ui::MouseEvent right{20, 700};
  right.button = korl_ui::MouseButton::Right;
  window().mouse_down(right);
  window().mouse_up(right);
  EXPECT_TRUE(workspace->palette_open());
  ui::testing::click_at(window(), 20, 700);
  EXPECT_FALSE(workspace->palette_open());
}

// With confirmation on, the erase dialog names the board as the store labels it (its key typed
// in any case), or the key of a board not present, and replaces a dialog that was open. With
// confirmation off the erase starts at once.
TEST_F(WorkspaceActionsTest, AsksBeforeErasing) {
  plug_in();
  const auto& board = store().live.boards.front();
  std::string lower = board.id;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  send(AllowAgent(live::Allow{home.root() / "blink", "C3", korl_core::config::Action::Flash}, "C3"));
  ASSERT_TRUE(workspace->dialog());
  EXPECT_TRUE(std::holds_alternative<dialog::AllowAgent>(*workspace->dialog()));
  struct Case {
    std::string key, label;
  };
  // Known by its port alone, the board is "the board on" it inside the question.
  ASSERT_FALSE(board.named());
  for (const Case& c : {Case{lower, "the board on " + board.port.path}, Case{"NOPE", "NOPE"}}) {
    send(ConfirmErase(c.key));
    ASSERT_TRUE(workspace->dialog());
    const auto* erase = std::get_if<dialog::Erase>(&*workspace->dialog());
    ASSERT_NE(erase, nullptr);
    EXPECT_EQ(erase->key, c.key);
    EXPECT_EQ(erase->label, c.label);
  }
  EXPECT_TRUE(tasks.empty());

  app.update_global<settings::SettingsStore>([](settings::SettingsStore& s, korl_ui::App&) {
    settings::update(s, [](settings::Settings& v) { v.boards.confirm_erase = false; });
  });
  // Without the question, an erase asked under another dialog waits for that one to close.
  send(ConfirmErase("NOPE"));
  EXPECT_TRUE(tasks.empty());
  workspace->set_dialog(std::nullopt);
  send(ConfirmErase("NOPE"));
  EXPECT_EQ(workspace->dialog(), std::nullopt);
  EXPECT_EQ(tasks, std::vector<std::string>{"NOPE"});
}

// The quit question names every write to a board now: an erase of this app's, a port its hub
// lends to another process (whose espflash writes it), an agent's loan (named once, though its
// name holds its process), and two at once, each board named as the sidebar does. It says what
// quitting does to each: this app's own write stops part-way, a loan goes on in its own process;
// writes of both fates have each theirs beside it. Once the writes have ended, the question still
// up says so rather than what ran when it was asked.
TEST_F(WorkspaceActionsTest, TheQuitQuestionNamesEveryWriteAndWhatQuittingDoesToIt) {
  korl_test::PtyBoard second{"ttyACM8"};
  auto ports = nlohmann::ordered_json::array();
  for (const auto& [port, serial] : {std::pair{board.port(), std::string(kWorkspaceSerial)},
                                     std::pair{second.port(), std::string("C3OTHER")}}) {
    ports.push_back({{"path", port.string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", serial}}},
                     {"description", "USB JTAG/serial debug unit"}});
  }
  ports_dir.write("ports.json", ports.dump());
  ASSERT_TRUE(until([&] { return store().live.boards.size() == 2; }));
  const std::string id = store().live.boards[0].id, other = store().live.boards[1].id;
  // Known by their ports alone, each is "the board on" its port inside a sentence.
  const std::string label = "the board on " + store().live.boards[0].port.path;
  const std::string other_label = "the board on " + store().live.boards[1].port.path;
  const fs::path go = home.root() / "go";
  korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"espflash"});
  ASSERT_TRUE(until([&] { return store().server != nullptr; })) << "the app serves its hub";
  const std::string pid = std::to_string(::getpid());
  const std::string agent = "korl mcp (codex, process " + pid + ")";
  const std::string stops_it =
      "Quitting now stops it part-way and leaves the board half-written. Wait for it to finish, "
      "then quit.";
  const std::string goes_on =
      "It runs in its own process, so quitting does not stop it: the write finishes without this "
      "app.";

  std::optional<Lender> lender, second_lender;
  const auto erase = [&] {
    app.update(workspace->store(),
               [&](store::Store& s, store::Store::Context& cx) { s.erase_board(id, cx); });
  };
  struct Case {
    const char* name;
    // The writes to start, in the order the question names them: each is started once the one
    // before is under way.
    std::vector<std::function<void()>> start;
    std::string title, description;
  };
  const Case cases[] = {
      {"this app's erase", {erase}, "An erase of " + label + " is running. Quit anyway?", stops_it},
      {"a loan to a terminal's korl erase", {[&] { lender.emplace("korl erase", id, go); }},
       "korl erase (process " + pid + ") is writing " + label + " through this app. Quit anyway?",
       goes_on},
      {"a loan to an agent", {[&] { lender.emplace(agent, id, go); }},
       agent + " is writing " + label + " through this app. Quit anyway?", goes_on},
      {"two loans",
       {[&] { lender.emplace("korl erase", id, go); },
        [&] { second_lender.emplace(agent, other, go); }},
       "korl erase (process " + pid + ") is writing " + label + " through this app and " + agent +
           " is writing " + other_label + " through this app. Quit anyway?",
       "They run in their own processes, so quitting does not stop them: the writes finish "
       "without this app."},
      {"this app's erase and a loan",
       {erase, [&] { lender.emplace("korl erase", other, go); }},
       "An erase of " + label +
           " is running (quitting stops it part-way) and korl erase (process " + pid +
           ") is writing " + other_label +
           " through this app (it goes on in its own process). Quit anyway?",
       "Quitting now leaves the board of the write it stops half-written. Wait for that write to "
       "finish, then quit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(go);
    fakes.script("espflash", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n");
    for (std::size_t i = 0; i < c.start.size(); ++i) {
      c.start[i]();
      ASSERT_TRUE(until([&] {
        const auto question = store().quit_question();
        return question && question->writes.size() == i + 1;
      })) << "write " << i + 1 << " did not start; " << [&] {
        std::string all;
        for (const auto& entry : workspace->toasts().manager().read().entries())
          all += entry.toast.title + ": " + entry.toast.description_.value_or("") + "\n";
        return all;
      }();
    }
    EXPECT_TRUE(until([&] {
      const auto question = store().quit_question();
      return question && question->title == c.title;
    })) << (store().quit_question() ? store().quit_question()->title : "no question");
    EXPECT_FALSE(workspace->may_quit());
    draw();
    EXPECT_TRUE(shows(c.title)) << ::testing::PrintToString(texts());
    EXPECT_TRUE(shows(c.description)) << ::testing::PrintToString(texts());
    home.dir().write("go", "");
    for (auto* l : {&lender, &second_lender}) {
      if (!*l) continue;
      const auto& lent = (*l)->join();
      EXPECT_TRUE(lent) << lent.error().debug();
      l->reset();
    }
    EXPECT_TRUE(until([&] { return !store().quit_question(); }));
    draw();
    EXPECT_FALSE(shows(c.title)) << "the question outlived the write";
    EXPECT_TRUE(shows("Nothing is being written to a board now. Quit?"))
        << ::testing::PrintToString(texts());
    EXPECT_TRUE(click("quit-wait"));
    EXPECT_EQ(workspace->dialog(), std::nullopt);
  }
}

// Cancel, the scrim and the confirm button all close the dialog; only the confirm button acts.
TEST_F(WorkspaceActionsTest, ConfirmDialogsCloseEveryWayOut) {
  struct Case {
    std::function<void()> leave;
    bool erases;
  };
  const Case cases[] = {
      {[&] { EXPECT_TRUE(click("erase-cancel")); }, false},
      {[&] { ui::testing::click_at(window(), 4, 4); }, false},
      {[&] { EXPECT_TRUE(click("erase-confirm")); }, true},
  };
  for (const auto& c : cases) {
    send(ConfirmErase("NOPE"));
    draw();
    EXPECT_TRUE(shows("Erase all flash on NOPE?"));
    c.leave();
    EXPECT_EQ(workspace->dialog(), std::nullopt);
    EXPECT_EQ(tasks.size(), c.erases ? 1u : 0u);
    tasks.clear();
  }
}

// The allow dialog words the action, the board and the project, and writes the home folder as
// "~" in the file's path.
TEST_F(WorkspaceActionsTest, WordsTheAllowDialogByItsAction) {
  using korl_core::config::Action;
  struct Case {
    Action action;
    std::string title, effect, button;
  };
  const Case cases[] = {
      {Action::Flash, "Let agents flash C3 in blink?", "turns on flash", "Allow flash"},
      {Action::Erase, "Let agents erase C3 in blink?", "turns on erase", "Allow erase"},
      {Action::Reset, "Let agents reset C3 in blink?", "changes nothing else", "Allow reset"},
  };
  for (const auto& c : cases) {
    send(AllowAgent(live::Allow{home.root() / "blink", "c3", c.action}, "C3"));
    draw();
    EXPECT_TRUE(shows(c.title)) << c.title;
    EXPECT_TRUE(shows("This edits [agent] in " +
                      live::abbreviate(home.root() / "blink" / "korl.toml") +
                      ": it adds the board to the allowed boards if it is not listed and " +
                      c.effect +
                      ". Every agent working in blink gets the same permission; the rest of the "
                      "file stays as it is."))
        << c.effect;
    EXPECT_TRUE(shows(c.button));
  }
}

// A recording not in the saved list is still offered for deletion, titled from its file name's
// start time, in the lower case a title takes inside the question.
TEST_F(WorkspaceActionsTest, AsksBeforeDeletingARecordingNotListed) {
  const auto path = home.root() / "elsewhere" / "1700000000000.jsonl";
  send(ConfirmDeleteRecording(path));
  ASSERT_TRUE(workspace->dialog());
  const auto* del = std::get_if<dialog::DeleteRecording>(&*workspace->dialog());
  ASSERT_NE(del, nullptr);
  EXPECT_EQ(del->path, path);
  const auto when = live::Now::system().day_and_time(1700000000000);
  EXPECT_EQ(del->title, "recording from " + when);
  draw();
  EXPECT_TRUE(shows("Delete recording from " + when + "?"));
  EXPECT_FALSE(shows("Delete Recording from " + when + "?"));
}

// Each need shows a banner above the page: its title, what to do, and what to do after; a run
// job's need offers its job again, an agent's only Dismiss, which drops it.
TEST_F(WorkspaceActionsTest, ShowsABannerPerNeed) {
  using korl_core::recover::HumanAction;
  const auto id = open("blink");
  const live::Need run_need{"C3WORK", id, 1, HumanAction::DownloadMode};
  const live::Need agent_need{std::nullopt, std::string("Codex"), 2, HumanAction::Replug};
  const auto& s = store();
  EXPECT_EQ(layers::need_text(run_need, s),
            "The bootloader did not answer, also at the slower 115200 baud. Hold the BOOT "
            "button, tap RESET, then let go of BOOT. Then run again.");
  EXPECT_EQ(layers::need_text(agent_need, s),
            "The board is not on the USB bus. Plug it in, or unplug it and plug it back in, with a "
            "data cable. This clears once it is back. Then ask Codex to flash again.");

  app.update(workspace->store(), [&](store::Store& st, store::Store::Context& cx) {
    st.needs = {run_need, agent_need};
    cx.notify();
  });
  draw();
  ASSERT_NE(node("needs"), nullptr);
  EXPECT_TRUE(shows(s.need_title(run_need)));
  EXPECT_TRUE(shows("Run again"));
  EXPECT_NE(node("need-run-0"), nullptr);
  EXPECT_NE(node("need-dismiss-0"), nullptr);
  EXPECT_EQ(node("need-run-1"), nullptr);
  EXPECT_NE(node("need-dismiss-1"), nullptr);
  // The banners sit between the title bar and the page.
  EXPECT_GE(node("needs")->bounds.y, node("title-bar")->bounds.y + 40);

  ASSERT_TRUE(click("need-run-0"));
  EXPECT_EQ(job_of(id), Job::Run);
}

// The sidebar's edge: dragging it shows the width the pointer asks for within the limits, and
// the drop stores it; a double click puts the default back, saving only a change.
TEST_F(WorkspaceActionsTest, DragsTheSidebarsEdge) {
  struct Case {
    settings::SidebarPosition side;
    float x, window;
    std::uint16_t width;
  };
  using P = settings::SidebarPosition;
  const Case cases[] = {
      {P::Left, 1000, 1200, 400}, {P::Left, 600, 700, 300},  {P::Left, 300, 500, 160},
      {P::Left, 250.2f, 1200, 251}, {P::Right, 900, 1200, 300}, {P::Left, 20, 1200, 160},
  };
  for (const auto& c : cases) {
    app.update_global<settings::SettingsStore>([&](settings::SettingsStore& s, korl_ui::App&) {
      settings::update(s, [&](settings::Settings& v) { v.layout.sidebar = c.side; });
    });
    workspace->resize_sidebar(c.x, c.window);
    EXPECT_EQ(workspace->sidebar_drag(), c.width) << c.x << " in " << c.window;
  }
  app.update_global<settings::SettingsStore>([&](settings::SettingsStore& s, korl_ui::App&) {
    settings::update(s, [&](settings::Settings& v) { v.layout.sidebar = P::Left; });
  });

  // Through the pointer: press on the edge, drag, drop anywhere.
  const auto settings = [&] { return app.global<settings::SettingsStore>().settings(); };
  const auto saved = [&] { return home.korl_home() / "desktop.toml"; };
  workspace->reset_sidebar_width();  // ends the drags above
  draw();
  const auto* edge = node("sidebar-resize");
  ASSERT_NE(edge, nullptr);
  const float x = edge->bounds.x + 3, y = edge->bounds.y + 200;
  EXPECT_NEAR(x, 208, 0.5f);
  window().mouse_down({x, y});
  window().mouse_move({x + 40, y});
  window().mouse_move({300, y});
  EXPECT_EQ(workspace->sidebar_drag(), 300);
  draw();
  EXPECT_EQ(node("sidebar")->bounds.width, 300);
  window().mouse_up({300, y});
  app.foreground().run_until_idle();
  EXPECT_EQ(workspace->sidebar_drag(), std::nullopt);
  EXPECT_EQ(settings().layout.sidebar_width, 300);
  ASSERT_TRUE(std::filesystem::exists(saved()));

  // A double click on the edge: the default again; once more, nothing to save.
  draw();
  edge = node("sidebar-resize");
  korl_ui::MouseEvent twice{edge->bounds.x + 3, y};
  twice.click_count = 2;
  window().mouse_down(twice);
  window().mouse_up(twice);
  EXPECT_EQ(settings().layout.sidebar_width, 208);
  std::filesystem::remove(saved());
  workspace->reset_sidebar_width();
  EXPECT_FALSE(std::filesystem::exists(saved()));
}

// The back and forward buttons sit in the sidebar's strip when it is on the left, else at the
// start of the title bar, which then leaves room on its left.
TEST_F(WorkspaceActionsTest, PlacesTheNavigationButtons) {
  using P = settings::SidebarPosition;
  struct Case {
    bool shown;
    P side;
    std::string parent;
    float padding;
  };
  const Case cases[] = {{true, P::Left, "sidebar-strip", 24},
                        {true, P::Right, "title-bar", 80},
                        {false, P::Left, "title-bar", 80}};
  for (const auto& c : cases) {
    workspace->set_sidebar_shown(c.shown);
    app.update_global<settings::SettingsStore>([&](settings::SettingsStore& s, korl_ui::App&) {
      settings::update(s, [&](settings::Settings& v) { v.layout.sidebar = c.side; });
    });
    draw();
    const auto* back = node("go-back");
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back->element_id.find(c.parent + "/"), std::string::npos) << back->element_id;
    EXPECT_EQ(node("title-bar")->style.padding.left, c.padding);
    EXPECT_EQ(node("sidebar") != nullptr, c.shown);
  }
}

// Board rows: the heading counts them, the row of the page's board is selected whatever the case
// of the page's key, and with none plugged in one dimmed row stands for the board page.
TEST_F(WorkspaceActionsTest, ListsTheBoards) {
  draw();
  EXPECT_TRUE(shows("Board"));
  EXPECT_NE(node("board-none"), nullptr);
  plug_in();
  const auto id = store().live.boards.front().id;
  std::string lower = id;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    Page page;
    std::optional<std::string> selected;
  };
  for (const auto& c : {Case{board_page(lower), id}, Case{board_page(std::nullopt), id},
                        Case{board_page("OTHER"), std::nullopt}, Case{Page::Home, std::nullopt}}) {
    EXPECT_EQ(sidebar::selected_board(c.page, store()), c.selected);
  }
  draw();
  EXPECT_NE(node("board-0"), nullptr);
  EXPECT_EQ(node("board-none"), nullptr);
  EXPECT_EQ(row("recordings"), std::vector<std::string>{"Recordings"});

  // A board being recorded says so in its row, and the recordings row counts the time.
  app.update(workspace->store(), [&](store::Store& s, store::Store::Context& cx) {
    s.refreshed_at = 10'000'000;
    s.recordings.emplace(lower, store::recording::Recording{id, home.root() / "r.jsonl", nullptr,
                                                            s.refreshed_at - 65'000, 0, false});
    cx.notify();
  });
  draw();
  EXPECT_EQ(row("board-0"), (std::vector<std::string>{store().live.boards.front().label(), "REC"}));
  EXPECT_EQ(row("recordings"), (std::vector<std::string>{"Recordings", "01:05"}));
}

// The crumbs name the page, with the board, project or recording it shows, or say that it is
// gone.
TEST_F(WorkspaceActionsTest, NamesThePageInTheCrumbs) {
  const auto id = open("blink");
  const auto folder = home.root() / "blink";
  using V = std::vector<std::string>;
  struct Case {
    Page page;
    V texts;
  };
  const Case cases[] = {
      {Page::Home, V{"Home"}},
      {Page::Toolchain, V{"Toolchain"}},
      {Page::Agents, V{"AI agents"}},
      {Page::Recordings, V{"Recordings"}},
      {board_page(std::nullopt), V{"Board", "/", "None"}},
      {page::Project{id}, V{"Projects", "/", "blink", "unknown chip · " + folder.string()}},
      {page::Project{live::ProjectId{id.value + 7}}, V{"Projects"}},
      {page::Recording{41}, V{"Recordings", "/", "Gone"}},
  };
  for (const auto& c : cases) {
    workspace->navigate(c.page);
    draw();
    EXPECT_EQ(crumbs(), c.texts) << ::testing::PrintToString(c.page);
  }
  // A page never names another board than its own: one that was never seen is "None".
  plug_in();
  workspace->navigate(board_page("nope"));
  draw();
  EXPECT_EQ(crumbs(), (V{"Board", "/", "None"}));
}

// A board page stays with its board when the board is unplugged, saying so, rather than passing
// to another board plugged in; the board coming back takes its page back. Ctrl+Shift+R on that
// page is about that board; on a page that is not a board's it only stops the oldest recording.
TEST_F(WorkspaceActionsTest, KeepsAnUnpluggedBoardsPageUntilItIsLeft) {
  korl_test::PtyBoard other{"ttyACM8"};
  struct Listed {
    const korl_test::PtyBoard* board;
    const char* serial;
  };
  const Listed both[] = {{&board, kWorkspaceSerial}, {&other, "C3ZONE"}};
  // Both boards, or all but the one with that serial.
  auto list = [&](std::string_view without = {}) {
    auto ports = nlohmann::ordered_json::array();
    for (const auto& b : both) {
      if (b.serial == without) continue;
      ports.push_back({{"path", b.board->port().string()},
                       {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", b.serial}}},
                       {"description", "USB JTAG/serial debug unit"}});
    }
    ports_dir.write("ports.json", ports.dump());
    EXPECT_TRUE(until([&] { return store().live.boards.size() == (without.empty() ? 2u : 1u); }));
  };
  // The toasts that say a board could not be recorded.
  auto refused = [&](const std::string& who) {
    return std::ranges::count_if(toasts(), [&](const std::string& t) {
      return t.starts_with("Could not record " + who + "|");
    });
  };
  list();
  // The page that names no board shows the first one listed: that is the one unplugged.
  const std::string key = store().live.boards.front().id;
  const auto label = store().live.boards.front().label();
  const auto other_label = store().live.boards.back().label();
  ASSERT_NE(label, other_label);

  // Reached as the board page that names none, and by its key.
  for (const Page& page : {board_page(std::nullopt), board_page(key)}) {
    list();
    workspace->navigate(Page::Home);
    workspace->navigate(page);
    draw();
    EXPECT_EQ(crumbs(), (std::vector<std::string>{"Board", "/", label}));
    EXPECT_TRUE(shows("connected"));

    list(key);
    draw();
    EXPECT_EQ(workspace->page(), board_page(key));
    EXPECT_EQ(crumbs(), (std::vector<std::string>{"Board", "/", label}));
    EXPECT_TRUE(shows("unplugged"));
    EXPECT_TRUE(shows("Unplugged. Plug the board back in to see it here."));
    EXPECT_FALSE(shows("connected"));

    // The record key names this board, not the one still plugged in.
    send(ToggleRecord{});
    EXPECT_TRUE(until([&] { return refused(label) > 0; })) << ::testing::PrintToString(toasts());
    EXPECT_EQ(refused(other_label), 0);
    EXPECT_TRUE(store().recordings_now().empty());

    list();
    draw();
    EXPECT_TRUE(shows("connected"));
    EXPECT_FALSE(shows("unplugged"));
  }

  // Elsewhere, with nothing recorded, the key records nothing.
  const auto before = refused(label) + refused(other_label);
  workspace->navigate(Page::Home);
  send(ToggleRecord{});
  step();
  EXPECT_EQ(refused(label) + refused(other_label), before);
  EXPECT_TRUE(store().recordings_now().empty());
}

// Tab walks every control of the main window in reading order: the sidebar, the title bar, the
// page and the status bar, then round again; Enter clicks the one focused.
TEST_F(WorkspaceActionsTest, TabWalksTheWindowInReadingOrderAndEnterClicks) {
  plug_in();
  draw();
  auto region = [&]() -> std::string {
    for (const auto& n : window().nodes()) {
      if (!n.focus || !n.focus->is_focused(window())) continue;
      for (const char* r : {"sidebar", "title-bar", "home-scroll", "status-bar"})
        if (n.element_id.find(std::string(r) + "/") != std::string::npos) return r;
      return n.element_id;
    }
    return "";
  };
  auto key = [&](const char* k) {
    const bool taken = app.dispatch_keystroke(window().id(), *korl_ui::Keystroke::parse(k));
    app.foreground().run_until_idle();
    draw();
    return taken;
  };
  std::vector<std::string> regions;
  for (int i = 0; i < 80; ++i) {
    ASSERT_TRUE(key("tab"));
    if (regions.empty() || regions.back() != region()) regions.push_back(region());
  }
  ASSERT_GE(regions.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(regions.begin(), regions.begin() + 5),
            (std::vector<std::string>{"sidebar", "title-bar", "home-scroll", "status-bar",
                                      "sidebar"}));
  // Back from the sidebar's first control to the status bar's last.
  while (region() != "sidebar") key("tab");
  while (region() == "sidebar") key("shift-tab");
  EXPECT_EQ(region(), "status-bar");

  // The board's row, and Enter.
  auto focused_id = [&]() -> std::string {
    for (const auto& n : window().nodes())
      if (n.focus && n.focus->is_focused(window())) return n.element_id;
    return "";
  };
  for (int i = 0; i < 80 && !focused_id().ends_with("sidebar-rows/board-0"); ++i) key("tab");
  ASSERT_TRUE(focused_id().ends_with("sidebar-rows/board-0")) << focused_id();
  EXPECT_TRUE(window().focus_visible());
  ASSERT_TRUE(key("enter"));
  EXPECT_EQ(workspace->page(), board_page(store().live.boards.front().id));
}

// A project's page carries Run with its alternatives, and Stop only while the job works.
TEST_F(WorkspaceActionsTest, ShowsStopOnlyWhileTheJobWorks) {
  fakes.script("cargo", "sleep 5");
  const auto id = open("blink");
  draw();
  EXPECT_NE(node("run-split"), nullptr);
  EXPECT_TRUE(shows("Run"));
  EXPECT_EQ(node("stop"), nullptr);
  send(BuildProject{});
  draw();
  ASSERT_NE(node("stop"), nullptr);
  ASSERT_TRUE(click("stop"));
  EXPECT_TRUE(until([&] { return !store().busy(id); }));
  draw();
  EXPECT_EQ(node("stop"), nullptr);
  workspace->navigate(Page::Home);
  draw();
  EXPECT_EQ(node("run-split"), nullptr);
}

// Each fixed page's row says how things stand: the toolchain's set-up and report, the agent
// clients and whether an agent called lately.
TEST_F(WorkspaceActionsTest, SaysHowThingsStandInTheSidebar) {
  using korl_core::doctor::Check;
  namespace st = korl_core::doctor::status;
  using V = std::vector<std::string>;
  struct Case {
    store::Setup setup;
    std::optional<store::Toolchain> report;
    V toolchain;
  };
  const store::Toolchain two_missing{{Check{"cargo", st::Missing{}, false, ""},
                                      Check{"espflash", st::Missing{}, false, ""},
                                      Check{"espup", st::Missing{}, true, ""}}};
  const store::Toolchain ready{{Check{"cargo", st::Ok{"1.80"}, false, ""}}};
  const Case cases[] = {
      {store::setup_state::Idle{}, std::nullopt, V{"Toolchain", "Not checked"}},
      {store::setup_state::Idle{}, two_missing, V{"Toolchain", "Missing 2"}},
      {store::setup_state::Idle{}, ready, V{"Toolchain", "Ready"}},
      {store::setup_state::Running{"fetching"}, ready, V{"Toolchain", "Installing"}},
      {store::setup_state::Failed{"no network"}, ready, V{"Toolchain", "Failed"}},
  };
  for (const auto& c : cases) {
    app.update(workspace->store(), [&](store::Store& s, store::Store::Context& cx) {
      s.setup = c.setup;
      s.toolchain = c.report;
      cx.notify();
    });
    draw();
    EXPECT_EQ(row("toolchain"), c.toolchain);
  }

  // An agent's call less than a minute before the last refresh lights the agents' dot.
  const auto dots = [&] {
    int n = 0;
    const auto* r = node("agents");
    for (const auto& n2 : window().nodes())
      if (r && n2.element_id == r->element_id && n2.style.width == korl_ui::Length::px(7)) ++n;
    return n;
  };
  for (const auto& [age, lit] : {std::pair{59'000, 1}, std::pair{60'000, 0}}) {
    app.update(workspace->store(), [&](store::Store& s, store::Store::Context& cx) {
      s.refreshed_at = 1'000'000;
      korl_core::audit::Entry call;
      call.ts = s.refreshed_at - age;
      call.client = "codex";
      s.live.entries = {call};
      cx.notify();
    });
    draw();
    EXPECT_EQ(row("agents"), (V{"AI agents", "Connect"}));
    EXPECT_EQ(dots(), lit) << age;
  }
}

// The window's rem follows the UI font size setting.
TEST_F(WorkspaceActionsTest, ScalesWithTheFontSizeSetting) {
  using S = settings::UiFontSize;
  for (const auto& [size, rem] : {std::pair{S::Small, 192.f / 13}, std::pair{S::Default, 16.f},
                                  std::pair{S::Large, 224.f / 13}, std::pair{S::ExtraLarge, 240.f / 13}}) {
    app.update_global<settings::SettingsStore>([&](settings::SettingsStore& st, korl_ui::App&) {
      settings::update(st, [&](settings::Settings& v) { v.appearance.ui_font_size = size; });
    });
    draw();
    EXPECT_FLOAT_EQ(window().rem_size(), rem);
  }
}

// A palette row that says Stop only stops: confirmed after its recording ended it records
// nothing, and after its project's job ended it leaves another project's job alone.
TEST_F(WorkspaceActionsTest, StopRowsOfThePaletteOnlyStop) {
  const auto row = [&](const std::string& label) -> std::unique_ptr<korl_ui::Action> {
    for (const auto& c : command_palette::commands(store(), workspace->page(), false, false, app))
      if (*c.label == label) return c.action->clone();
    ADD_FAILURE() << "no row " << label;
    return nullptr;
  };
  plug_in();
  const auto key = store().live.boards.front().id;
  // Known by no name of its own, the board on a pseudo-terminal is "the board on" its path
  // inside a row.
  const auto label = "the board on " + store().live.boards.front().port.path;
  app.update(workspace->store(), [&](store::Store& s, store::Store::Context&) {
    s.recordings.emplace(korl_core::text::to_lower_ascii(key),
                         store::recording::Recording{key, home.root() / "r.jsonl", nullptr, 1, 0,
                                                     false});
  });
  auto stop_recording = row("Stop recording " + label);
  ASSERT_TRUE(stop_recording);
  app.update(workspace->store(), [&](store::Store& s, store::Store::Context&) { s.recordings.clear(); });
  send(*stop_recording);
  EXPECT_FALSE(store().recording(key));
  EXPECT_FALSE(store().recording_changing(key));
  EXPECT_EQ(toasts(), std::vector<std::string>{}) << "nothing tried to record";

  fakes.script("cargo", "sleep 5");
  const auto first = open("first"), second = open("second");
  workspace->navigate(Page::Home);
  send(RunAgain(first, Job::Build));
  auto stop_first = row("Stop first");
  ASSERT_TRUE(stop_first);
  stop_all();
  send(RunAgain(second, Job::Build));
  send(*stop_first);
  // A stop ends the fake's sleep within a few pump steps; the other job works on meanwhile.
  const auto until_wall = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (store().busy(second) && std::chrono::steady_clock::now() < until_wall) step();
  EXPECT_TRUE(store().busy(second));
}

TEST(SidebarRunningTime, CountsMinutesPastTheHour) {
  struct Case {
    std::uint64_t started, now;
    std::string text;
  };
  for (const auto& c : {Case{1'000, 66'000, "01:05"}, Case{0, (125 * 60 + 7) * 1000, "125:07"},
                        Case{5'000, 1'000, "00:00"}}) {
    EXPECT_EQ(sidebar::running_time(c.started, c.now), c.text);
  }
}

}  // namespace
}  // namespace korl_desktop::views

namespace korl_desktop::store {
namespace {

// Two boards of one label, each erased: the quit question tells them apart as the sidebar does,
// by each one's port, and a board known by its port alone is "the board on" it.
TEST(QuitQuestion, NamesEachBoardAsTheSidebarDoes) {
  korl_ui::App app{std::make_shared<korl_ui::ManualClock>()};
  auto store = app.make<Store>(nullptr);
  const auto board = [](std::string id, std::string path, std::optional<std::string> model) {
    live::Board b;
    b.id = std::move(id);
    b.port.path = std::move(path);
    b.model = std::move(model);
    return b;
  };
  app.update(store, [&](Store& s, Store::Context&) {
    s.live.boards = {board("C3A", "/dev/ttyACM0", "ESP32-C3-DevKitM-1"),
                     board("C3B", "/dev/ttyACM1", "ESP32-C3-DevKitM-1"),
                     board("C6", "/dev/ttyUSB0", std::nullopt)};
    for (const char* id : {"C3A", "C3B", "C6"}) s.board_tasks[id] = BoardTask::Erase;
  });
  const auto question = store.read().quit_question();
  ASSERT_TRUE(question);
  EXPECT_EQ(question->title,
            "An erase of ESP32-C3-DevKitM-1 on ttyACM0 is running, an erase of "
            "ESP32-C3-DevKitM-1 on ttyACM1 is running and an erase of the board on ttyUSB0 is "
            "running. Quit anyway?");
  EXPECT_EQ(question->writes.front(),
            "an erase of ESP32-C3-DevKitM-1 on ttyACM0 is running (quitting stops it part-way)");
}

}  // namespace
}  // namespace korl_desktop::store
