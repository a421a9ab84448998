#include "desktop/ui/first_frame.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "desktop/ui/window.hpp"

namespace korl_ui {
namespace {

// Whether a window has drawn a frame, and the work waiting for one. The global is put in place
// by the first request and changed through its pointer afterwards: a change of a global draws
// every window again, and a frame must not cause another.
struct FirstFrame {
  struct State {
    bool drawn = false;
    std::vector<std::function<void()>> waiting;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace

Task after_first_frame(App& app, std::function<void(App&)> work) {
  auto task = std::make_shared<detail::TaskState>();
  auto run = [&app, task, work = std::move(work)] {
    if (task->cancelled) return;
    task->finished = true;
    app.batch([&] { work(app); });
  };
  if (!app.has_global<FirstFrame>()) {
    FirstFrame first;
    // Frames drawn before anyone asked count too.
    for (auto id : app.windows())
      if (auto* w = app.window(id); w && w->viewport().width > 0) first.state->drawn = true;
    app.set_global(std::move(first));
  }
  auto& state = *app.global<FirstFrame>().state;
  if (app.platform() == nullptr || state.drawn)
    app.foreground().post(std::move(run));
  else
    state.waiting.push_back(std::move(run));
  return Task(task);
}

void frame_drawn(App& app) {
  if (!app.has_global<FirstFrame>()) return;  // nobody waits, and a later request looks
  auto& state = *app.global<FirstFrame>().state;
  if (state.drawn) return;
  state.drawn = true;
  // Posted, not run: the frame is drawn inside the paint that puts it on screen, and the work
  // comes after that paint has returned.
  for (auto& work : std::exchange(state.waiting, {})) app.foreground().post(std::move(work));
}

}  // namespace korl_ui
