// What the Qt host's tests share: an application on the host (offscreen), views made of one
// function, and boxes placed at fixed points.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "desktop/ui/qt/host.hpp"
#include "desktop/ui/qt/test_fonts.hpp"
#include "desktop/ui/placed_test.hpp"
#include "desktop/ui/window.hpp"

namespace korl_ui::qt::testing {

struct Hosted {
  App app;
  std::unique_ptr<Host> host;
  Hosted() {
    static int argc = 1;
    static char name[] = "korl-desktop";
    static char* argv[] = {name, nullptr};
    host = std::make_unique<Host>(app, argc, argv);
  }
  Window* open(std::shared_ptr<View> view, Size size = {400, 300}) {
    WindowOptions o = WindowOptions::titled("t");
    o.size = size;
    auto id = app.open_window(o, [view](App&, Window&) { return view; });
    if (!id) return nullptr;
    host->process_events();
    return app.window(*id);
  }
  // Runs the event loop until `done` holds or the time is up; whether it held. The time only
  // bounds a test that fails: what the tests wait for (a store's refresh, a hub's threads, a
  // child process) may be held up for seconds on a loaded machine, and korl promises no pace.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds within = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      host->process_events();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void run_for(std::chrono::milliseconds span) {
    run_until([] { return false; }, span);
  }
};

// A view made of one function.
struct Built : View {
  std::function<void(Frame&)> build;
  explicit Built(std::function<void(Frame&)> b) : build(std::move(b)) {}
  void render(Frame& f) override { build(f); }
};

using korl_ui::testing::place;

}  // namespace korl_ui::qt::testing
