// The project page painted offscreen through the Qt host, over a real store in a home of its own:
// its output with a row of every kind, its problems and its details, saved as PNG files in light
// and dark for people to look at, with pixels checked where the layout put the coloured parts.
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <cmath>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "core/firmware/undecoded.hpp"
#include "desktop/pages/painted_page_test.hpp"
#include "desktop/pages/project.hpp"
#include "desktop/sessions/console.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/store/store.hpp"

namespace korl_desktop::views {
namespace {

namespace ev = korl_core::event;
namespace phase = session::phase;
using console::NoteKind;
using StoreT = korl_desktop::store::Store;

const korl_ui::Size kProjectPage{1100, 980};

using painted::over;
using painted::rgb;

console::Entry event(ev::Event e, std::int64_t at) { return console::Entry{console::Event{std::move(e), at}}; }
console::Entry line(std::string text, std::optional<ev::Level> level, std::int64_t at,
                    std::optional<std::string> module = {}) {
  return event(ev::Line{std::move(text), level, std::move(module), {}}, at);
}
console::Entry note(NoteKind kind, std::string title, std::optional<std::string> detail,
                    std::int64_t at) {
  return console::Entry{console::Note{std::move(title), std::move(detail), at, kind}};
}

// The output a run leaves: a row of every kind, stamped over a few seconds since the clear.
std::vector<console::Entry> a_run(std::int64_t t0) {
  ev::Boot boot;
  boot.reason = korl_core::boot::BootReason::power_on;
  boot.raw = "rst:0x1 (POWERON),boot:0xc (SPI_FAST_FLASH_BOOT)";
  std::vector<ev::Frame> named{
      {0x42000a10, "core::panicking::panic_fmt", {}, {}},
      {0x42001b24, "lamp::sensor::read", "src/sensor.rs", 41},
      {0x42002c30, "lamp::main", "src/main.rs", 27},
  };
  std::vector<ev::Frame> bare{{0x40380a10, {}, {}, {}}, {0x42001b24, {}, {}, {}}};
  return {
      note(NoteKind::Build, "Built lamp in 4.2 s", "target/riscv32imc-unknown-none-elf/release/lamp", t0),
      note(NoteKind::Flash, "Flashed", "312 KB in 2.4 s", t0 + 2400),
      event(ev::Reset{}, t0 + 2500),
      event(boot, t0 + 2600),
      line("esp-hal 1.0.0 booting", ev::Level::trace, t0 + 2700, "esp_hal::init"),
      line("clock at 160 MHz", ev::Level::debug, t0 + 2710, "esp_hal::clock"),
      line("sensor ready on GPIO4", ev::Level::info, t0 + 2800, "lamp::sensor"),
      line("reading took 120 ms, longer than the 100 ms budget of a frame of the light's "
           "dimming loop, so one step is skipped",
           ev::Level::warn, t0 + 3100, "lamp::sensor"),
      line("I2C bus error: no acknowledge from 0x44", ev::Level::error, t0 + 3300),
      line("plain text without a level", std::nullopt, t0 + 3400),
      event(ev::Warning{"the heap is nearly full"}, t0 + 3500),
      event(ev::Panic{"attempt to divide by zero", named}, t0 + 3600),
      event(ev::Exception{"LoadProhibited", 0x10, bare}, t0 + 3700),
      note(NoteKind::Sent, "status", std::nullopt, t0 + 3800),
      event(ev::Detached{"/dev/ttyACM0"}, t0 + 4000),
      event(ev::Reconnected{"/dev/ttyACM0"}, t0 + 6000),
      note(NoteKind::Stopped, "Stopped", "The board keeps running its firmware.", t0 + 7000),
      note(NoteKind::Failed, "Could not flash lamp", "espflash ended with status 1", t0 + 7100),
  };
}

// The list of extra ports, named before the page's host and store start their threads (which read
// the environment) and taken back after they end: hence a base of its own, made first.
struct ExtraPortsList {
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
};

struct ProjectShots : ExtraPortsList, painted::PaintedPage {
  std::optional<korl_ui::Entity<ProjectView>> view;

  ProjectShots() : PaintedPage(kProjectPage) {
    ports_dir.write("ports.json", "[]");
    start();
  }
  ~ProjectShots() {
    view.reset();
    stop();
  }
  live::ProjectId open_project(const std::string& name) {
    home.dir().write(name + "/Cargo.toml",
                     "[package]\nname = \"" + name +
                         "\"\nversion = \"0.1.0\"\n\n[dependencies]\nesp-hal = \"1.0.0\"\n"
                         "esp-println = \"0.13\"\n");
    home.dir().write(name + "/korl.toml", "[board]\nid = \"lab-c3\"\n");
    const auto folder = home.root() / name;
    h.app.update(*store, [&](StoreT& s, StoreT::Context& cx) { s.open_dir(folder, cx); });
    EXPECT_TRUE(h.run_until([&] { return !store->read().projects.empty(); }));
    return store->read().projects.empty() ? live::ProjectId{} : store->read().projects[0].id;
  }
  // The project's page in a window of the fixture's size.
  void show(live::ProjectId id) {
    view = ProjectView::create(h.app, *store, id);
    open([this](korl_ui::Frame& f) {
      ui::v_flex(f);
      f.paint().background = ui::to_ui(ui::active_theme(f.app()).surface);
      f.text_style().color = ui::to_ui(ui::active_theme(f.app()).text);
      ProjectView::page(*view)(f);
    });
  }
  // A run session of the project's, in the store as its job.
  korl_ui::Entity<session::RunSession> run_of(live::ProjectId id,
                                              const std::function<void(StoreT&)>& also = {}) {
    auto run = h.app.make<session::RunSession>(h.app);
    h.app.update(*store, [&](StoreT& st, StoreT::Context& cx) {
      st.running.emplace(id, store::Running{run, {}, {}});
      if (also) also(st);
      cx.notify();
    });
    return run;
  }
  // The first element painted in this background.
  std::optional<korl_ui::Rect> painted(korl_ui::Color background) {
    for (const auto& n : window->nodes())
      if (n.paint.background == background) return n.bounds;
    return std::nullopt;
  }
};

TEST(ProjectPagePainted, OutputProblemsAndDetailsInLightAndDark) {
  ProjectShots s;
  const auto id = s.open_project("lamp");
  auto run = s.run_of(id);
  const std::int64_t t0 = run.read().console().read().cleared_at();
  s.h.app.update(run, [&](session::RunSession& r, korl_ui::EntityContext<session::RunSession>& cx) {
    std::vector<session::Update> updates{session::Phase(phase::Running{t0})};
    for (auto& e : a_run(t0)) updates.push_back(std::move(e));
    updates.push_back(session::Problem(korl_core::cargo::Diagnostic{
        "warning", "unused_variables", "unused variable: `lux`", "src/sensor.rs", 18, 9, {}}));
    updates.push_back(session::Problem(session::Crash{"attempt to divide by zero", "src/sensor.rs:41"}));
    r.apply(std::move(updates), cx);
  });
  s.show(id);

  for (bool dark : {false, true}) {
    ui::testing::set_dark(s.h.app, dark);
    const std::string shade = dark ? "dark" : "light";
    const auto& t = ui::active_theme(s.h.app);

    s.h.app.update(*s.view, [](ProjectView& v, ProjectView::Context& cx) {
      v.select(project::ProjectTab::Output, cx);
    });
    QImage output = s.shoot("page-project-output-" + shade);
    // The strip of a running job and the crash blocks are painted in their tones.
    const auto strip = s.painted(ui::to_ui(t.success_background));
    ASSERT_TRUE(strip) << shade;
    EXPECT_TRUE(painted::near(output.pixel(int(strip->x + strip->width) - 6, int(strip->y) + 6),
                              over(ui::to_ui(t.success_background), ui::to_ui(t.surface))))
        << shade;
    const auto crash = s.painted(ui::to_ui(t.error_background));
    ASSERT_TRUE(crash) << shade;
    EXPECT_GT(crash->height, 60) << "a crash block holds its frames";
    EXPECT_TRUE(painted::near(
        output.pixel(int(crash->x + crash->width) - 6, int(crash->y + crash->height) - 6),
        over(ui::to_ui(t.error_background), ui::to_ui(t.surface))))
        << shade;
    const auto toolbar = s.bounds("toolbar");
    EXPECT_GT(toolbar.width, 1000) << shade;

    s.h.app.update(*s.view, [](ProjectView& v, ProjectView::Context& cx) {
      v.select(project::ProjectTab::Problems, cx);
    });
    s.shoot("page-project-problems-" + shade);
    EXPECT_GT(s.bounds("problems/problem-1").y, s.bounds("problems/problem-0").y);

    s.h.app.update(*s.view, [](ProjectView& v, ProjectView::Context& cx) {
      v.select(project::ProjectTab::Details, cx);
    });
    ASSERT_TRUE(s.h.run_until([&] {
      const auto& facts = s.view->read().facts();
      return facts && std::holds_alternative<project::facts::Ready>(*facts);
    }));
    s.shoot("page-project-details-" + shade);
    const auto copy = s.bounds("copy-context");
    const auto reveal = s.bounds("reveal");
    EXPECT_GT(reveal.y, copy.y);
  }
}

// A tab that scrolls keeps its place while another tab is shown: back on it, the person finds
// the rows where they left them, in the smallest window where each is taller than the page.
TEST(ProjectPagePainted, ATabComesBackScrolledWhereItWasLeft) {
  ProjectShots s;
  s.size = kSmallestPage;
  const auto id = s.open_project("lamp");
  auto run = s.run_of(id);
  s.h.app.update(run, [&](session::RunSession& r, korl_ui::EntityContext<session::RunSession>& cx) {
    std::vector<session::Update> updates;
    for (int i = 0; i < 12; ++i)
      updates.push_back(
          session::Problem(korl_core::cargo::Diagnostic{"warning",
                                                        "unused_variables",
                                                        fmt::format("unused variable: `lux{}`", i),
                                                        "src/sensor.rs",
                                                        std::uint32_t(18 + i),
                                                        9,
                                                        {}}));
    r.apply(std::move(updates), cx);
  });
  s.show(id);
  const auto select = [&](project::ProjectTab tab) {
    s.h.app.update(*s.view, [&](ProjectView& v, ProjectView::Context& cx) { v.select(tab, cx); });
    s.window->draw(s.size);
  };
  struct Case {
    project::ProjectTab tab;
    const char* box;     // the tab's scroll box
    const char* inside;  // an element in it, found again after
  };
  const Case cases[] = {
      {project::ProjectTab::Details, "details", "copy-context"},
      {project::ProjectTab::Problems, "problems", "problems/problem-3"},
  };
  for (const auto& c : cases) {
    select(c.tab);
    ASSERT_TRUE(s.h.run_until([&] {
      const auto& facts = s.view->read().facts();
      return facts && std::holds_alternative<project::facts::Ready>(*facts);
    }));
    s.window->draw(s.size);
    const auto box = s.bounds(c.box);
    const float top = s.bounds(c.inside).y;
    s.window->scroll_wheel(box.x + box.width / 2, box.y + box.height / 2, 0, 120);
    s.window->draw(s.size);
    const float scrolled = s.bounds(c.inside).y;
    ASSERT_LT(scrolled, top) << c.box << ": taller than the page";

    select(project::ProjectTab::Output);
    EXPECT_FALSE(s.find(c.box)) << c.box;
    select(c.tab);
    EXPECT_FLOAT_EQ(s.bounds(c.inside).y, scrolled) << c.box << ": back where it was left";
    for (bool dark : {false, true}) {
      ui::testing::set_dark(s.h.app, dark);
      s.shoot(fmt::format("page-project-{}-back-512-{}", c.box, dark ? "dark" : "light"));
      EXPECT_FLOAT_EQ(s.bounds(c.inside).y, scrolled) << c.box << ": " << dark;
    }
  }
}

// A run whose board is unplugged, in a console with undecoded defmt frames: the strip is not
// green while the board is away, and one notice above the rows counts the frames.
TEST(ProjectPagePainted, AnUnpluggedRunAndUndecodedFramesInTheSmallestAndLargestWindows) {
  ProjectShots s;
  const auto id = s.open_project("lamp");
  auto run = s.run_of(id, [](StoreT& st) { st.live.labels["lab-c3"] = "Lab board"; });
  const std::int64_t t0 = run.read().console().read().cleared_at();
  const auto frame = [&](int bytes, std::int64_t at) {
    return event(ev::Warning{fmt::format("a defmt frame ({} bytes) could not be decoded without "
                                         "the firmware",
                                         bytes)},
                 at);
  };
  s.h.app.update(run, [&](session::RunSession& r, korl_ui::EntityContext<session::RunSession>& cx) {
    r.apply({session::Port{"/dev/ttyACM0", "lab-c3"}, session::Phase(phase::Running{t0}),
             line("sensor ready on GPIO4", ev::Level::info, t0 + 100), frame(12, t0 + 200),
             // The hint of the decoder that the Run's flash put in place: lamp is not built.
             event(ev::Warning{korl_core::decode::hint_text(
                       {korl_core::decode::Lacking::Firmware, "/work/lamp"})},
                   t0 + 200),
             line("reading took 120 ms", ev::Level::warn, t0 + 300), frame(9, t0 + 400),
             frame(30, t0 + 500), event(ev::Detached{"/dev/ttyACM0"}, t0 + 600)},
            cx);
  });
  s.show(id);
  for (const korl_ui::Size size : {kSmallestPage, kLargestPage}) {
    s.size = size;
    for (bool dark : {false, true}) {
      ui::testing::set_dark(s.h.app, dark);
      const std::string name =
          fmt::format("page-project-unplugged-{}-{}", size.width, dark ? "dark" : "light");
      const auto& t = ui::active_theme(s.h.app);
      s.shoot(name);
      EXPECT_FALSE(s.painted(ui::to_ui(t.success_background))) << name << ": no green strip";
      const auto notice = s.bounds("undecoded-frames");
      const auto rows = s.bounds("rows");
      EXPECT_LE(notice.x + notice.width, size.width + 0.5f) << name;
      EXPECT_GE(rows.y, notice.y + notice.height - 0.5f) << name << ": the rows below the notice";
      EXPECT_FALSE(s.spills("3 defmt frames could not be decoded without the firmware."))
          << name;
    }
  }
}

}  // namespace
}  // namespace korl_desktop::views
