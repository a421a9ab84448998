// Driving a store on a manual test clock: the streams' pump comes round and the main thread runs
// what is due, until the test sees what it waits for.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "desktop/sessions/worker.hpp"
#include "desktop/store/store.hpp"
#include "desktop/ui/app.hpp"
#include "support/wait.hpp"

namespace korl_desktop::views::pump {

// One pump step of the test clock, and the main thread's work that is due.
inline void step(korl_ui::App& app, korl_ui::ManualClock& clock) {
  clock.advance(stream::kPumpEvery);
  app.foreground().run_until_idle();
}

// Steps until `done` holds; false when it never did.
inline bool until(korl_ui::App& app, korl_ui::ManualClock& clock,
                  const std::function<bool()>& done) {
  return korl_test::eventually([&] {
    step(app, clock);
    return done();
  });
}

// The project the store has open from that folder, if it has one.
inline std::optional<live::ProjectId> project_in(const store::Store& store,
                                                 const std::filesystem::path& folder) {
  for (const auto& p : store.projects)
    if (p.project.dir == folder) return p.id;
  return std::nullopt;
}

}  // namespace korl_desktop::views::pump
