#include "desktop/views/workspace_test.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/sys/paths.hpp"
#include "desktop/sessions/replay.hpp"
#include "desktop/views/workspace_events.hpp"

namespace korl_desktop::views {
namespace {

using namespace workspace_testing;


// One step of a walk through the pages: navigate to a page, or step back or forward.
struct Move {
  enum { To, Back, Forward } kind;
  std::optional<Page> page = std::nullopt;
};
Move to(Page page) {
  return {Move::To, std::move(page)};
}
const Move back{Move::Back};
const Move forward{Move::Forward};

TEST_F(WorkspaceTest, WalksThroughTheHistory) {
  const Page a = Page::Toolchain, b = Page::Agents, c = board_page(std::nullopt);
  struct Case {
    const char* name;
    std::vector<Move> moves;
    Page page;
    std::vector<Page> back_list, forward_list;
  };
  const Case cases[] = {
      {"the current page again leaves the history alone", {to(Page::Home)}, Page::Home, {}, {}},
      {"a page may stand in the history several times",
       {to(a), to(b), to(a), to(b)},
       b,
       {Page::Home, a, b, a},
       {}},
      {"back and forward", {to(a), to(b), back, back, forward}, a, {Page::Home}, {b}},
      {"stepping with nothing there changes nothing", {back, forward}, Page::Home, {}, {}},
      {"navigating after stepping back forgets what lay ahead",
       {to(a), to(b), back, to(c)},
       c,
       {Page::Home, a},
       {}},
      {"the page stepped back to is not recorded twice",
       {to(a), to(b), back, to(b)},
       b,
       {Page::Home, a},
       {}},
      {"board keys that differ only in case are different pages",
       {to(board_page("ABC")), to(board_page("abc"))},
       board_page("abc"),
       {Page::Home, board_page("ABC")},
       {}},
      {"a key never equals no key",
       {to(c), to(board_page("abc")), to(c)},
       c,
       {Page::Home, c, board_page("abc")},
       {}},
  };
  for (const auto& k : cases) {
    reopen();  // a fresh history for each case
    for (const auto& m : k.moves) {
      if (m.kind == Move::To) workspace->navigate(*m.page);
      if (m.kind == Move::Back) workspace->go_back();
      if (m.kind == Move::Forward) workspace->go_forward();
    }
    EXPECT_EQ(workspace->page(), k.page) << k.name;
    EXPECT_EQ(workspace->history().back_list(), k.back_list) << k.name;
    EXPECT_EQ(workspace->history().forward_list(), k.forward_list) << k.name;
  }
}

TEST_F(WorkspaceTest, KeepsTheLastHundredPagesLeft) {
  // Board pages with 101 different keys, after Home: Home and the first key fall off the front.
  for (int i = 0; i <= 100; ++i) workspace->navigate(board_page(fmt::format("b{}", i)));
  const auto& left = workspace->history().back_list();
  ASSERT_EQ(left.size(), history::History<Page>::kLimit);
  EXPECT_EQ(left.front(), board_page("b0"));
  EXPECT_EQ(left.back(), board_page("b99"));
}

// Opening a project shows its page; once it is closed the window goes home, and stepping passes
// over its page for good. A board page with a key is usable while a board with that key, in any
// letter case, is present; without a key it always is.
TEST_F(WorkspaceTest, StepsOverPagesWhoseTargetIsGone) {
  const auto first = open("first");
  EXPECT_TRUE(until([&] { return workspace->page() == Page(page::Project{first}); }));
  const auto second = open("second");
  EXPECT_TRUE(until([&] { return workspace->page() == Page(page::Project{second}); }));
  workspace->navigate(Page::Agents);
  EXPECT_EQ(workspace->travel(), (Workspace::Travel{true, false}));

  // Closing a project that is not shown leaves the page alone.
  close(second);
  EXPECT_EQ(workspace->page(), Page::Agents);
  ASSERT_TRUE(workspace->go_back());
  EXPECT_EQ(workspace->page(), Page(page::Project{first}));
  EXPECT_EQ(workspace->history().back_list(), std::vector<Page>{Page::Home});
  EXPECT_EQ(workspace->history().forward_list(), std::vector<Page>{Page::Agents});

  // Closing the shown project goes home.
  close(first);
  EXPECT_EQ(workspace->page(), Page::Home);
  // Behind Home: Home itself, and the closed project's page: nothing usable, and both dropped.
  EXPECT_EQ(workspace->travel(), (Workspace::Travel{false, false}));
  EXPECT_FALSE(workspace->go_back());
  EXPECT_EQ(workspace->page(), Page::Home);
  EXPECT_TRUE(workspace->history().back_list().empty());

  // Board pages: one whose key matches the present board but for case, one that matches nothing,
  // and one without a key.
  plug(true);
  ASSERT_TRUE(until([&] { return !store().live.boards.empty(); }));
  const std::string key = store().live.boards.front().id;
  std::string other_case = key;
  for (auto& ch : other_case) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_NE(other_case, key);
  workspace->navigate(board_page(other_case));
  workspace->navigate(board_page("nowhere"));
  workspace->navigate(board_page(std::nullopt));
  workspace->navigate(board_page("also-nowhere"));
  EXPECT_EQ(workspace->page(), board_page("also-nowhere"));  // a gone target may be shown
  workspace->navigate(Page::Toolchain);
  ASSERT_TRUE(workspace->go_back());
  EXPECT_EQ(workspace->page(), board_page(std::nullopt));  // "also-nowhere" passed over
  ASSERT_TRUE(workspace->go_back());
  EXPECT_EQ(workspace->page(), board_page(other_case));  // "nowhere" passed over
  EXPECT_EQ(workspace->history().back_list(), std::vector<Page>{Page::Home});
  EXPECT_EQ(workspace->history().forward_list(),
            (std::vector<Page>{Page::Toolchain, board_page(std::nullopt)}));

  // Once the board is unplugged its page is gone too.
  plug(false);
  ASSERT_TRUE(until([&] { return store().live.boards.empty(); }));
  workspace->navigate(Page::Agents);
  workspace->navigate(Page::Toolchain);
  ASSERT_TRUE(workspace->go_back());
  ASSERT_TRUE(workspace->go_back());
  EXPECT_EQ(workspace->page(), Page::Home);
}

// What the store's events do to the page, and which ask for the person's attention: only a need,
// once for every time it is announced.
TEST_F(WorkspaceTest, FollowsTheStoresEvents) {
  const auto shown = open("shown");
  const auto other = open("other");
  using E = store::StoreEvent;
  const live::Need need{kWorkspaceSerial, other, 1, {}};
  struct Case {
    const char* name;
    E::Kind event;
    Page page;
    int attention;
  };
  const Case cases[] = {
      {"an opened project is shown", E::Opened{shown}, page::Project{shown}, 0},
      {"another project closing leaves the page", E::Closed{other}, page::Project{shown}, 0},
      {"a need asks for attention", E::NeedsYou{need}, page::Project{shown}, 1},
      {"and again when announced again", E::NeedsYou{need}, page::Project{shown}, 2},
      {"a board plugged in does not", E::BoardConnected{kWorkspaceSerial, "C3"}, page::Project{shown}, 2},
      {"the shown project closing goes home", E::Closed{shown}, Page::Home, 2},
      {"opening shows the project whatever page is shown", E::Opened{other}, page::Project{other},
       2},
  };
  workspace->navigate(Page::Agents);
  platform.attention = 0;
  for (const auto& c : cases) {
    app.update(workspace->store(),
               [&](store::Store&, store::Store::Context& cx) { cx.emit(E{c.event}); });
    EXPECT_EQ(workspace->page(), c.page) << c.name;
    EXPECT_EQ(platform.attention, c.attention) << c.name;
  }
}

// The store's events as toasts: each step's event, then every toast shown.
TEST_F(WorkspaceTest, TurnsTheStoresEventsIntoToasts) {
  using E = store::StoreEvent;
  const store::Report failed{"Could not reset C3", "It has no reset lines.", true};
  const live::Need need{kWorkspaceSerial, std::string("Codex"), 1,
                        korl_core::recover::HumanAction::DownloadMode};
  struct Case {
    const char* name;
    std::optional<E::Kind> event;  // none: the store's needs are read again
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"plugged in",
       E::BoardConnected{"C3WORK", "C3"},
       {"C3 plugged in|i|Open board|Open monitor"}},
      {"again, another case: the same toast",
       E::BoardConnected{"c3work", "C3"},
       {"C3 plugged in|i|Open board|Open monitor"}},
      {"unplugged, in its place", E::BoardGone{"C3WORK", "C3"}, {"C3 unplugged|i"}},
      {"a task",
       E::BoardTaskStarted{"C3WORK", "Resetting C3…"},
       {"C3 unplugged|i", "Resetting C3…|i*"}},
      {"its failure, in its place",
       E::BoardTaskDone{"C3WORK", failed, store::BoardTask::Reset},
       {"C3 unplugged|i", "Could not reset C3|e|Retry"}},
      // A failure stays until it is read, but not past the next try: closing the newest result
      // must not show an older, stale one under it.
      {"tried again: the old failure gives way",
       E::BoardTaskStarted{"C3WORK", "Resetting C3…"},
       {"C3 unplugged|i", "Resetting C3…|i*"}},
      {"and failed again: one failure, not two",
       E::BoardTaskDone{"C3WORK", failed, store::BoardTask::Reset},
       {"C3 unplugged|i", "Could not reset C3|e|Retry"}},
      {"an automatic recording of nothing says nothing",
       E::RecordingEmpty{"C3WORK", true},
       {"C3 unplugged|i", "Could not reset C3|e|Retry"}},
      {"one pruned",
       E::RecordingsPruned{1},
       {"C3 unplugged|i", "Could not reset C3|e|Retry",
        "Deleted an old recording|i|All recordings"}},
      {"a need of an agent",
       E::NeedsYou{need},
       {"C3 unplugged|i", "Could not reset C3|e|Retry", "Deleted an old recording|i|All recordings",
        "Codex's flash needs you: put C3WORK in download mode|w|Show board"}},
      {"the same need again: the same toast",
       E::NeedsYou{need},
       {"C3 unplugged|i", "Could not reset C3|e|Retry", "Deleted an old recording|i|All recordings",
        "Codex's flash needs you: put C3WORK in download mode|w|Show board"}},
      {"the store no longer lists it: its toast closes",
       std::nullopt,
       {"C3 unplugged|i", "Could not reset C3|e|Retry",
        "Deleted an old recording|i|All recordings"}},
  };
  for (const auto& c : cases) {
    app.update(workspace->store(), [&](store::Store&, store::Store::Context& cx) {
      if (c.event) {
        cx.emit(E{*c.event});
      } else {
        cx.notify();
      }
    });
    EXPECT_EQ(toasts(), c.shown) << c.name;
  }
}

// A result that comes again replaces the one before, which is stale by then, and comes to the
// front; results about other things stay.
TEST_F(WorkspaceTest, AResultTakesThePlaceOfTheStaleOneBeforeIt) {
  using E = store::StoreEvent;
  const auto emit = [&](E::Kind event) {
    app.update(workspace->store(),
               [&](store::Store&, store::Store::Context& cx) { cx.emit(E{std::move(event)}); });
  };
  const store::Report denied{"Could not let agents flash", "korl.toml is read-only.", true};
  const store::Report allowed{"Agents may flash C3", std::nullopt, false};
  const store::Report unrecorded{"Could not record C3", "Nothing is reading C3 right now.", true};
  emit(E::PolicyChanged{denied});
  emit(E::PolicyChanged{allowed});
  emit(E::Reported{unrecorded});
  emit(E::Reported{{"Could not delete 1000", "It is gone.", true}});
  emit(E::Reported{unrecorded});
  // The newest last, where it is seen in front.
  EXPECT_EQ(toasts(), (std::vector<std::string>{"Agents may flash C3|s",
                                                "Could not delete 1000|e",
                                                "Could not record C3|e"}));
}

// The events that each come as a toast of their own, one at a time on a fresh window.
TEST_F(WorkspaceTest, GivesOutcomesAToastOfTheirOwn) {
  using E = store::StoreEvent;
  const store::Report denied{"Could not let agents flash", "korl.toml is read-only.", true};
  struct Case {
    E::Kind event;
    std::string shown;
    std::string description;
  };
  const Case cases[] = {
      {E::Reported{{"Renamed the board", std::nullopt, false}}, "Renamed the board|s", ""},
      {E::PolicyChanged{denied}, "Could not let agents flash|e|Show details",
       "korl.toml is read-only."},
      {E::RecordingSaved{"C3WORK", "/r/1.jsonl", true},
       "Saved the recording of C3WORK|s|Open|All recordings",
       "Every run is recorded, as Settings asks. It is with the others on the Recordings page."},
      {E::RecordingSaved{"C3WORK", "/r/1.jsonl", false},
       "Saved the recording of C3WORK|s|Open|All recordings",
       "It is with the others on the Recordings page."},
      {E::RecordingEmpty{"C3WORK", false}, "Nothing was recorded|i",
       "C3WORK printed nothing while it was recording, so no file was kept."},
      {E::RecordingsPruned{3}, "Deleted 3 old recordings|i|All recordings",
       "They were past the age or space Settings keeps. Recordings you name are always kept."},
      {E::RecordingDeleted{"boot loop"}, "Deleted boot loop|i", ""},
      {E::RecordingStopped{"C3WORK", "/r/1.jsonl", true,
                           "Failed to write /r/1.jsonl: No space left on device", 141, 3'145'728},
       "The recording of C3WORK stopped|e|Open|All recordings",
       "Failed to write /r/1.jsonl: No space left on device. It keeps the 141 events recorded "
       "before then (3.0 MB)."},
      {E::RecordingStopped{"C3WORK", "", false, "Failed to write /r/2.jsonl: File too large", 0,
                           0},
       "The recording of C3WORK stopped|e",
       "Failed to write /r/2.jsonl: File too large. Nothing was recorded before then, so no file "
       "was kept."},
  };
  for (const auto& c : cases) {
    reopen();
    app.update(workspace->store(),
               [&](store::Store&, store::Store::Context& cx) { cx.emit(E{c.event}); });
    EXPECT_EQ(toasts(), std::vector<std::string>{c.shown});
    const auto& entries = workspace->toasts().manager().read().entries();
    if (entries.empty()) continue;
    EXPECT_EQ(entries.back().toast.description_.value_or(""), c.description) << c.shown;
  }
}

// The updater's toasts take one another's place while the last is still shown; one closed meanwhile
// is not brought back.
updater::UpdaterEvent news(updater::UpdaterEvent::Kind kind, std::string text = "",
                           bool retry = false,
                           std::optional<std::filesystem::path> linked = std::nullopt) {
  updater::UpdaterEvent event;
  event.kind = kind;
  event.text = std::move(text);
  event.retry = retry;
  event.linked = std::move(linked);
  return event;
}

TEST_F(WorkspaceTest, ShowsTheUpdatersNewsInOnePlace) {
  using K = updater::UpdaterEvent::Kind;
  const auto link = home.home() / ".local/bin/korl";
  struct Case {
    const char* name;
    updater::UpdaterEvent event;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"checking", news(K::Checking), {"Checking for updates…|i*"}},
      {"up to date, in its place", news(K::UpToDate, "1.4.0"), {"korl is up to date|s"}},
      {"ready", news(K::Ready, "1.5.0"), {"korl 1.5.0 is ready|s|Restart to update"}},
      {"a failure that a retry cannot help",
       news(K::Failed, "No network."),
       {"Could not update korl|e"}},
      {"one that it can",
       news(K::Failed, "Timed out.", true),
       {"Could not update korl|e|Try again"}},
      {"the tool linked",
       news(K::LinkFinished, "", false, link),
       {"Installed the korl command-line tool|s"}},
  };
  for (const auto& c : cases) {
    workspace->handle_updater_event(c.event);
    EXPECT_EQ(toasts(), c.shown) << c.name;
  }
  const auto& last = workspace->toasts().manager().read().entries().back().toast;
  EXPECT_EQ(last.description_,
            "~/.local/bin/korl now runs the korl inside this app, and updates with it.");

  const auto id = workspace->toasts().manager().read().entries().back().id;
  app.update(
      workspace->toasts().manager(),
      [&](ui::toast::ToastManager& m, ui::toast::ToastManager::Context& cx) { m.close(id, cx); });
  workspace->handle_updater_event(news(K::Checking));
  EXPECT_EQ(toasts(), std::vector<std::string>{"Checking for updates…|i*"});
  EXPECT_NE(workspace->toasts().manager().read().entries().back().id, id);
}

// A client's connect shows one toast from its start to its outcome; a second client has its own.
TEST_F(WorkspaceTest, ShowsEachClientsConnectionInOnePlace) {
  using C = korl_core::clients::Client;
  using CE = connections::ConnectionsEvent;
  const auto connections = *store().connections;
  const auto emit = [&](CE event) {
    app.update(connections, [&](connections::Connections&, connections::Connections::Context& cx) {
      cx.emit(std::move(event));
    });
  };
  connections::Outcome connected{"Connected Codex", std::nullopt, connections::Work::Connect, false,
                                 C::Codex};
  connections::Outcome refused{"Could not disconnect Cursor", "Its settings are not JSON.",
                               connections::Work::Disconnect, true, C::Cursor};
  emit(CE{CE::Started{C::Codex, connections::Work::Connect}});
  emit(CE{CE::Started{C::Cursor, connections::Work::Disconnect}});
  EXPECT_EQ(toasts(),
            (std::vector<std::string>{"Connecting Codex…|i*", "Disconnecting Cursor…|i*"}));
  emit(CE{CE::Finished{connected}});
  emit(CE{CE::Finished{refused}});
  EXPECT_EQ(toasts(), (std::vector<std::string>{"Connected Codex|s|Open AI agents page",
                                                "Could not disconnect Cursor|e|Show details"}));

  // The window draws them.
  auto& window = *app.window(app.windows().front());
  window.render();
  EXPECT_TRUE(window.rendered("toast-area/toasts"));
}

// With plugging toasts turned off a board coming and going shows nothing, while its tasks still
// do; with board-task toasts off too, they show nothing either.
TEST_F(WorkspaceTest, BoardToastsFollowTheNotificationSettings) {
  using E = store::StoreEvent;
  const auto shown = [&] { return workspace->toasts().manager().read().entries().size(); };
  const auto emit = [&](E::Kind event) {
    app.update(workspace->store(),
               [&](store::Store&, store::Store::Context& cx) { cx.emit(E{std::move(event)}); });
  };
  app.update_global<settings::SettingsStore>([](settings::SettingsStore& s, korl_ui::App&) {
    settings::update(s, [](settings::Settings& v) { v.notifications.board_connections = false; });
  });
  emit(E::BoardConnected{"C3WORK", "C3"});
  emit(E::BoardGone{"C3WORK", "C3"});
  EXPECT_EQ(shown(), 0u);
  emit(E::BoardTaskStarted{"C3WORK", "Resetting C3…"});
  EXPECT_EQ(shown(), 1u);
  app.update_global<settings::SettingsStore>([](settings::SettingsStore& s, korl_ui::App&) {
    settings::update(s, [](settings::Settings& v) { v.notifications.board_actions = false; });
  });
  emit(E::BoardTaskStarted{"OTHER", "Erasing other…"});
  emit(E::BoardTaskDone{"C3WORK", {"Reset C3", std::nullopt, false}, store::BoardTask::Reset});
  EXPECT_EQ(shown(), 1u);
}

// A recording under the home's recordings folder, two events long.
std::filesystem::path recording(const std::string& name) {
  const auto folder = korl_core::paths::sessions() / "c3work";
  std::filesystem::create_directories(folder);
  const auto path = folder / (name + ".jsonl");
  std::ofstream(path) << "{\"ts\":1,\"event\":\"reset\"}\n{\"ts\":9,\"event\":\"done\"}\n";
  return path;
}

// A recording shown is opened once however often it is shown; closing the replay that the
// window shows moves it to the recordings list, closing another leaves the page alone, and
// deleting a recording closes its replay first.
TEST_F(WorkspaceTest, ShowsAndClosesReplays) {
  const auto first_path = recording("1000"), second_path = recording("2000");
  const auto first = workspace->show_recording(first_path);
  EXPECT_EQ(workspace->show_recording(first_path), first);
  EXPECT_EQ(workspace->page(), Page(page::Recording{first}));
  EXPECT_EQ(workspace->history().back_list(), std::vector<Page>{Page::Home});
  const auto second = workspace->show_recording(second_path);
  EXPECT_NE(second, first);

  workspace->close_replay(first);
  EXPECT_EQ(workspace->page(), Page(page::Recording{second}));
  EXPECT_EQ(store().replays.size(), 1u);
  ASSERT_TRUE(workspace->go_back());  // over the closed replay's page
  EXPECT_EQ(workspace->page(), Page::Home);
  ASSERT_TRUE(workspace->go_forward());
  EXPECT_EQ(workspace->page(), Page(page::Recording{second}));

  workspace->close_replay(second);
  EXPECT_EQ(workspace->page(), Page::Recordings);
  EXPECT_TRUE(store().replays.empty());

  const auto third = workspace->show_recording(first_path);
  EXPECT_EQ(workspace->page(), Page(page::Recording{third}));
  workspace->delete_recording(first_path, "first");
  EXPECT_TRUE(store().replays.empty());
  EXPECT_EQ(workspace->page(), Page::Recordings);
  EXPECT_TRUE(workspace->travel().back);
  EXPECT_TRUE(until([&] { return !std::filesystem::exists(first_path); }));
}

// Play asked for while the replay still reads its file plays once it is read, rather than only
// showing everything.
TEST_F(WorkspaceTest, PlaysAReplayStillBeingRead) {
  const auto id = workspace->show_recording(recording("3000"));
  auto replay = store().replays.at(0).second;
  ASSERT_TRUE(std::holds_alternative<replay::Reading>(replay.read().state()));
  workspace->play_recording(id);
  EXPECT_TRUE(until([&] {
    const auto& state = replay.read().state();
    return std::holds_alternative<replay::Playing>(state) ||
           std::holds_alternative<replay::Ended>(state);
  }));
}

TEST(SessionGlyph, ColoursTheWorkingAndFailedPhases) {
  // Idle, Building, Flashing, Running, Cleaning, Done, Stopped, BoardBack, Failed.
  const std::optional<ui::Color> expected[] = {
      std::nullopt, ui::Color::Accent, ui::Color::Accent, ui::Color::Success, ui::Color::Accent,
      std::nullopt, std::nullopt,      std::nullopt,      ui::Color::Error};
  for (std::size_t phase = 0; phase < std::size(expected); ++phase)
    EXPECT_EQ(glyph_color(phase), expected[phase]) << phase;
  EXPECT_FALSE(session_glyph(nullptr).has_value());
}

// A button's handler dispatches the action with its payload on every click; a store button runs
// its operation on the store.
TEST_F(WorkspaceTest, ClickHandlersDispatchAndRunStoreOperations) {
  // The workspace toggles the popover the action names: open on the first click, closed on the
  // second.
  auto click = dispatch(TogglePopover(StatusPopover::Agents));
  auto& window = *app.window(app.windows().front());
  click({}, window, app);
  EXPECT_EQ(workspace->popover(), StatusPopover::Agents);
  click({}, window, app);
  EXPECT_EQ(workspace->popover(), std::nullopt);

  app.update(workspace->store(),
             [](store::Store& s, store::Store::Context&) { s.notice = "the hub is busy"; });
  on_store(workspace->store(), [](store::Store& s, store::Store::Context& cx) {
    s.dismiss_notice(cx);
  })({}, window, app);
  EXPECT_EQ(store().notice, std::nullopt);
}

// Stepping closes the open popover, and so does navigating, also to the page shown.
TEST_F(WorkspaceTest, NavigatingClosesThePopover) {
  workspace->set_popover(StatusPopover::Board);
  workspace->navigate(Page::Home);
  EXPECT_EQ(workspace->popover(), std::nullopt);
  workspace->navigate(Page::Toolchain);
  workspace->set_popover(StatusPopover::Agents);
  workspace->go_back();
  EXPECT_EQ(workspace->popover(), std::nullopt);
}

}  // namespace
}  // namespace korl_desktop::views

namespace korl_desktop::views::workspace_testing {
namespace {

// The element of the last frame whose id ends with `suffix`.
std::optional<korl_ui::Rect> laid_out(const korl_ui::Window& window, std::string_view suffix) {
  for (const auto& n : window.nodes()) {
    const std::string_view id = n.element_id;
    if (n.has_id && (id == suffix || id.ends_with("/" + std::string(suffix)))) return n.bounds;
  }
  return std::nullopt;
}

// At 720x480 the "plugged in" toast stood over the newest rows of the board's monitor for as long
// as it was shown: a page that ends in an output ends above the toasts while there are any, and
// takes the room back once they are gone.
TEST_F(WorkspaceTest, TheNewestOutputRowsStayClearOfTheToasts) {
  plug(true);
  ASSERT_TRUE(until([&] { return !store().live.boards.empty(); }));
  app.update(workspace->store(), [&](store::Store&, store::Store::Context& cx) {
    cx.emit(store::StoreEvent{store::StoreEvent::BoardConnected{kWorkspaceSerial, "C3"}});
  });
  ASSERT_EQ(toasts(), std::vector<std::string>{"C3 plugged in|i|Open board|Open monitor"});
  workspace->navigate(board_page(std::string(kWorkspaceSerial)));
  app.update(workspace->board_view(kWorkspaceSerial),
             [](board::BoardView& v, board::BoardView::Context& cx) { v.show_monitor(cx); });
  auto& window = *app.window(app.windows().front());
  const korl_ui::Size small{720, 480};
  for (int frame = 0; frame < 3; ++frame) window.draw(small);
  const auto toast = laid_out(window, "toast-area");
  const auto output = laid_out(window, "output");
  ASSERT_TRUE(toast && output);
  ASSERT_GT(toast->height, 0);
  EXPECT_LE(output->y + output->height, toast->y) << "the output ends above the toast";
  const float with_toast = output->height;

  app.update(workspace->toasts().manager(), [](ui::toast::ToastManager& m,
                                               ui::toast::ToastManager::Context& cx) {
    while (!m.entries().empty()) m.close(m.entries().front().id, cx);
  });
  for (int frame = 0; frame < 3; ++frame) window.draw(small);
  const auto alone = laid_out(window, "output");
  ASSERT_TRUE(alone);
  EXPECT_GT(alone->height, with_toast) << "the room is given back";
}

}  // namespace
}  // namespace korl_desktop::views::workspace_testing
