// The sidebar painted offscreen through the Qt host over a real store, with three pseudo-terminal
// boards plugged in and many projects open: its rows scroll when the window is too short for
// them, and boards that share a label are told apart wherever they are named.
#include "desktop/views/command_palette.hpp"
#include "desktop/views/main_window_painted_test.hpp"

namespace korl_desktop::views {
namespace {

using painted::MainWindow;

constexpr korl_ui::Size kSmallWindow{720, 480};
constexpr korl_ui::Size kDefaultWindow{1000, 680};

// The main window with the two boards here plugged in beside its own, each an ESP32-C3 on USB.
struct ThreeBoards {
  MainWindow m;
  korl_test::PtyBoard second{"ttyACM6"};
  korl_test::PtyBoard third{"ttyACM7"};

  ThreeBoards() {
    auto ports = nlohmann::ordered_json::array();
    const std::pair<const korl_test::PtyBoard*, const char*> boards[] = {
        {&m.board, "C3PAINT"}, {&second, "C3SECOND"}, {&third, "C3THIRD"}};
    for (const auto& [board, serial] : boards)
      ports.push_back({{"path", board->port().string()},
                       {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", serial}}},
                       {"description", "USB JTAG/serial debug unit"}});
    m.ports_dir.write("ports.json", ports.dump());
  }
  bool plugged() {
    return m.h.run_until([&] { return m.store().live.boards.size() == 3; });
  }
  // Opens a cargo project for the ESP32-C3, bound to `board` when one is given.
  bool open(const std::string& name, const std::string& board = "") {
    m.home.dir().write(name + "/Cargo.toml",
                       "[package]\nname = \"" + name +
                           "\"\n\n[dependencies]\nesp-hal = { version = \"1\", features = "
                           "[\"esp32c3\"] }\n");
    m.home.dir().write(name + "/.cargo/config.toml",
                       "[build]\ntarget = \"riscv32imc-unknown-none-elf\"\n");
    if (!board.empty()) m.home.dir().write(name + "/korl.toml", "[board]\nid = \"" + board + "\"\n");
    const auto before = m.store().projects.size();
    m.h.app.update(m.workspace->store(), [&](store::Store& s, store::Store::Context& cx) {
      s.open_dir(m.home.root() / name, cx);
    });
    return m.h.run_until([&] { return m.store().projects.size() == before + 1; });
  }
  // What of the sidebar shows its rows: the box that clips them, above the status bar.
  korl_ui::Rect shown() const {
    const auto* rows = m.node("sidebar-rows");
    if (!rows) rows = m.node("sidebar");
    const auto* status = m.node("status-bar");
    if (!rows || !status) return {};
    auto r = rows->bounds;
    r.height = std::min(r.y + r.height, status->bounds.y) - r.y;
    return r;
  }
  // Whether the element lies whole where the sidebar shows its rows.
  bool seen_whole(std::string_view id) {
    const auto* row = m.node(id);
    if (!row) return false;
    const auto r = shown(), b = row->bounds;
    return b.height > 0 && b.y >= r.y - 0.5f && b.y + b.height <= r.y + r.height + 0.5f;
  }
  std::string focused() const {
    for (const auto& n : m.window->nodes())
      if (n.focus && n.focus->is_focused(*m.window)) return n.element_id;
    return "";
  }
};

// At the smallest window with seven projects and at the default size with twelve (as many as the
// recent list keeps), three boards do not fit under the pages and projects: the rows scroll. The
// wheel over them brings the last board's row into view, the page keys do while a row has focus,
// and every row that Tab lands on is in view with its focus ring.
TEST(SidebarPainted, RowsThatDoNotFitScrollByWheelPageKeysAndTab) {
  struct Case {
    korl_ui::Size size;
    int projects;
  };
  for (const auto& c : {Case{kSmallWindow, 7}, Case{kDefaultWindow, 12}}) {
    SCOPED_TRACE(fmt::format("{}x{} with {} projects", c.size.width, c.size.height, c.projects));
    ThreeBoards t;
    ASSERT_TRUE(t.m.workspace);
    ASSERT_TRUE(t.plugged());
    for (int i = 0; i < c.projects; ++i) ASSERT_TRUE(t.open(fmt::format("app{}", i)));
    t.m.workspace->navigate(Page::Home);
    auto& m = t.m;
    m.window->draw(c.size);
    ASSERT_TRUE(m.node("board-2"));
    // At the smallest window the rows do not fit; at the default size the last board's row
    // ends just above the status bar in the fonts the tests pin, a line more and it would not.
    const bool cut = !t.seen_whole("board-2");
    if (c.size.height == kSmallWindow.height) {
      ASSERT_TRUE(cut) << "everything fits";
    }
    m.save_light_and_dark("sidebar-rows-top", c.size);

    // The wheel over the rows.
    const auto r = t.shown();
    ASSERT_GT(r.height, 0);
    for (int i = 0; i < 20 && !t.seen_whole("board-2"); ++i) {
      m.window->scroll_wheel(r.x + r.width / 2, r.y + r.height / 2, 0, 60);
      m.window->draw(c.size);
    }
    EXPECT_TRUE(t.seen_whole("board-2")) << "the wheel does not reach the last board";
    if (cut) {
      EXPECT_FALSE(t.seen_whole("home")) << "the wheel moved nothing";
    }
    m.save_light_and_dark("sidebar-rows-end", c.size);

    // Home and the page keys while a row has focus.
    const auto* home_row = m.node("home");
    ASSERT_TRUE(home_row && home_row->focus);
    m.window->focus(*home_row->focus);
    m.press("home");
    m.window->draw(c.size);
    EXPECT_TRUE(t.seen_whole("home"));
    for (int i = 0; i < 10 && !t.seen_whole("board-2"); ++i) {
      EXPECT_TRUE(m.press("pagedown"));
      m.window->draw(c.size);
    }
    EXPECT_TRUE(t.seen_whole("board-2")) << "PageDown does not reach the last board";
    m.press("home");
    m.window->draw(c.size);
    EXPECT_TRUE(t.seen_whole("home"));

    // Tab from the first row through the last board's: each row it lands on is in view.
    bool reached = false;
    for (int i = 0; i < 60 && !reached; ++i) {
      m.press("tab");
      m.window->draw(c.size);
      const std::string id = t.focused();
      if (id.find("/sidebar/") == std::string::npos || id.find("sidebar-strip") != std::string::npos)
        continue;
      const auto row = id.substr(id.rfind('/') + 1);
      EXPECT_TRUE(t.seen_whole(row)) << row << " has focus out of sight";
      EXPECT_TRUE(m.window->focus_visible());
      reached = row == "board-2";
    }
    EXPECT_TRUE(reached) << "Tab never reached the last board's row";
    m.save_light_and_dark("sidebar-tab-last-board", c.size);
  }
}

// Two ESP32-C3 boards, each bound by a project for that chip, share the label "ESP32-C3": the
// sidebar, the palette's rows and the erase question name each by its port as well, while the
// third board, known by its port alone, keeps its label.
TEST(SidebarPainted, TwoBoardsOfOneLabelAreToldApartByTheirPorts) {
  ThreeBoards t;
  ASSERT_TRUE(t.m.workspace);
  ASSERT_TRUE(t.plugged());
  auto& m = t.m;
  const auto boards = m.store().live.boards;
  const auto row_texts = [&](std::string_view id) {
    std::vector<std::string> texts;
    const auto* row = m.node(id);
    if (!row) return texts;
    for (const auto& n : m.window->nodes())
      if (n.text && n.element_id.starts_with(row->element_id)) texts.push_back(*n.text);
    return texts;
  };
  using Texts = std::vector<std::string>;
  const auto file = [&](int i) {
    return std::filesystem::path(boards[size_t(i)].port.path).filename().string();
  };
  // Three boards known by their ports alone: "Board on <path>" is cut before the paths differ,
  // and the ports' own names tell the rows apart.
  m.workspace->navigate(Page::Home);
  m.save_light_and_dark("sidebar-three-by-port", kSmallWindow, [&](bool) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(row_texts(fmt::format("board-{}", i)),
                (Texts{"Board on " + boards[size_t(i)].port.path, file(i)}));
    }
  });
  ASSERT_TRUE(t.open("lamp", boards[0].id));
  ASSERT_TRUE(t.open("fan", boards[1].id));
  ASSERT_TRUE(m.h.run_until([&] {
    const auto& now = m.store().live.boards;
    return now.size() == 3 && now[0].label() == "ESP32-C3" && now[1].label() == "ESP32-C3";
  })) << "the projects did not make their boards ESP32-C3s";
  const auto told = [&](int i) { return "ESP32-C3 on " + boards[size_t(i)].port.path; };
  m.workspace->navigate(Page::Home);

  // The sidebar's rows: the label, cut short where the row is narrow, then the port's own name,
  // which is never cut. The third board, the one left known by its port, needs none.
  for (const auto size : {kSmallWindow, kDefaultWindow}) {
    m.save_light_and_dark("sidebar-two-c3", size, [&](bool) {
      EXPECT_EQ(row_texts("board-0"), (Texts{"ESP32-C3", file(0)}));
      EXPECT_EQ(row_texts("board-1"), (Texts{"ESP32-C3", file(1)}));
      EXPECT_EQ(row_texts("board-2"), Texts{"Board on " + boards[2].port.path});
      // The ports' names are drawn whole, inside the sidebar.
      for (const auto& port : {file(0), file(1)}) {
        const korl_ui::Window::Node* shown = nullptr;
        for (const auto& n : m.window->nodes())
          if (n.text && *n.text == port) shown = &n;
        ASSERT_TRUE(shown) << port;
        const auto* sidebar = m.node("sidebar");
        ASSERT_TRUE(sidebar);
        const auto text = m.h.app.text_system()->shape(*shown->text, shown->runs, shown->resolved,
                                                       std::nullopt);
        EXPECT_LE(text->size().width, shown->bounds.width + 0.5f) << port << " is cut";
        EXPECT_LE(shown->bounds.x + shown->bounds.width,
                  sidebar->bounds.x + sidebar->bounds.width)
            << port;
      }
    });
  }

  // The palette: no two rows alike, and each board's erase row names its port.
  std::vector<std::string> rows;
  for (const auto& c : command_palette::commands(m.store(), m.workspace->page(), false, false,
                                                 m.h.app))
    rows.push_back(*c.label);
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = i + 1; j < rows.size(); ++j) EXPECT_NE(rows[i], rows[j]) << "two rows alike";
  for (int i = 0; i < 2; ++i)
    EXPECT_NE(std::ranges::find(rows, "Erase flash on " + told(i) + "…"), rows.end()) << told(i);

  // The erase question of the second board, at the smallest window and the default size.
  ASSERT_TRUE(m.window->dispatch(ConfirmErase{boards[1].id}));
  for (const auto size : {kSmallWindow, kDefaultWindow}) {
    m.save_light_and_dark("sidebar-two-c3-erase", size, [&](bool) {
      EXPECT_TRUE(m.shows("Erase all flash on " + told(1) + "?"));
    });
  }
}

}  // namespace
}  // namespace korl_desktop::views
