// The main window painted offscreen through the Qt host with a project open and a board plugged
// in, saved in light and dark for people to look at, and its frame checked where the layout put
// things.
#include "desktop/views/main_window_painted_test.hpp"

namespace korl_desktop::views {
namespace {

using painted::kWindow;
using painted::MainWindow;
using painted::rgb;

TEST(WorkspacePainted, DrawsTheMainWindowInLightAndDark) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  ASSERT_TRUE(m.open_blink());

  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  for (const bool dark : {false, true}) {
    ui::testing::set_dark(m.h.app, dark);
    QImage image = korl_ui::qt::paint_to_image(*m.window, kWindow, m.icons);
    const auto file = artifacts / (dark ? "workspace-dark.png" : "workspace-light.png");
    EXPECT_TRUE(image.save(QString::fromStdString(file.string())));
    const auto& t = ui::active_theme(m.h.app);

    // The sidebar at its default width on the window's background, the main column on the
    // surface beside it.
    const auto* sidebar = m.node("sidebar");
    ASSERT_NE(sidebar, nullptr);
    EXPECT_EQ(sidebar->bounds.width, 208);
    EXPECT_TRUE(painted::near(image.pixel(100, 600), rgb(ui::to_ui(t.background)))) << dark;
    EXPECT_TRUE(painted::near(image.pixel(600, 600), rgb(ui::to_ui(t.surface)))) << dark;

    // The crumbs fill the title bar between the sidebar and the run controls, on its line.
    const auto* bar = m.node("title-bar");
    const auto* crumbs = m.node("crumbs");
    const auto* run = m.node("run-split");
    ASSERT_TRUE(bar && crumbs && run);
    EXPECT_EQ(bar->bounds.height, 40);
    EXPECT_GE(crumbs->bounds.x, 208 + 24);
    EXPECT_LE(crumbs->bounds.x + crumbs->bounds.width, run->bounds.x);
    EXPECT_GE(crumbs->bounds.y, bar->bounds.y);
    EXPECT_LE(crumbs->bounds.y + crumbs->bounds.height, bar->bounds.y + bar->bounds.height);
    EXPECT_TRUE(m.shows("Projects"));
    EXPECT_TRUE(m.shows("blink"));
    EXPECT_TRUE(m.shows("Search…"));

    // The status bar runs along the window's bottom under the body row.
    const auto* status = m.node("status-bar");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->bounds.y + status->bounds.height, kWindow.height);
    EXPECT_EQ(m.node("body")->bounds.y + m.node("body")->bounds.height, status->bounds.y);
  }

  // The search field says what it is only in a window of 900 px or more.
  m.window->draw({900, 720});
  EXPECT_TRUE(m.shows("Search…"));
  m.window->draw({899, 720});
  EXPECT_FALSE(m.shows("Search…"));
}

// A recording that stopped on a full disk says so in the error tone, why and what its file kept,
// with the ways to it, inside the window in light and dark.
TEST(WorkspacePainted, ARecordingThatStoppedIsAnErrorToast) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  ASSERT_TRUE(m.open_blink());
  const auto path = korl_core::paths::sessions() / "c3paint" / "1765790000000.jsonl";
  m.h.app.update(m.workspace->store(), [&](store::Store&, store::Store::Context& cx) {
    cx.emit(store::StoreEvent{store::StoreEvent::RecordingStopped{
        "C3PAINT", path, false, "Failed to write " + path.string() + ": No space left on device",
        141, 3'145'728}});
  });
  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  for (const bool dark : {false, true}) {
    ui::testing::set_dark(m.h.app, dark);
    QImage image = korl_ui::qt::paint_to_image(*m.window, kWindow, m.icons);
    const auto file = artifacts / (dark ? "workspace-recording-stopped-dark.png"
                                        : "workspace-recording-stopped-light.png");
    EXPECT_TRUE(image.save(QString::fromStdString(file.string())));
    // The toast card holding the title.
    const korl_ui::Window::Node* title = nullptr;
    const korl_ui::Window::Node* toast = nullptr;
    for (const auto& n : m.window->nodes())
      if (n.text && n.text->starts_with("The recording of ") && n.text->ends_with(" stopped"))
        title = &n;
    ASSERT_NE(title, nullptr) << dark;
    for (const auto& n : m.window->nodes()) {
      const std::string_view id = n.element_id;
      const auto& b = n.bounds;
      if (n.has_id && id.substr(id.rfind('/') + 1).starts_with("toast-") &&
          b.x <= title->bounds.x && b.y <= title->bounds.y &&
          b.x + b.width >= title->bounds.x + title->bounds.width)
        toast = &n;
    }
    ASSERT_NE(toast, nullptr) << dark;
    EXPECT_LE(toast->bounds.x + toast->bounds.width, kWindow.width) << dark;
    EXPECT_LE(toast->bounds.y + toast->bounds.height, kWindow.height) << dark;
    // Its icon in the error colour.
    const auto& t = ui::active_theme(m.h.app);
    EXPECT_GT(painted::pixels_near(image, toast->bounds, rgb(ui::to_ui(t.error)), 8), 10) << dark;
  }
}

// At the smallest size the window allows, everything of the frame still fits: the title bar's
// controls inside the window, the status bar along its bottom.
TEST(WorkspacePainted, TheSmallestWindowKeepsItsFrameInside) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  ASSERT_TRUE(m.open_blink());
  const korl_ui::Size smallest{720, 480};
  QImage image = korl_ui::qt::paint_to_image(*m.window, smallest, m.icons);
  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(image.save(QString::fromStdString((artifacts / "workspace-smallest.png").string())));
  for (const char* id : {"run-split", "search", "crumbs", "status-bar"}) {
    const auto* n = m.node(id);
    ASSERT_NE(n, nullptr) << id;
    EXPECT_LE(n->bounds.x + n->bounds.width, smallest.width) << id;
    EXPECT_LE(n->bounds.y + n->bounds.height, smallest.height) << id;
  }
  EXPECT_EQ(m.node("status-bar")->bounds.y + m.node("status-bar")->bounds.height,
            smallest.height);
}

// A project named with 120 characters, at the smallest window and a large one, in light and
// dark: the crumbs keep their words whole on the title bar's line, the name cut with an ellipsis
// where the bar is too short and then whole in its tooltip, clear of the run controls.
TEST(WorkspacePainted, ALongProjectNameKeepsTheCrumbsWordsWhole) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  std::string name;
  while (name.size() < 120) name += "greenhouse-climate-";
  name.resize(120);
  ASSERT_TRUE(m.open_project(name));
  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  for (const korl_ui::Size size : {korl_ui::Size{720, 480}, korl_ui::Size{1600, 1000}}) {
    for (const bool dark : {false, true}) {
      ui::testing::set_dark(m.h.app, dark);
      m.h.host->process_events();
      m.window->draw(size);
      const QImage image = korl_ui::qt::paint_to_image(*m.window, size, m.icons);
      const auto shot = fmt::format("workspace-long-project-{}x{}-{}", size.width, size.height,
                                    dark ? "dark" : "light");
      EXPECT_TRUE(image.save(QString::fromStdString((artifacts / (shot + ".png")).string())));
      EXPECT_FALSE(painted::breaks_a_word(m.h.app, *m.window, name)) << shot;
      if (painted::cut(m.h.app, *m.window, name)) {
        EXPECT_EQ(painted::tooltip(m.h.app, *m.window, "crumb-title"), name) << shot;
      }
      // The crumbs before the name keep their whole text, and none is drawn over another.
      std::vector<const korl_ui::Window::Node*> texts;
      for (const auto& n : m.window->nodes())
        if (n.text && n.element_id.find("title-bar/crumbs") != std::string::npos)
          texts.push_back(&n);
      ASSERT_GE(texts.size(), 3u) << shot;
      for (size_t i = 0; i < texts.size(); ++i) {
        const auto& n = *texts[i];
        if (*n.text == "Projects" || *n.text == "/") {
          const auto line = m.h.app.text_system()->shape(*n.text, n.runs, n.resolved, std::nullopt);
          EXPECT_LE(line->size().width, n.bounds.width + 0.5f) << shot << ": " << *n.text;
        }
        for (size_t k = 0; k < i; ++k)
          EXPECT_FALSE(painted::overlap(n.bounds, texts[k]->bounds))
              << shot << ": " << *n.text << " over " << *texts[k]->text;
      }
      const auto* crumbs = m.node("crumbs");
      const auto* run = m.node("run-controls");
      ASSERT_TRUE(crumbs && run) << shot;
      EXPECT_LE(crumbs->bounds.x + crumbs->bounds.width, run->bounds.x + 0.5f) << shot;
      EXPECT_LE(run->bounds.x + run->bounds.width, size.width) << shot;
    }
  }
}

// A board named with a right-to-left override, as boards.toml may hold it: the override would
// reverse the rest of every row and sentence the name stands in, so it is shown as its code, in
// the sidebar and in the status bar alike, in light and dark.
TEST(WorkspacePainted, ABoardsNameKeepsItsDirectionToItself) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  m.home.dir().write("home/.korl/boards.toml", "[names]\nC3PAINT = \"lab\u202e3c-bench\"\n");
  ASSERT_TRUE(m.open_blink());
  const std::string shown = "lab<U+202E>3c-bench";
  ASSERT_TRUE(m.h.run_until([&] {
    m.window->draw(kWindow);
    return m.shows(shown);
  }));
  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  for (const bool dark : {false, true}) {
    ui::testing::set_dark(m.h.app, dark);
    QImage image = korl_ui::qt::paint_to_image(*m.window, kWindow, m.icons);
    const auto file =
        artifacts / (dark ? "workspace-rtl-name-dark.png" : "workspace-rtl-name-light.png");
    EXPECT_TRUE(image.save(QString::fromStdString(file.string())));
    for (const auto& n : m.window->nodes()) {
      if (n.text) {
        EXPECT_EQ(n.text->find("\u202e"), std::string::npos) << *n.text;
      }
    }
  }
}

// A board's page with its monitor following, at the smallest window and at a large one, in light
// and dark: the header and the controls above the log leave the log most of the page, and while a
// toast shows the page ends above it, so that it covers neither the send line nor the newest rows.
TEST(WorkspacePainted, TheBoardsMonitorKeepsItsLogAndTheToastsOffTheSendLine) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  ASSERT_TRUE(m.h.run_until([&] { return !m.store().live.boards.empty(); }));
  const std::string id = m.store().live.boards.front().id;
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) lines.push_back(fmt::format("I ({}) app: reading {}", 100 + i, i));
  ASSERT_TRUE(m.monitor_with(id, lines));

  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  for (const korl_ui::Size size : {korl_ui::Size{720, 480}, korl_ui::Size{1600, 1000}}) {
    for (const bool dark : {false, true}) {
      ui::testing::set_dark(m.h.app, dark);
      // A toast of its own for each picture: the one before may have timed out meanwhile.
      m.workspace->handle_store_event({store::StoreEvent::RecordingDeleted{"bench run"}});
      m.h.host->process_events();
      const QImage image = korl_ui::qt::paint_to_image(*m.window, size, m.icons);
      const auto name = fmt::format("workspace-board-monitor-{}x{}-{}", size.width, size.height,
                                    dark ? "dark" : "light");
      EXPECT_TRUE(image.save(QString::fromStdString((artifacts / (name + ".png")).string())));

      // The log's rows wholly in view, none of them under the toast: the page ends above it, so
      // that a 720x480 window keeps 9 rows clear of it where 11 showed, the newest 3 covered.
      const auto* toasts = m.node("toast-area");
      ASSERT_TRUE(toasts) << name;
      const auto& nodes = m.window->nodes();
      int list = -1;
      for (size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].list && nodes[i].element_id.ends_with("/rows")) list = int(i);
      ASSERT_GE(list, 0) << name;
      const auto view = nodes[size_t(list)].bounds;
      int rows = 0;
      for (const auto& n : nodes)
        if (n.parent == list && n.bounds.y >= view.y - 0.5f &&
            n.bounds.y + n.bounds.height <= view.y + view.height + 0.5f &&
            n.bounds.y + n.bounds.height <= toasts->bounds.y + 0.5f)
          ++rows;
      EXPECT_GE(rows, size.height < 600 ? 9 : 30) << name;

      // The board's name is there to read, before Rename rather than under it.
      const auto* title = m.node("board-title");
      const auto* rename = m.node("rename-board");
      ASSERT_TRUE(title && rename) << name;
      EXPECT_GE(title->bounds.width, 100) << name;
      EXPECT_LE(title->bounds.x + title->bounds.width, rename->bounds.x) << name;

      const auto* send = m.node("send-line");
      ASSERT_TRUE(send) << name;
      EXPECT_GT(toasts->bounds.height, 20) << name << ": the toast shows";
      EXPECT_GE(toasts->bounds.y, send->bounds.y + send->bounds.height - 0.5f)
          << name << ": the page, its send line included, ends above the toast";
    }
  }
}

// At the smallest window and a large one, in light and dark, for people to look at: the AI agents
// page with its korl banner and board select, the palette, the question before a recording is
// deleted, and the toast of a folder that could not be shown.
TEST(WorkspacePainted, TheAgentsPagePaletteDialogAndOpenerToastAtBothSizes) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  ASSERT_TRUE(m.open_blink());
  m.workspace->navigate(page::Project{m.store().projects.front().id});
  m.workspace->navigate(Page::Agents);
  m.h.host->process_events();
  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  const auto recording = m.home.root() / "1700000000000.jsonl";
  const auto folder = m.home.home() / "projects" / "blink";
  for (const korl_ui::Size size : {korl_ui::Size{720, 480}, korl_ui::Size{1600, 1000}}) {
    for (const bool dark : {false, true}) {
      ui::testing::set_dark(m.h.app, dark);
      const auto picture = [&](const std::string& what) {
        m.h.host->process_events();
        const QImage image = korl_ui::qt::paint_to_image(*m.window, size, m.icons);
        const auto name = fmt::format("workspace-{}-{}x{}-{}", what, size.width, size.height,
                                      dark ? "dark" : "light");
        EXPECT_TRUE(image.save(QString::fromStdString((artifacts / (name + ".png")).string())));
        return name;
      };
      picture("agents");
      EXPECT_TRUE(m.shows("Bound board: none yet"));

      m.window->dispatch(ToggleCommandPalette{});
      const auto palette = picture("palette");
      EXPECT_TRUE(m.shows("Go back")) << palette;
      m.window->dispatch(ToggleCommandPalette{});

      m.window->dispatch(ConfirmDeleteRecording(recording));
      const auto dialog = picture("delete-recording");
      EXPECT_TRUE(m.shows("Delete recording from " +
                          live::Now::system().day_and_time(1700000000000) + "?"))
          << dialog;
      m.window->dispatch(Dismiss{});

      ui::toast::show_in(m.h.app, m.window->id(),
                         ui::opener::failed({"xdg-open", false, "could not start xdg-open"},
                                            live::abbreviate(folder), folder.string(), false));
      const auto toast = picture("opener-toast");
      const auto* area = m.node("toast-area");
      ASSERT_NE(area, nullptr) << toast;
      EXPECT_LE(area->bounds.x + area->bounds.width, size.width) << toast;
      EXPECT_GE(area->bounds.y, 0) << toast;
      EXPECT_TRUE(m.shows("Copy path")) << toast;

      // A folder that is no project, opened from this page: said here, over it.
      const auto empty = m.home.home() / "projects" / "notes";
      std::filesystem::create_directories(empty);
      m.h.app.update(m.workspace->store(), [&](store::Store& s, store::Store::Context& cx) {
        s.open_dir(empty, cx);
      });
      const std::string title = "Could not open " + live::abbreviate(empty);
      ASSERT_TRUE(m.h.run_until([&] {
        m.window->draw(size);
        return m.shows(title);
      }));
      const auto not_project = picture("open-folder-toast");
      EXPECT_EQ(m.workspace->page(), Page::Agents) << not_project;
    }
  }
}

// The pages that scroll as a whole. Each is shown unscrolled and at its end, at the smallest
// window and a large one, in light and dark, for people to look at; at the smallest, where every
// one is taller than the window, the wheel, PageDown and End bring its bottom up, Home and
// Ctrl+Home take it back, and Tab to its last control shows that control.
TEST(WorkspacePainted, EveryPageScrollsThroughWhatTheWindowCannotHold) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  ASSERT_TRUE(m.open_blink());
  const auto project = m.store().projects.front().id;
  const std::string board = m.store().live.boards.front().id;
  struct Scrolled {
    const char* name;
    const char* box;  // the page's scroll box
    std::function<void()> show;
  };
  const std::vector<Scrolled> pages = {
      {"home", "home-scroll", [&] { m.workspace->navigate(Page::Home); }},
      {"toolchain", "toolchain-scroll",
       [&] {
         m.h.app.update(m.workspace->store(), [](store::Store& s, store::Store::Context& cx) {
           s.check_toolchain(cx);
         });
         m.h.run_until([&] { return bool(m.store().toolchain); }, std::chrono::seconds(60));
         m.workspace->navigate(Page::Toolchain);
       }},
      {"agents", "agents-scroll", [&] { m.workspace->navigate(Page::Agents); }},
      {"board-overview", "board-overview", [&] { m.workspace->navigate(page::Board{board}); }},
      {"project-details", "details",
       [&] {
         m.workspace->navigate(page::Project{project});
         m.h.app.update(m.workspace->project_view(project),
                        [](project::ProjectView& v, project::ProjectView::Context& cx) {
                          v.select(project::ProjectTab::Details, cx);
                        });
         m.h.run_until([&] {
           const auto& facts = m.workspace->project_view(project).read().facts();
           return facts && std::holds_alternative<project::facts::Ready>(*facts);
         });
       }},
  };
  const std::filesystem::path artifacts = KORL_ARTIFACT_DIR;
  std::filesystem::create_directories(artifacts);
  const korl_ui::Size smallest{720, 480}, large{1600, 1000};
  for (const auto& p : pages) {
    p.show();
    m.window->blur();
    m.h.host->process_events();
    m.window->draw(smallest);
    const auto box_bounds = [&] {
      const auto* n = m.node(p.box);
      return n ? n->bounds : korl_ui::Rect{};
    };
    const korl_ui::Rect box = box_bounds();
    ASSERT_GT(box.height, 0) << p.name;
    EXPECT_LE(box.y + box.height, smallest.height) << p.name << ": the box ends in the window";
    const auto within = [&](int i) {
      for (int at = i; at >= 0; at = m.window->nodes()[size_t(at)].parent)
        if (at == m.index(p.box)) return at != i;
      return false;
    };
    // The element of the page that reaches furthest down, found again by its id.
    std::string bottom;
    float lowest = 0;
    for (size_t i = 0; i < m.window->nodes().size(); ++i) {
      const auto& n = m.window->nodes()[i];
      if (n.has_id && within(int(i)) && n.bounds.y + n.bounds.height >= lowest) {
        lowest = n.bounds.y + n.bounds.height;
        bottom = n.element_id;
      }
    }
    ASSERT_GT(lowest, box.y + box.height) << p.name << ": taller than the smallest window";
    const float range = m.node(p.box)->scroll_range.height;
    EXPECT_GE(range, lowest - (box.y + box.height)) << p.name;
    const float start = m.node(bottom)->bounds.y;
    const auto at = [&] {
      m.window->draw(smallest);
      const auto* n = m.node(bottom);
      return n ? n->bounds.y : start;
    };

    m.window->scroll_wheel(box.x + box.width / 2, box.y + box.height / 2, 0, 400);
    EXPECT_FLOAT_EQ(at(), start - std::min(400.0f, range))
        << p.name << ": the wheel";
    EXPECT_TRUE(m.press("home"));
    EXPECT_FLOAT_EQ(at(), start) << p.name << ": Home";
    EXPECT_TRUE(m.press("pagedown"));
    EXPECT_LT(at(), start) << p.name << ": PageDown";
    EXPECT_TRUE(m.press("pageup"));
    EXPECT_FLOAT_EQ(at(), start) << p.name << ": PageUp";
    for (const char* end : {"end", "ctrl-end"}) {
      EXPECT_TRUE(m.press(end));
      const float y = at();
      EXPECT_LE(y + m.node(bottom)->bounds.height, box.y + box.height + 0.5f)
          << p.name << ": " << end << " shows the bottom";
      EXPECT_TRUE(m.press("ctrl-home"));
      EXPECT_FLOAT_EQ(at(), start) << p.name << ": Ctrl+Home";
    }

    // Tab to the page's last control: it comes into view.
    std::optional<korl_ui::FocusId> last;
    int last_index = 0;
    for (size_t i = 0; i < m.window->nodes().size(); ++i) {
      const auto& n = m.window->nodes()[i];
      if (n.focus && n.focus->is_tab_stop() && within(int(i)) &&
          (!last || n.focus->index() >= last_index)) {
        last = n.focus->id();
        last_index = n.focus->index();
      }
    }
    ASSERT_TRUE(last) << p.name;
    for (int step = 0; step < 200 && m.window->focused() != last; ++step) {
      ASSERT_TRUE(m.press("tab")) << p.name;
      m.window->draw(smallest);
    }
    ASSERT_EQ(m.window->focused(), last) << p.name;
    m.window->draw(smallest);
    for (const auto& n : m.window->nodes()) {
      if (n.focus && n.focus->id() == *last) {
        EXPECT_GE(n.bounds.y, box.y - 0.5f) << p.name << ": the last control in view";
        EXPECT_LE(n.bounds.y + n.bounds.height, box.y + box.height + 0.5f)
            << p.name << ": the last control in view";
      }
    }
    m.window->blur();

    for (const korl_ui::Size size : {smallest, large}) {
      for (const bool dark : {false, true}) {
        ui::testing::set_dark(m.h.app, dark);
        m.h.host->process_events();
        for (const char* where : {"ctrl-home", "end"}) {
          // Laid out at this size, with no event between: the host's own window is bigger, and
          // a frame at its size would take the scrolling back.
          m.window->draw(size);
          m.press(where);
          const QImage image = korl_ui::qt::paint_to_image(*m.window, size, m.icons);
          const auto name = fmt::format("workspace-scroll-{}-{}-{}x{}-{}", p.name,
                                        where[0] == 'e' ? "end" : "top", size.width, size.height,
                                        dark ? "dark" : "light");
          EXPECT_TRUE(image.save(QString::fromStdString((artifacts / (name + ".png")).string())));
        }
      }
    }
    m.press("ctrl-home");
  }
}

// A page that scrolls as a whole keeps its place while another page is shown: back on it, the
// person finds the rows where they left them, painted as they were; a page that lost rows
// meanwhile comes back at its new end rather than past it.
TEST(WorkspacePainted, AWholePageComesBackScrolledWhereItWasLeft) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  ASSERT_TRUE(m.open_blink());
  const auto project = m.store().projects.front().id;
  // Recordings over several days, enough to fill the largest window.
  const auto folder = korl_core::paths::sessions() / "c3work";
  std::filesystem::create_directories(folder);
  const std::uint64_t now = korl_core::event::now_ms();
  std::vector<std::filesystem::path> files;
  for (std::uint64_t i = 0; i < 16; ++i) {
    const std::uint64_t started = now - i * 9 * 3'600'000;
    files.push_back(folder / fmt::format("{}.jsonl", started));
    std::ofstream(files.back()) << fmt::format(
        "{{\"ts\":{},\"event\":\"line\",\"text\":\"INFO up\"}}\n", started + 500);
  }
  const auto recordings_listed = [&](size_t count) {
    return m.h.run_until([&] {
      return !m.store().listing.pending() && !m.store().summarizing.pending() &&
             m.store().saved.size() == count;
    });
  };
  m.h.app.update(m.workspace->store(), [](store::Store& s, store::Store::Context& cx) {
    s.check_toolchain(cx);
    s.list_recordings(cx);
  });
  ASSERT_TRUE(m.h.run_until([&] { return bool(m.store().toolchain); }, std::chrono::seconds(60)));
  ASSERT_TRUE(recordings_listed(files.size()));

  struct Scrolled {
    const char* name;
    const char* box;  // the page's scroll box
    Page page;
  };
  const Scrolled pages[] = {
      {"home", "home-scroll", Page::Home},
      {"toolchain", "toolchain-scroll", Page::Toolchain},
      {"agents", "agents-scroll", Page::Agents},
      {"recordings", "recordings-scroll", Page::Recordings},
  };
  const auto box_of = [&](const Scrolled& p) {
    const auto* n = m.node(p.box);
    return n ? n->bounds : korl_ui::Rect{};
  };
  // Leaves the page for the project's and comes back to it by the back button's way.
  const auto away_and_back = [&](const Scrolled& p, korl_ui::Size size,
                                 const std::function<void()>& meanwhile) {
    m.workspace->navigate(page::Project{project});
    m.window->draw(size);
    EXPECT_FALSE(m.node(p.box)) << p.name << ": another page shown";
    meanwhile();
    EXPECT_TRUE(m.workspace->go_back()) << p.name;
    EXPECT_EQ(m.workspace->page(), p.page) << p.name;
    m.window->draw(size);
  };
  const korl_ui::Size smallest{720, 480}, large{1600, 1000};
  for (const korl_ui::Size size : {smallest, large}) {
    for (const auto& p : pages) {
      ui::testing::set_dark(m.h.app, false);
      m.workspace->navigate(p.page);
      m.window->blur();
      m.window->draw(size);
      m.press("ctrl-home");
      m.window->draw(size);
      const korl_ui::Rect box = box_of(p);
      ASSERT_GT(box.height, 0) << p.name;
      const float range = m.node(p.box)->scroll_range.height;
      // Every page overflows the smallest window; of the large one's, those that do.
      if (size == large && range < 100) continue;
      ASSERT_GT(range, 100) << p.name << ": taller than the smallest window";
      m.window->scroll_wheel(box.x + box.width / 2, box.y + box.height / 2, 0, 90);
      m.window->draw(size);
      // The first element wholly in view below the box's top, a row of the page.
      std::string row;
      korl_ui::Rect left{};
      for (const auto& n : m.window->nodes()) {
        const std::string_view id = n.element_id;
        if (n.has_id && id.starts_with(m.node(p.box)->element_id + "/") &&
            n.bounds.y >= box.y + 1 && n.bounds.height >= 16 &&
            n.bounds.y + n.bounds.height <= box.y + box.height && n.bounds.width > 0) {
          row = n.element_id;
          left = n.bounds;
          break;
        }
      }
      ASSERT_FALSE(row.empty()) << p.name;
      const QImage before = korl_ui::qt::paint_to_image(*m.window, size, m.icons);
      const auto crop = [&](const QImage& image) {
        return image.copy(int(left.x), int(left.y), int(left.width), int(left.height));
      };
      const QImage shown = crop(before);
      bool painted = false;
      for (int y = 0; y < shown.height() && !painted; ++y)
        for (int x = 0; x < shown.width() && !painted; ++x)
          painted = shown.pixel(x, y) != shown.pixel(0, 0);
      ASSERT_TRUE(painted) << p.name << ": " << row << " shows something";

      away_and_back(p, size, [] {});
      const auto* back = m.node(row);
      ASSERT_TRUE(back) << p.name << ": " << row;
      EXPECT_FLOAT_EQ(back->bounds.y, left.y) << p.name << ": " << row << " where it was left";
      const QImage after = korl_ui::qt::paint_to_image(*m.window, size, m.icons);
      EXPECT_EQ(crop(after), crop(before)) << p.name << ": " << row << " painted as it was";
      m.save_light_and_dark(fmt::format("workspace-back-{}", p.name), size, [&](bool dark) {
        EXPECT_FLOAT_EQ(m.node(row)->bounds.y, left.y) << p.name << ": " << dark;
      });
    }
  }

  // At the end of the recordings, half of them deleted while the project is shown: back at the
  // new end, with no room under the last row.
  ui::testing::set_dark(m.h.app, false);
  const Scrolled& listed = pages[3];
  m.workspace->navigate(listed.page);
  ASSERT_TRUE(recordings_listed(files.size()));
  m.window->draw(smallest);
  m.press("end");
  m.window->draw(smallest);
  const float full = m.node(listed.box)->scroll_range.height;
  away_and_back(listed, smallest, [&] {
    for (size_t i = files.size() / 2; i < files.size(); ++i) std::filesystem::remove(files[i]);
    m.h.app.update(m.workspace->store(),
                   [](store::Store& s, store::Store::Context& cx) { s.list_recordings(cx); });
    ASSERT_TRUE(recordings_listed(files.size() / 2));
  });
  const auto* box = m.node(listed.box);
  ASSERT_TRUE(box);
  const std::string inside = box->element_id + "/";
  const float range = box->scroll_range.height;
  ASSERT_GT(range, 0) << "still taller than the window";
  ASSERT_LT(range, full) << "shorter than before";
  const auto lowest = [&] {
    float y = 0;
    for (const auto& n : m.window->nodes())
      if (n.has_id && std::string_view(n.element_id).starts_with(inside))
        y = std::max(y, n.bounds.y + n.bounds.height);
    return y;
  };
  const float back_at = lowest();
  m.press("end");
  m.window->draw(smallest);
  EXPECT_FLOAT_EQ(lowest(), back_at) << "came back at the new end";
  EXPECT_LE(back_at, m.node(listed.box)->bounds.y + m.node(listed.box)->bounds.height + 0.5f);
}

// What the person opened on a page is still open when they come back to it: a disclosure still
// shows what it holds and a group of calls still shows all its rows, painted where they were, at
// the smallest window and a large one.
TEST(WorkspacePainted, APageComesBackWithWhatWasOpenedOnItStillOpen) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  ASSERT_TRUE(m.open_blink());
  const auto project = m.store().projects.front().id;
  // Seven calls of one agent: its group shows the first few until asked for all.
  const std::uint64_t now = korl_core::event::now_ms();
  for (std::uint64_t i = 0; i < 7; ++i) {
    korl_core::audit::Entry call;
    call.ts = now - (7 - i) * 1000;
    call.client = "claude-code";
    call.tool = fmt::format("tool{}", i);
    ASSERT_TRUE(korl_core::audit::append(call));
  }
  const korl_ui::Size smallest{720, 480}, large{1600, 1000};
  m.workspace->navigate(Page::Agents);
  ASSERT_TRUE(m.h.run_until([&] {
    m.window->draw(smallest);
    return m.shows("Add it yourself") && m.node("activity-toggle-claude-code");
  }));
  // The disclosure of the first client that is not installed, found by its title.
  std::string disclosure, copy;
  for (size_t i = 0; i < m.window->nodes().size() && disclosure.empty(); ++i) {
    if (m.window->nodes()[i].text != "Add it yourself") continue;
    for (int at = int(i); at > 0; at = m.window->nodes()[size_t(at)].parent) {
      const auto& n = m.window->nodes()[size_t(at)];
      const auto slash = n.element_id.rfind('/');
      const std::string own = n.element_id.substr(slash == std::string::npos ? 0 : slash + 1);
      if (n.has_id && own.starts_with("client-detail-")) {
        disclosure = own;
        copy = "copy-client-" + own.substr(std::string_view("client-detail-").size());
        break;
      }
    }
  }
  ASSERT_FALSE(disclosure.empty());

  struct Opened {
    const char* name;
    std::string header;  // what the person clicks
    std::string shown;   // what comes into view then
    const char* where;   // the key that brings both into view
  };
  const Opened opened[] = {
      {"disclosure", disclosure, copy, "ctrl-home"},
      {"group", "activity-toggle-claude-code", "claude-code-6", "end"},
  };
  // Clicks what opens or closes it, and brings the place into view again.
  const auto toggle = [&](const Opened& o, korl_ui::Size size) {
    m.press(o.where);
    m.window->draw(size);
    const auto* header = m.node(o.header);
    ASSERT_TRUE(header && ui::testing::click(*m.window, header->element_id)) << o.name;
    m.window->draw(size);
    m.press(o.where);
    m.window->draw(size);
  };
  const auto away_and_back = [&](korl_ui::Size size) {
    m.workspace->navigate(page::Project{project});
    m.window->draw(size);
    ASSERT_FALSE(m.node("agents-scroll")) << "another page shown";
    ASSERT_TRUE(m.workspace->go_back());
    m.window->draw(size);
  };
  for (const korl_ui::Size size : {smallest, large}) {
    m.workspace->navigate(Page::Agents);
    m.window->blur();
    m.window->draw(size);
    for (const auto& o : opened) {
      ASSERT_FALSE(m.node(o.shown)) << o.name << ": closed at first";
      ASSERT_NO_FATAL_FAILURE(toggle(o, size));
      const auto* shown = m.node(o.shown);
      ASSERT_TRUE(shown) << o.name << ": opened";
      const korl_ui::Rect left = shown->bounds;
      const korl_ui::Rect box = m.node("agents-scroll")->bounds;
      ASSERT_GE(left.y, box.y) << o.name << ": in view";
      ASSERT_LE(left.y + left.height, box.y + box.height) << o.name << ": in view";
      const auto crop = [&](const QImage& image) {
        return image.copy(int(left.x), int(left.y), int(left.width), int(left.height));
      };
      const QImage before = crop(korl_ui::qt::paint_to_image(*m.window, size, m.icons));

      ASSERT_NO_FATAL_FAILURE(away_and_back(size));
      const auto* back = m.node(o.shown);
      ASSERT_TRUE(back) << o.name << ": still open";
      EXPECT_FLOAT_EQ(back->bounds.y, left.y) << o.name << ": where it was";
      EXPECT_EQ(crop(korl_ui::qt::paint_to_image(*m.window, size, m.icons)), before)
          << o.name << ": painted as it was";
      m.save_light_and_dark(fmt::format("workspace-kept-{}", o.name), size);
    }
    // Both stay open across the second visit; closed, they come back closed.
    for (const auto& o : opened) {
      ASSERT_TRUE(m.node(o.shown)) << o.name << ": open after another visit";
      ASSERT_NO_FATAL_FAILURE(toggle(o, size));
      ASSERT_FALSE(m.node(o.shown)) << o.name << ": closed";
    }
    ASSERT_NO_FATAL_FAILURE(away_and_back(size));
    for (const auto& o : opened) EXPECT_FALSE(m.node(o.shown)) << o.name << ": still closed";
  }
}

}  // namespace
}  // namespace korl_desktop::views
