/*
 * Checks the project page at two levels: first the function that turns a job's phase into the
 * status strip's words, then the whole page drawn in a window over a working store. The page tests
 * write a cargo project into a temporary home, open it through the store and, where a job is
 * needed, place a run session under the project's id and feed it updates by hand. What the page
 * does in return is read from the drawn texts and element ids, from the actions and navigation the
 * fixture records, and from the calls made to the platform. Updates reach the window only at the
 * next draw, so each apply is followed by one before anything is checked.
 */
#include "desktop/pages/project.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/project/context.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/pages/output_test.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/shell/wording/wording.hpp"

namespace korl_desktop::views {
namespace {

using namespace testing;
using project::Status;
using session::Job;
using store::testing::kSerial;
using StoreT = korl_desktop::store::Store;
namespace phase = session::phase;
namespace ev = korl_core::event;

// The current time is an argument of status_of, so the table needs neither a clock nor a window.
// Rows compare the whole Status, so an unexpected detail, tone or retry button fails just as a
// wrong title does.
TEST(ProjectStatus, EachPhaseSaysWhatTheJobDoes) {
  // 14 Dec 2026 15:00:00 UTC, and a run started at 09:05:07 that day and one the day before.
  const std::uint64_t now_ms = 1'797'260'400'000;
  // A fixed zone keeps the expected hours the same on a machine set to any other zone.
  const auto now = live::Now::at(now_ms, live::TimeZone::coordinated());
  // 5 h 54 min 53 s is 21,293 seconds; taken from 15:00:00 it leaves 09:05:07, still the same
  // calendar day as now, so the strip gives the time alone with its seconds.
  const std::int64_t today = std::int64_t(now_ms) - (5 * 3600 + 54 * 60 + 53) * 1000;
  // Exactly one day earlier, the same time of day falls on another date: the strip then says "Dec
  // 13 09:05", with the date added and the seconds dropped.
  const std::int64_t yesterday = today - 24 * 3600 * 1000;
  using Lead = Status::Lead;
  using Tone = Status::Tone;
  using Again = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    Job job;
    session::Phase phase;
    // Matters to the Idle rows, which name the board a Run would flash; the other rows leave it
    // empty and take their board from the fixed "Lab board" argument.
    project::RunBoard idle;
    Status status;
  };
  // Two pairs of rows are easy to misread. Stopped has its own sentence for each job, as only a
  // stopped Run leaves new firmware running. Failed offers its retry only when its second field,
  // the thing the person must do first, is empty: "Hold BOOT" gives no button, while nullopt on a
  // Build gives "Build again".
  const Case cases[] = {
      {Job::Run, phase::Idle{}, {project::RunBoard::Kind::Plugged, "Desk C3"},
       {"Ready. Run builds blinky, flashes it to Desk C3 and shows what it prints here.", {}, Lead::Dot,
        Tone::Neutral, {}}},
      {Job::Run, phase::Idle{}, {},
       {"Ready to build. Plug in a board to flash it too.", {}, Lead::Dot, Tone::Neutral, {}}},
      {Job::Build, phase::Building{"Starting cargo", 0}, {},
       {"Building", "compiling Starting cargo · 0 crates", Lead::Spinner, Tone::Neutral, {}}},
      {Job::Run, phase::Building{"esp-hal", 1}, {},
       {"Building", "compiling esp-hal · 1 crates", Lead::Spinner, Tone::Neutral, {}}},
      {Job::Flash, phase::Flashing{}, {},
       {"Flashing Lab board", "writing the firmware, then resetting the board", Lead::Spinner,
        Tone::Neutral, {}}},
      {Job::Run, phase::Running{today}, {},
       {"Running on Lab board", "since 09:05:07", Lead::SuccessDot, Tone::Success, {}}},
      {Job::Run, phase::Running{yesterday}, {},
       {"Running on Lab board", "since Dec 13 09:05", Lead::SuccessDot, Tone::Success, {}}},
      {Job::Clean, phase::Cleaning{}, {},
       {"Cleaning", "removing the build artifacts", Lead::Spinner, Tone::Neutral, {}}},
      {Job::Build, phase::Done{"Built in 4.2 s"}, {},
       {"Built in 4.2 s", {}, Lead::Done, Tone::Success, {}}},
      {Job::Run, phase::Stopped{}, {},
       {"Stopped. The board keeps running its firmware.", {}, Lead::Dot, Tone::Neutral, {}}},
      {Job::Build, phase::Stopped{}, {}, {"Build stopped.", {}, Lead::Dot, Tone::Neutral, {}}},
      {Job::Flash, phase::Stopped{}, {}, {"Stopped before flashing.", {}, Lead::Dot, Tone::Neutral, {}}},
      {Job::Clean, phase::Stopped{}, {}, {"Clean stopped.", {}, Lead::Dot, Tone::Neutral, {}}},
      {Job::Flash, phase::BoardBack{}, {},
       {"Lab board is back. Flash again to flash it.", {}, Lead::SuccessDot, Tone::Neutral,
        Again(std::pair<std::string, std::string>("board-back-run", "Flash again"))}},
      {Job::Run, phase::Failed{"The board did not answer.", "Hold BOOT", {}}, {},
       {"The board did not answer.", {}, Lead::Failed, Tone::Error, {}}},
      {Job::Build, phase::Failed{"cargo failed", std::nullopt, {}}, {},
       {"cargo failed", {}, Lead::Failed, Tone::Error,
        Again(std::pair<std::string, std::string>("retry-run", "Build again"))}},
  };
  // The expected title is printed with a failure, since the rows carry no name of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(project::status_of(c.job, c.phase, "blinky", "Lab board", c.idle, now), c.status)
        << c.status.title;
  }
  // A run whose board is unplugged is not green: it waits for the board to come back.
  EXPECT_EQ(project::status_of(Job::Run, phase::Running{today}, "blinky", "Lab board", {}, now, true),
            (Status{"Lab board is unplugged", "the run goes on once it is plugged back in",
                    Lead::Dot, Tone::Neutral, {}}));
}

// A project's page in a window, over the store at work.
struct ProjectPage : StorePage {
  // Empty until show() creates the page, so a test calls show() before it reads the view.
  std::optional<korl_ui::Entity<ProjectView>> view;
  // Clicks add up over a test and nothing clears the list, so an expectation names every action so
  // far, in order: a click on Run and then on Build leaves {"run", "build"}.
  std::vector<std::string> dispatched;
  std::vector<Page> navigated;

  ProjectPage() {
    // These handlers only note that an action arrived. A click can thus be checked for the job it
    // asks for without cargo or a flash being started.
    app.on_action<RunProject>([this](const RunProject&, korl_ui::App&) { dispatched.push_back("run"); });
    app.on_action<BuildProject>(
        [this](const BuildProject&, korl_ui::App&) { dispatched.push_back("build"); });
    app.on_action<FlashProject>(
        [this](const FlashProject&, korl_ui::App&) { dispatched.push_back("flash"); });
    app.on_action<Navigate>([this](const Navigate& n, korl_ui::App&) { navigated.push_back(n.page); });
  }
  ~ProjectPage() override {
    // The windows go first because their draw closure dereferences view; with the order turned
    // round, a window could still be open over an empty optional.
    for (const auto id : app.windows()) app.window_closed(id);
    view.reset();
  }
  // A cargo project with these files in the home, opened in the store.
  live::ProjectId open_project(const std::string& name, const std::string& cargo,
                               const std::string& korl = {}) {
    home.dir().write(name + "/Cargo.toml", cargo);
    // An empty text means no korl.toml at all, which is how a test gets a project with no board
    // bound.
    if (!korl.empty()) home.dir().write(name + "/korl.toml", korl);
    const auto folder = home.root() / name;
    act([&](StoreT& s, StoreT::Context& cx) { s.open_dir(folder, cx); });
    std::optional<live::ProjectId> id;
    // Opening finishes later, so this waits until the store lists the project. It is matched by
    // its folder and not by position, since a test may have several open. The check is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value; on a
    // timeout the caller gets a default id.
    EXPECT_TRUE(until([&] {
      for (const auto& p : now().projects)
        if (p.project.dir == folder) id = p.id;
      return id.has_value();
    }));
    return id.value_or(live::ProjectId{});
  }
  void show(live::ProjectId id) {
    view = ProjectView::create(app, *store, id);
    // The closure reads view at each draw instead of keeping the entity, so after another show()
    // it draws the newest page.
    open_page([this](korl_ui::Frame& f) { ProjectView::page(*view)(f); });
  }
  // A run session of the project that the test moves through its updates as a job's worker would.
  korl_ui::Entity<session::RunSession> session_of(live::ProjectId id) {
    auto s = app.make<session::RunSession>(app);
    act([&](StoreT& st, StoreT::Context& cx) {
      st.running.emplace(id, store::Running{s, {}, {}});
      // The page redraws when the store changes, so the store has to announce the new session for
      // an open page to pick it up.
      cx.notify();
    });
    return s;
  }
  // Passes all the updates in one call, so the page is never drawn between two updates of the same
  // list.
  void apply(const korl_ui::Entity<session::RunSession>& s, std::vector<session::Update> updates) {
    app.update(s, [&](session::RunSession& r, korl_ui::EntityContext<session::RunSession>& cx) {
      r.apply(std::move(updates), cx);
    });
  }
};

TEST_F(ProjectPage, ANewProjectOffersRunAndBuild) {
  const std::string board = label();
  // Known by its port alone, the board is "the board on" it inside the sentence.
  ASSERT_TRUE(board.starts_with("Board on ")) << board;
  const auto id = open_project("blinky", "[package]\nname = \"blinky\"\n");
  show(id);
  // The strip writes the label in lower case after "the": "Board on X" becomes "the board on X",
  // hence the "b" joined to the label without its first letter.
  EXPECT_TRUE(shows(*window, "Ready. Run builds blinky, flashes it to the b" + board.substr(1) +
                                 " and shows what it prints here."));
  EXPECT_TRUE(shows(*window, "No output yet"));
  ASSERT_TRUE(click("blank-run"));
  ASSERT_TRUE(click("blank-build"));
  EXPECT_EQ(dispatched, (std::vector<std::string>{"run", "build"}));

  ASSERT_TRUE(click("tab-problems"));
  draw();
  EXPECT_EQ(view->read().tab(), project::ProjectTab::Problems);
  EXPECT_TRUE(shows(*window, "No problems"));

  // Unplugging is noticed in the background, so the new sentence is waited for instead of being
  // checked after a single draw.
  plug(false);
  EXPECT_TRUE(until_shown("Ready to build. Plug in a board to flash it too."));
}

// The idle strip names the board a Run would flash: the one korl.toml binds (by id or by name),
// else the only one plugged in; a bound board that is away and several unbound ones are said as
// such, where it named the first board plugged in and Run then refused.
TEST_F(ProjectPage, TheReadyLineNamesTheBoardRunWouldFlash) {
  korl_test::PtyBoard other{"ttyACM5"};
  label();
  // The other board is listed first on purpose: code that simply took the first port would name
  // it, and the rows that expect "bench" would fail.
  const auto both = [&] {
    auto ports = nlohmann::ordered_json::array();
    ports.push_back({{"path", other.port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", "C3OTHER"}}},
                     {"description", "USB JTAG/serial debug unit"}});
    ports.push_back({{"path", board.port().string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", kSerial}}},
                     {"description", "USB JTAG/serial debug unit"}});
    ports_dir.write("ports.json", ports.dump());
  };
  const auto ready = [](const std::string& on) {
    return "Ready. Run builds lamp, flashes it to " + on + " and shows what it prints here.";
  };
  struct Case {
    const char* what;
    std::string korl_toml;
    bool two_boards;
    std::string says;
  };
  // The bound rows reach the same board by its id, its given name and its port's path, and all
  // expect the name "bench". The last two have no board to flash: one is bound to an absent id,
  // the other has two boards and no binding.
  const Case cases[] = {
      {"bound by its id, behind another board", "[board]\nid = \"c3bench\"\n", true,
       ready("bench")},
      {"bound by its name", "[board]\nid = \"bench\"\n", true, ready("bench")},
      {"bound by its port's path, behind another board",
       "[board]\nid = \"" + board.port().string() + "\"\n", true, ready("bench")},
      {"bound, not plugged in", "[board]\nid = \"AWAY0001\"\n", false,
       "Ready to build. Plug in AWAY0001 to flash it too."},
      {"unbound, two boards", "", true,
       "Ready to build. Several boards are plugged in and korl.toml binds none: put the id of the "
       "one to flash under [board] to flash it too."},
  };
  // Gives the fixture's board the name that the ready sentences expect, whichever way korl.toml
  // refers to it.
  home.dir().write("home/.korl/boards.toml",
                   std::string("[names]\n") + kSerial + " = \"bench\"\n");
  for (const auto& c : cases) {
    if (c.two_boards)
      both();
    else
      plug(true);
    // Earlier projects stay open, so each row needs a folder of its own, lamp-0 to lamp-4,
    // numbered by the row's place in the array; c must stay a reference for that subtraction to
    // work. The package is called lamp in all of them, and that is the name the sentence shows.
    const auto id = open_project(std::string("lamp-") + std::to_string(&c - cases),
                                 "[package]\nname = \"lamp\"\n", c.korl_toml);
    show(id);
    EXPECT_TRUE(until([&] {
      draw();
      // The sentence alone would not do: with only the bench board plugged in, the first row's
      // words would already be right. The count makes sure the new port list has been read.
      return now().live.boards.size() == (c.two_boards ? 2u : 1u) && shows(*window, c.says);
    })) << c.what;
  }
}

TEST_F(ProjectPage, TheJobsPhaseProblemsAndOutputShowAsTheyArrive) {
  label();
  const auto id = open_project("sensor", "[package]\nname = \"sensor\"\n");
  auto run = session_of(id);
  show(id);
  EXPECT_TRUE(shows(*window, "No output yet"));

  // A failure with a need withholds the retry until the need is resolved.
  apply(run, {session::Phase(phase::Failed{"Could not flash the board.", "Hold BOOT and press RESET",
                                           korl_core::recover::HumanAction::DownloadMode})});
  draw();
  EXPECT_TRUE(shows(*window, "Could not flash the board."));
  EXPECT_FALSE(find(*window, "retry-run"));
  // Resolving the need leaves the phase as Failed; only the obstacle to a retry goes away, and the
  // button appears at the next draw.
  app.update(run, [](session::RunSession& r, korl_ui::EntityContext<session::RunSession>& cx) {
    r.resolve_need(cx);
  });
  draw();
  ASSERT_TRUE(click("retry-run"));
  EXPECT_EQ(dispatched, std::vector<std::string>{"run"});

  // Problems: the count tag, in the error tone as soon as one is an error.
  korl_core::cargo::Diagnostic warning{"warning", "unused_variables", "unused variable: `x`",
                                       "src/main.rs", 7, 9, {}};
  apply(run, {session::Problem(warning)});
  draw();
  EXPECT_TRUE(shows(*window, "1"));
  apply(run, {session::Problem(session::Crash{"attempt to divide by zero", "src/main.rs:12"})});
  draw();
  EXPECT_TRUE(shows(*window, "2"));
  ASSERT_TRUE(click("tab-problems"));
  draw();
  EXPECT_TRUE(find(*window, "problems/problem-0"));
  EXPECT_TRUE(find(*window, "problems/problem-1"));
  EXPECT_TRUE(shows(*window, "warning unused_variables"));
  // File, line and column of the diagnostic joined by colons: 7 and 9 from the warning above.
  EXPECT_TRUE(shows(*window, "src/main.rs:7:9"));
  EXPECT_TRUE(shows(*window, "attempt to divide by zero"));

  // Output: the view comes with the first entry and is kept across renders and a clear.
  ASSERT_TRUE(click("tab-output"));
  apply(run, {session::Update(session::Port{board.port().string(), {}}),
              session::Phase(phase::Running{1000}),
              console::Entry{console::Event{ev::Event{ev::Line{"INFO - sensor up", {}, {}, {}}}, 0}}});
  draw();
  ASSERT_TRUE(view->read().output());
  // A handle kept from before the clear, compared at the end to show that the page still holds the
  // same output view and did not build a new one.
  const auto output = *view->read().output();
  EXPECT_TRUE(shows(*window, "INFO - sensor up"));
  EXPECT_TRUE(find(*window, "record-menu/record")) << "a running job's board can be recorded";
  app.update(run.read().console(),
             [](console::Console& c, korl_ui::EntityContext<console::Console>& cx) { c.clear(cx); });
  draw();
  EXPECT_TRUE(shows(*window, "No output yet"));
  // The port given earlier is still the session's; it is the move from Running to Done that takes
  // the record button away.
  apply(run, {session::Phase(phase::Done{"Ran for 3 s"}),
              console::Entry{console::Event{ev::Event{ev::Line{"bye", {}, {}, {}}}, 0}}});
  draw();
  EXPECT_TRUE(*view->read().output() == output);
  EXPECT_TRUE(shows(*window, "bye"));
  EXPECT_FALSE(find(*window, "record-menu/record")) << "only while the job runs on its board";
}

// A run that failed for a missing tool sends the person to the Toolchain page: the strip gives
// the way there beside the retry.
TEST_F(ProjectPage, AFailureForAMissingToolOffersTheToolchainPage) {
  label();
  const auto id = open_project("sensor", "[package]\nname = \"sensor\"\n");
  auto run = session_of(id);
  show(id);
  // The sentence comes from the shared wording, not from a literal here. Apart from it, this
  // failure and the "cargo failed" one below carry the same fields, so it is what the Toolchain
  // button depends on.
  apply(run, {session::Phase(phase::Failed{
                 wording::error(korl_core::Error{korl_core::error::ToolMissing{"espflash"}}),
                 std::nullopt, {}})});
  draw();
  EXPECT_TRUE(shows(*window, "espflash is not installed. Install the toolchain on the Toolchain page."));
  EXPECT_TRUE(find(*window, "retry-run"));
  ASSERT_TRUE(click("open-toolchain"));
  EXPECT_EQ(navigated, std::vector<Page>{Page::Toolchain});

  // Other failures have nothing to do with the toolchain.
  apply(run, {session::Phase(phase::Failed{"cargo failed", std::nullopt, {}})});
  draw();
  EXPECT_FALSE(find(*window, "open-toolchain"));
}

// No Cargo.lock is written, so the crates listed are the requirements from Cargo.toml, and the
// page has to say so.
TEST_F(ProjectPage, DetailsGatherTheCratesAndCopyTheAgentContext) {
  const std::string board_label = label();
  const auto id = open_project(
      "lamp",
      "[package]\nname = \"lamp\"\nversion = \"0.1.0\"\n\n[dependencies]\nesp-hal = "
      "{ version = \"1.0.0\", features = [\"esp32c3\", \"unstable\"] }\n",
      "[board]\nid = \"c3bench\"\n");
  show(id);
  ASSERT_TRUE(click("tab-details"));
  draw();
  EXPECT_TRUE(shows(*window, "Reading Cargo.lock…"));
  ASSERT_TRUE(until_shown(
      "Not built yet, so these are the requirements in Cargo.toml; a build pins exact versions."))
      << ::testing::PrintToString(testing::texts(*window));
  EXPECT_TRUE(shows(*window, "esp-hal"));
  EXPECT_TRUE(shows(*window, "esp32c3, unstable"));
  EXPECT_TRUE(shows(*window, "Build the project once to see the examples that match its esp-hal version."));
  EXPECT_TRUE(shows(*window, board_label + " · plugged in on " + board.port().string()))
      << "the bound id found whatever its letter case";
  // korl.toml sets nothing but the id, so "flash yes · erase no" shows the permissions that apply
  // by default.
  EXPECT_TRUE(shows(*window, "c3bench · flash yes · erase no")) << "the bound board by default";
  EXPECT_TRUE(shows(*window, "unknown chip"));

  ASSERT_TRUE(click("copy-context"));
  draw();
  EXPECT_TRUE(shows(*window, "Copying…"));
  ASSERT_TRUE(until_shown("Copied"));
  // Builds the same Markdown directly from the store's state, so the clipboard must match it to
  // the letter. Comparing the full list of calls also shows that one click copies once.
  auto expected = (*now().agent_context(id))();
  ASSERT_TRUE(expected);
  EXPECT_EQ(platform.calls, std::vector<std::string>{"clipboard " + *expected});

  ASSERT_TRUE(click("reveal"));
  EXPECT_EQ(platform.calls.back(), "reveal " + (home.root() / "lamp").string());
  ASSERT_TRUE(click("project-board"));
  ASSERT_EQ(navigated.size(), 1u);
  // The page opened is named by the id as korl.toml spells it.
  EXPECT_EQ(navigated[0], Page(page::Board{"c3bench"}));

  ASSERT_TRUE(click("close-project"));
  // The view keeps only the project's id, so it can outlive the project and must draw a sentence
  // in its place.
  EXPECT_TRUE(until_shown("This project is no longer open."));
  EXPECT_TRUE(now().projects.empty());
}

// The unclosed bracket makes korl.toml unreadable while Cargo.toml stays valid: the project still
// opens, its config holds an error in place of values, and the tab treats the board as unbound,
// with no button leading to it.
TEST_F(ProjectPage, DetailsSayWhatCouldNotBeRead) {
  const auto id = open_project("broken", "[package]\nname = \"broken\"\n", "[board\nid = 1\n");
  show(id);
  ASSERT_TRUE(click("tab-details"));
  ASSERT_TRUE(until_shown("none bound (set id under [board] in korl.toml)"));
  const auto* opened = now().project(id);
  ASSERT_TRUE(opened);
  ASSERT_FALSE(opened->config);
  EXPECT_TRUE(shows(*window, opened->config.error())) << "the sentence in a banner";
  EXPECT_FALSE(find(*window, "project-board"));
}

}  // namespace
}  // namespace korl_desktop::views
