// The status bar painted offscreen through the Qt host, wide and narrow and with each of its
// popovers open, in light and dark, over a store holding a realistic afternoon's work: saved as
// PNG files for people to look at, with a few bounds and pixels checked.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <QColor>
#include <QImage>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/kit/kit_test.hpp"
#include "desktop/pages/painted_page_test.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/times.hpp"
#include "desktop/ui/qt/hosted_test.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "desktop/views/popovers.hpp"
#include "desktop/views/status_bar.hpp"
#include "desktop/views/status_bar_test.hpp"
#include "support/temp_home.hpp"

namespace korl_desktop::views::status_bar {
namespace {

namespace fs = std::filesystem;
// Far taller than the bar, so that the popovers have room to open above it.
constexpr float kHeight = 440;

using painted::over;
using painted::rgb;
// The bar's colours are compared within this much per channel.
constexpr int kTolerance = 8;

korl_core::doctor::Check check(std::string name, korl_core::doctor::Status status) {
  return {std::move(name), std::move(status), false, ""};
}

// The fixture shared by the tests here: a hosted app, a filled store and one window that paints
// the bar. Members are built in the order they stand, and that order counts: clients needs home,
// and store is made from h.app.
struct Painted {
  korl_test::TempHome home;
  testing::ClientsHome clients{home};
  korl_ui::qt::testing::Hosted h;
  korl_ui::qt::IconCache icons;
  korl_ui::Entity<store::Store> store = h.app.make<store::Store>(nullptr);
  // Read again on each paint, so a test sets it and paints to change the open popover.
  std::optional<StatusPopover> open;
  korl_ui::Window* window = nullptr;
  // Used to open the window and again by each paint, so a test changes the width by assigning here
  // first.
  korl_ui::Size size{1100, kHeight};

  // The shell, the icons and the menu actions are installed and the store filled before the window
  // opens, because its content reads them. The content callback holds this, so a Painted must stay
  // where it was built.
  Painted() {
    ui::testing::install_shell(h.app);
    h.app.set_assets(std::make_shared<ui::icon::Assets>());
    ui::menu::register_actions(h.app.actions());
    auto connections =
        testing::ClientsHome::scan(h.app, [this] { h.host->process_events(); });
    h.app.update(store, [&](store::Store& s, store::Store::Context&) { fill(s, connections); });
    window = h.open(std::make_shared<korl_ui::qt::testing::Built>([this](korl_ui::Frame& f) {
                      render(f);
                    }),
                    size);
  }
  // Closes the windows while the members their content callback reads are still alive.
  ~Painted() {
    for (const auto id : h.app.windows()) h.app.window_closed(id);
  }

  // A project building with problems, two boards, one recording, three agent calls.
  void fill(store::Store& s, korl_ui::Entity<connections::Connections> connections) {
    namespace doctor = korl_core::doctor;
    // The clock is read once and the other times are offsets from it, so the ages stay exact
    // however long the filling takes.
    const std::uint64_t now = live::Now::system().ms;
    s.refreshed_at = now;
    s.connections = connections;
    // One tool is outdated and one missing, so the painted toolchain has both kinds of trouble
    // beside two tools in order.
    s.toolchain = store::Toolchain{
        {check("rustup", doctor::status::Ok{"1.27.1 (54dd3d00f 2024-04-24)"}),
         check("cargo", doctor::status::Ok{"1.80.0"}),
         check("espflash", doctor::status::Outdated{"3.0.0", "3.1.1"}),
         check("esp-generate", doctor::status::Missing{})}};
    live::Opened blinky{};
    blinky.id = live::ProjectId{1};
    blinky.project.name = "blinky";
    s.projects.push_back(blinky);
    auto session = h.app.make<session::RunSession>(h.app);
    h.app.update(session, [](session::RunSession& r,
                             korl_ui::EntityContext<session::RunSession>& cx) {
      // One error and two warnings go in before the phase turns to Building, so the problems and
      // the work segment both have something to show.
      korl_core::cargo::Diagnostic error, warning;
      error.level = "error";
      warning.level = "warning";
      r.apply({session::Update{session::Problem{error}}, session::Update{session::Problem{warning}},
               session::Update{session::Problem{warning}},
               session::Update{session::Phase{session::phase::Building{"esp-hal", 87}}}},
              cx);
    });
    // The key is the project's id, which is how session_of finds the session for "blinky".
    s.running.emplace(blinky.id, store::Running{session, {}, {}});
    // Put first in the list below, so it is the board the bar names. Having a name of its own, it
    // gets its port as the detail, shortened from "/dev/ttyACM0" to "ttyACM0".
    live::Board bench{};
    bench.id = "64:E8:33:00:A1:B2";
    bench.name = "Bench C3";
    bench.model = "ESP32-C3-DevKitM-1";
    bench.port.path = "/dev/ttyACM0";
    bench.port.usb = korl_core::espflash::Usb{0x303A, 0x1001};
    // Has only an id and a port, and in the bar it appears as "+1 more".
    live::Board other{};
    other.id = "ttyUSB0";
    other.port.path = "/dev/ttyUSB0";
    s.live.boards = {bench, other};
    store::recording::Recording r;
    r.board = bench.id;
    // 187,000 ms before the refresh is an elapsed time of 3 minutes 7 seconds; the 307,200 bytes
    // below are 300 KiB.
    r.started = now - 187'000;
    r.bytes = 307'200;
    // The map's key is the board id in lower case, while r.board keeps the id as the board has it.
    s.recordings.emplace("64:e8:33:00:a1:b2", std::move(r));
    for (int i = 0; i < 3; ++i) {
      korl_core::audit::Entry e;
      // The entries run from oldest to newest, 12, 8 and 4 minutes back: i = 0 gives 3 times
      // 240,000 ms, i = 2 gives one. The last is the "flash" call, which is the one the agents
      // segment reads from the back of the list.
      e.ts = now - static_cast<std::uint64_t>(3 - i) * 240'000;
      e.client = "claude-code";
      e.tool = i == 2 ? "flash" : "build";
      if (i == 1) e.outcome = korl_core::audit::Outcome::denied({});
      s.live.entries.push_back(std::move(e));
    }
  }

  // Builds the whole window: a column with an empty growing node on top, which pushes the bar down
  // to the bottom edge.
  void render(korl_ui::Frame& f) {
    const auto& t = ui::active_theme(f.app());
    f.begin("root");
    ui::v_flex(f);
    f.style().width = korl_ui::Length::percent(100);
    f.style().height = korl_ui::Length::percent(100);
    f.paint().background = ui::to_ui(t.surface);
    f.begin();
    f.style().grow = 1;
    f.end();
    ui::Element popover;
    // With no popover chosen the element stays empty, as the bar expects.
    if (open) popover = ui::element(popovers::of(*open, store));
    StatusBar(store, open, std::move(popover)).render(f);
    f.end();
  }

  // Draws at the current size and theme, then saves the picture under the given name. Call it
  // before bounds, which reads the nodes of the latest draw.
  QImage paint(const std::string& name) {
    window->draw(size);
    QImage image = korl_ui::qt::paint_to_image(*window, size, icons);
    const fs::path artifacts = KORL_ARTIFACT_DIR;
    fs::create_directories(artifacts);
    EXPECT_TRUE(image.save(QString::fromStdString((artifacts / name).string())));
    return image;
  }
  // Finds the first node whose id is the given one or whose path ends with it as a full part:
  // "status-left/toolchain" matches "toolchain", "my-toolchain" does not. The size test comes
  // first so that the index of the character before the id cannot run below zero.
  korl_ui::Rect bounds(std::string_view id) {
    for (const auto& n : window->nodes()) {
      const auto& p = n.element_id;
      // A path's last part: compared in place, since GCC 12 at -O2 misreads a "/" + id built
      // for it as an overlapping copy.
      const bool last_part = p.size() > id.size() && p.ends_with(id) &&
                             p[p.size() - id.size() - 1] == '/';
      if (n.has_id && (p == id || last_part)) return n.bounds;
    }
    // Records the failure and returns an empty rectangle, so the test goes on and its later checks
    // on these bounds may fail too.
    ADD_FAILURE() << "no " << id;
    return {};
  }
};

TEST(StatusBarPainted, WideAndNarrowInLightAndDark) {
  Painted p;
  ASSERT_TRUE(p.window);
  for (bool dark : {false, true}) {
    ui::testing::set_dark(p.h.app, dark);
    const auto& t = ui::active_theme(p.h.app);
    const std::string look = dark ? "dark" : "light";
    // One width with the detail labels, and the widest whole-pixel width without them, 1 px under
    // kDetailedWidth.
    for (float width : {1100.f, 899.f}) {
      p.size = {width, kHeight};
      QImage image = p.paint("status-bar-" + std::string(width >= 900 ? "wide-" : "narrow-") +
                             look + ".png");
      const auto bar = p.bounds("status-bar");
      EXPECT_EQ(bar.height, 28.f);
      EXPECT_EQ(bar.y + bar.height, kHeight);
      // 2 px in is inside the 4 px left padding, and 14 px down is half of the bar's 28, so
      // neither a button nor the border is hit.
      EXPECT_EQ(bar.width, width);
      // The bar's own background inside its left padding, its border line along the top.
      EXPECT_TRUE(painted::near(image.pixel(int(bar.x) + 2, int(bar.y + 14)),
                       rgb(ui::to_ui(t.status_bar_background)), kTolerance));
      // The expected colour is the border's laid over the bar's background, which also holds for a
      // border colour that is partly transparent.
      EXPECT_TRUE(painted::near(image.pixel(int(bar.x + bar.width / 2), int(bar.y)),
                       over(ui::to_ui(t.border_chrome), ui::to_ui(t.status_bar_background)),
                       kTolerance));
      // The right group ends at the theme button, which ends 6 px inside the bar.
      const auto theme = p.bounds("toggle-theme");
      EXPECT_FLOAT_EQ(theme.x + theme.width, width - 6);
      const auto agents = p.bounds("agent-status");
      // The agents segment is the last of the right group, so if it does not reach into the theme
      // button, the segments before it in the row do not either.
      EXPECT_LE(agents.x + agents.width, theme.x);
    }
  }
}

// At the narrowest the window goes (720 px) and a little wider, a segment that does not fit
// is left out whole: none shows cut, its dot or icon without its words.
TEST(StatusBarPainted, ANarrowBarLeavesOutWholeSegments) {
  Painted p;
  ASSERT_TRUE(p.window);
  // The project runs its firmware: the work segment is a dot and the project's name.
  auto session = p.store.read().running.begin()->second.session;
  // Replaces the Building phase set by the fixture; the session is the only one in the running
  // map, so begin() finds it.
  p.h.app.update(session, [](session::RunSession& r,
                             korl_ui::EntityContext<session::RunSession>& cx) {
    r.apply({session::Update{session::Phase{session::phase::Running{1000}}}}, cx);
  });
  struct Segment {
    const char* id;
    const char* group;
  };
  // Each segment is paired with the group that clips it, since its bounds are compared with that
  // group's box and not with the bar's.
  const Segment segments[] = {{"toolchain", "status-left"},        {"problems", "status-left"},
                              {"work", "status-left"},             {"recording-status", "status-right"},
                              {"board-status", "status-right"}, {"agent-status", "status-right"}};
  for (bool dark : {false, true}) {
    ui::testing::set_dark(p.h.app, dark);
    // All of these lie under 900, so the segments carry no detail labels.
    for (float width : {720.f, 760.f, 820.f, 899.f}) {
      SCOPED_TRACE(width);
      p.size = {width, kHeight};
      p.paint(fmt::format("status-bar-{}-{}.png", int(width), dark ? "dark" : "light"));
      int shown = 0;
      for (const auto& [id, group] : segments) {
        const auto seg = p.bounds(id);
        const auto box = p.bounds(group);
        const float right = seg.x + seg.width, box_right = box.x + box.width;
        // Fully within the group's box, with half a pixel allowed for rounding. The bottom edge is
        // tested because a segment that wrapped has its place below the box.
        const bool inside = seg.x >= box.x - 0.5f && right <= box_right + 0.5f &&
                            seg.y + seg.height <= box.y + box.height + 0.5f;
        // Fully past the right edge, the left edge or the bottom. For a group 24 px high, a
        // segment starting 24 px or more below its top counts as left out.
        const bool outside =
            seg.x >= box_right - 0.5f || right <= box.x + 0.5f || seg.y >= box.y + box.height - 0.5f;
        // A segment that is neither is partly visible, which is the cut the test guards against.
        EXPECT_TRUE(inside || outside)
            << id << " is cut: " << seg.x << "+" << seg.width << " in " << box.x << "+" << box.width;
        if (inside) ++shown;
      }
      // Without this a bar that left out all its segments would pass.
      EXPECT_GE(shown, 3);
    }
  }
}

// With nothing run, the narrowest window's bar has room for the problems segment: it shows
// whole, its words beside its icon, as every other segment does.
TEST(StatusBarPainted, NoProblemsKeepsItsWordsInANarrowBar) {
  Painted p;
  ASSERT_TRUE(p.window);
  // With no sessions the counts are both zero, which gives "No problems", and the work segment is
  // gone, leaving its room to the others.
  p.h.app.update(p.store, [](store::Store& s, store::Store::Context&) { s.running.clear(); });
  for (bool dark : {false, true}) {
    ui::testing::set_dark(p.h.app, dark);
    p.size = {720, kHeight};
    p.paint(fmt::format("status-bar-idle-720-{}.png", dark ? "dark" : "light"));
    const auto segment = p.bounds("problems");
    const auto box = p.bounds("status-left");
    // A segment that wrapped to the second line ends below the group's box and stops the test
    // here, before its words are measured.
    ASSERT_LE(segment.y + segment.height, box.y + box.height + 0.5f) << "left out";
    // The label is found by its text, as it has no id of its own. It is looked up again after each
    // paint.
    const korl_ui::Window::Node* words = nullptr;
    for (const auto& n : p.window->nodes())
      if (n.text && *n.text == "No problems") words = &n;
    ASSERT_NE(words, nullptr) << "a bare icon";
    EXPECT_GE(words->bounds.x, segment.x);
    EXPECT_LE(words->bounds.x + words->bounds.width, segment.x + segment.width + 0.5f);
  }
}

TEST(StatusBarPainted, EachPopoverOpensAboveItsSegment) {
  Painted p;
  ASSERT_TRUE(p.window);
  // One popover, the name for its picture, the segment it belongs to and the side on which the two
  // must line up.
  struct Case {
    StatusPopover kind;
    std::string name;
    std::string segment;
    bool right_edge;
  };
  const Case cases[] = {
      {StatusPopover::Toolchain, "toolchain", "toolchain", false},
      {StatusPopover::Board, "board", "board-status", true},
      {StatusPopover::Agents, "agents", "agent-status", true},
      {StatusPopover::Recordings, "recordings", "recording-status", true},
  };
  for (bool dark : {false, true}) {
    ui::testing::set_dark(p.h.app, dark);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Holds a single kind, so each paint has one popover layer at most and the lookup by
      // "popover-layer" is not ambiguous.
      p.open = c.kind;
      p.paint("status-bar-" + c.name + (dark ? "-dark" : "-light") + ".png");
      const auto segment = p.bounds(c.segment);
      const auto panel = p.bounds("popover-layer");
      // The 7 px gap is the offset set in anchor; change both together.
      EXPECT_FLOAT_EQ(panel.y + panel.height, segment.y - 7);
      if (c.right_edge)
        EXPECT_FLOAT_EQ(panel.x + panel.width, segment.x + segment.width);
      else
        EXPECT_FLOAT_EQ(panel.x, segment.x);
      // The panel has to keep the 8 px margin given in anchor at the top of the window, so a
      // popover too tall for kHeight shows up here.
      EXPECT_GE(panel.y, 8.f);
    }
  }
}

}  // namespace
}  // namespace korl_desktop::views::status_bar
