/*
 * Checks when the application context delivers its effects: events, notifications, releases,
 * global changes and deferred work. Each test builds its own App, registers callbacks that record
 * into local variables, changes something and compares the record. Callbacks capture those locals
 * by reference, and delivery happens on the calling thread before the outermost call returns, so
 * results are checked without waiting.
 */
#include "desktop/ui/app.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korl_ui {
namespace {

struct AppCounter {
  int value = 0;
};
struct Changed {
  int to;
};

TEST(App, EventsEmittedInOneUpdateArriveAfterItInOrder) {
  App app;
  auto counter = app.make<AppCounter>();
  std::vector<std::string> seen;
  // The subscription has to stay in a variable: a discarded one would end at once and nothing
  // would be heard.
  auto sub = app.subscribe<Changed>(
      counter, [&](App&, const Changed& e) { seen.push_back("event " + std::to_string(e.to)); });
  app.update(counter, [&](AppCounter& c, EntityContext<AppCounter>& cx) {
    c.value = 1;
    cx.emit(Changed{1});
    c.value = 2;
    cx.emit(Changed{2});
    seen.push_back("update ends");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"update ends", "event 1", "event 2"}));

  // Nested updates deliver when the outermost one ends.
  seen.clear();
  auto other = app.make<AppCounter>();
  app.update(other, [&](AppCounter&, EntityContext<AppCounter>&) {
    // The inner update ends first, but the outer one still holds the queue, so event 3 comes after
    // "outer ends". Two entities are needed because one can't be updated inside its own update.
    app.update(counter, [&](AppCounter&, EntityContext<AppCounter>& cx) { cx.emit(Changed{3}); });
    seen.push_back("outer ends");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"outer ends", "event 3"}));
}

TEST(App, NotifyInsideAnObserverIsDeliveredAfterItNotWithinIt) {
  App app;
  auto counter = app.make<AppCounter>();
  int depth = 0, max_depth = 0, calls = 0;
  auto sub = app.observe(counter, [&](App& a) {
    ++calls;
    max_depth = std::max(max_depth, ++depth);
    // Only the first call notifies; without the guard each delivery would queue another. The
    // merged pair gives call 1 and this gives call 2, while a nested delivery would raise
    // max_depth to 2.
    if (calls == 1) a.notify(counter.id());  // a change made while observing
    --depth;
  });
  app.update(counter, [](AppCounter& c, EntityContext<AppCounter>& cx) {
    c.value = 1;
    cx.notify();
    cx.notify();  // two notifies of one update are delivered once
  });
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(max_depth, 1);
}

TEST(App, DroppedSubscriptionsAndEntitiesStopDelivery) {
  App app;
  int calls = 0;
  auto counter = app.make<AppCounter>();
  {
    auto sub = app.observe(counter, [&](App&) { ++calls; });
    app.notify(counter.id());
  }
  app.notify(counter.id());
  EXPECT_EQ(calls, 1);

  // A weak handle does not keep the entity; once the last strong one goes its observers go too.
  auto weak = counter.downgrade();
  // Detached, so only the entity's end can stop this observer.
  app.observe(counter, [&](App&) { ++calls; }).detach();
  // Taken before the move, since id() reads through the handle, which is empty afterwards.
  auto id = counter.id();
  { auto gone = std::move(counter); }
  EXPECT_FALSE(weak.upgrade().has_value());
  app.notify(id);
  EXPECT_EQ(calls, 1);
}

TEST(App, ReleaseObserversHearTheLastHandleGoAfterTheUpdateThatDroppedIt) {
  App app;
  std::vector<std::string> heard;
  auto counter = app.make<AppCounter>();
  auto other = app.make<AppCounter>();
  auto held = counter;
  auto sub = app.observe_release(counter, [&](App&) { heard.push_back("counter released"); });
  auto dropped = app.observe_release(other, [&](App&) { heard.push_back("other released"); });
  { auto gone = std::move(dropped); }
  counter = app.make<AppCounter>();
  EXPECT_TRUE(heard.empty());  // one strong handle is left
  app.update(other, [&](AppCounter&, EntityContext<AppCounter>&) {
    // Drops the last strong handle to the first counter while an update runs, so its release is
    // heard only after "update ends".
    held = app.make<AppCounter>();
    heard.push_back("update ends");
  });
  { auto gone = std::move(other); }
  EXPECT_EQ(heard, (std::vector<std::string>{"update ends", "counter released"}));
}

TEST(App, GlobalsTellTheirObserversOncePerUpdate) {
  struct Settings {
    bool dark = false;
  };
  App app;
  EXPECT_FALSE(app.has_global<Settings>());
  // Set before observing, so this change is not counted.
  app.set_global(Settings{});
  int calls = 0;
  auto sub = app.observe_global<Settings>([&](App& a) {
    ++calls;
    EXPECT_TRUE(a.global<Settings>().dark);
  });
  app.update_global<Settings>([](Settings& s, App& a) {
    s.dark = true;
    // Unlike an entity, a global may be updated inside its own update; both changes reach the
    // observer as one call.
    a.update_global<Settings>([](Settings& inner, App&) { inner.dark = true; });
  });
  EXPECT_EQ(calls, 1);
}

TEST(App, DeferredWorkRunsAfterTheCurrentEffectCycle) {
  App app;
  auto counter = app.make<AppCounter>();
  std::vector<std::string> order;
  auto sub = app.observe(counter, [&](App&) { order.push_back("observer"); });
  app.update(counter, [&](AppCounter&, EntityContext<AppCounter>& cx) {
    cx.app().defer([&](App&) { order.push_back("deferred"); });
    cx.notify();
    order.push_back("update");
  });
  EXPECT_EQ(order, (std::vector<std::string>{"update", "deferred", "observer"}));
  app.defer([&](App&) { order.push_back("at once"); });
  EXPECT_EQ(order.back(), "at once");
}

}  // namespace
}  // namespace korl_ui
