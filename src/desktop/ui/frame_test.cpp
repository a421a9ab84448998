// Frame pacing on the test clock: a counting platform stands in for the host and draws a window
// each time it is asked to, as the host's paint event would.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include "desktop/ui/quiet_platform_test.hpp"
#include "desktop/ui/window.hpp"

namespace korl_ui {
namespace {

using std::chrono::milliseconds;

struct CountingPlatform final : testing::QuietPlatform {
  App* app = nullptr;
  std::map<WindowId, int> asked;    // frames asked for, per window
  std::map<WindowId, bool> waiting;  // asked for and not drawn yet
  void refresh_windows() override {
    for (auto id : app->windows()) request_frame(id);
  }
  void request_frame(WindowId id) override {
    ++asked[id];
    waiting[id] = true;
  }
  // The host's turn: every window that asked is drawn.
  void paint_waiting() {
    for (auto& [id, wants] : waiting) {
      if (!wants) continue;
      wants = false;
      if (auto* w = app->window(id)) w->draw({200, 100});
    }
  }
  int total() const {
    int n = 0;
    for (const auto& [id, count] : asked) n += count;
    return n;
  }
};

struct Counter {
  int value = 0;
};

// A spinner that only turns as it is painted, in a view that counts its renderings.
struct TurningView : View {
  int renders = 0;
  void render(Frame& f) override {
    ++renders;
    f.begin("turning");
    f.style().width = Length::px(20);
    f.style().height = Length::px(20);
    f.paint_animation("spin", milliseconds(1000),
                      [](Paint& p, float progress) { p.rotation = progress * 6.28f; });
    f.end();
  }
};

// A spinner, optionally the value of an entity and a cached view.
struct Page : View {
  bool spinning = false;
  std::optional<Entity<Counter>> shows;
  std::shared_ptr<View> cached;
  void render(Frame& f) override {
    if (cached) f.cached_view("cached", cached);
    if (spinning) {
      f.begin("spinner");
      f.style().width = Length::px(20);
      f.style().height = Length::px(20);
      f.paint().rotation = f.animation("spin", milliseconds(1000)) * 6.28f;
      f.end();
    }
    if (shows) f.text(std::to_string(shows->read().value));
  }
};

struct Fixture {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  App app{clock};
  CountingPlatform platform;
  Fixture() {
    platform.app = &app;
    app.set_platform(&platform);
  }
  ~Fixture() { app.set_platform(nullptr); }
  WindowId open(std::shared_ptr<Page> page) {
    auto id = *app.open_window(WindowOptions::titled("t"), [page](App&, Window&) { return page; });
    app.window(id)->draw({200, 100});
    platform.asked.clear();
    platform.waiting.clear();
    return id;
  }
  // Runs the main loop for `span`, a millisecond at a time, painting what asked.
  void run_for(milliseconds span) {
    for (auto t = milliseconds(0); t < span; t += milliseconds(1)) {
      clock->advance(milliseconds(1));
      app.foreground().run_until_idle();
      platform.paint_waiting();
    }
  }
};

TEST(FramePacing, ARunningAnimationAsksForAtMostSixtyFramesASecond) {
  Fixture fx;
  auto page = std::make_shared<Page>();
  page->spinning = true;
  auto id = fx.open(page);
  fx.app.window(id)->draw({200, 100});
  fx.run_for(milliseconds(1000));
  EXPECT_LE(fx.platform.asked[id], 60);
  EXPECT_GE(fx.platform.asked[id], 50);  // and it keeps moving

  // Hidden or minimised, the window asks for nothing; shown again, it asks once and goes on.
  fx.app.window(id)->set_visible(false);
  fx.platform.paint_waiting();
  fx.platform.asked.clear();
  fx.run_for(milliseconds(500));
  EXPECT_EQ(fx.platform.asked[id], 0);
  fx.app.window(id)->set_visible(true);
  EXPECT_EQ(fx.platform.asked[id], 1);
  fx.run_for(milliseconds(100));
  EXPECT_GE(fx.platform.asked[id], 5);
}

TEST(FramePacing, AnAnimationAloneRedrawsOnlyTheBoxItTurnsIn) {
  Fixture fx;
  auto page = std::make_shared<Page>();
  page->spinning = true;
  auto id = fx.open(page);
  auto* w = fx.app.window(id);
  // The animation's next frame is asked for, and not drawn yet.
  fx.clock->advance(milliseconds(17));
  fx.app.foreground().run_until_idle();
  ASSERT_EQ(fx.platform.asked[id], 1);
  // The spinner's 20 px box, turned any way about its centre (10, 10), as far as the window
  // shows it: the circle's left and top halves end at the window's edges.
  auto damage = w->damage();
  ASSERT_TRUE(damage);
  EXPECT_EQ(damage->x, 0);
  EXPECT_EQ(damage->y, 0);
  EXPECT_GE(damage->width, 10 + 14.1f);
  EXPECT_LE(damage->width, 10 + 16.0f);
  EXPECT_EQ(damage->height, damage->width);
  // Anything else that changes widens the frame already asked for to the whole window.
  w->request_draw();
  EXPECT_FALSE(w->damage());
  EXPECT_EQ(fx.platform.asked[id], 2);
}

// A spinner that only turns as it is painted moves on every frame, while the cached view it lies
// in keeps its rendering: only the spinner's box is painted again.
TEST(FramePacing, APaintAnimationTurnsInACachedViewThatIsNotRenderedAgain) {
  Fixture fx;
  auto page = std::make_shared<Page>();
  auto turning = std::make_shared<TurningView>();
  page->cached = turning;
  auto id = fx.open(page);
  auto* w = fx.app.window(id);
  auto rotation = [&] {
    for (const auto& n : w->nodes())
      if (n.element_id == "cached/turning") return n.paint.rotation;
    return -1.0f;
  };
  const int renders = turning->renders;
  const float before = rotation();
  fx.run_for(milliseconds(250));
  EXPECT_GE(fx.platform.asked[id], 10);
  EXPECT_NEAR(rotation(), 0.25f * 6.28f, 0.2f);
  EXPECT_NE(rotation(), before);
  EXPECT_EQ(turning->renders, renders);
  auto damage = w->damage();
  ASSERT_TRUE(damage);
  EXPECT_LE(damage->width, 32);
}

TEST(FramePacing, ANotifyRedrawsOnlyTheWindowsThatReadTheEntity) {
  Fixture fx;
  auto counter = fx.app.make<Counter>();
  auto unread = fx.app.make<Counter>();
  auto reader = std::make_shared<Page>();
  reader->shows = counter;
  auto a = fx.open(reader);
  auto b = fx.open(std::make_shared<Page>());
  fx.app.update(unread, [](Counter& c, EntityContext<Counter>& cx) {
    ++c.value;
    cx.notify();
  });
  fx.run_for(milliseconds(100));
  EXPECT_EQ(fx.platform.total(), 0);  // no view reads it
  // Many notifies in one frame's time ask for one frame, of the window that shows the value.
  for (int i = 0; i < 5; ++i) {
    fx.app.update(counter, [](Counter& c, EntityContext<Counter>& cx) {
      ++c.value;
      cx.notify();
    });
  }
  fx.run_for(milliseconds(100));
  EXPECT_EQ(fx.platform.asked[a], 1);
  EXPECT_EQ(fx.platform.asked[b], 0);
}

}  // namespace
}  // namespace korl_ui
