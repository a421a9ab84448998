// Run sessions end to end: a real firmware project, the fake cargo and flashing tools, a real hub
// over a pseudo-terminal board, real worker threads, and the pump driven on the test clock.
#include "desktop/sessions/run_session.hpp"

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hub/hub.hpp"
#include "core/model/espflash.hpp"
#include "core/project/cargo.hpp"
#include "desktop/shell/settings/store.hpp"
#include "support/board_firmware.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::session {
namespace {

using namespace std::chrono_literals;
namespace event = korl_core::event;
namespace fs = std::filesystem;
namespace output = korl_test::board_output;
using console::NoteKind;
using korl_core::hub::Hub;
using korl_core::recover::HumanAction;

// What cargo's build prints: a crate compiled, a warning and the closing summary.
constexpr const char* kBuildScript = R"(
if [ "$1" = build ]; then
  echo '   Compiling sensor v0.1.0 (/tmp/sensor)' >&2
  echo '{"reason":"compiler-message","message":{"level":"warning","code":{"code":"unused_variables"},"message":"unused variable: `x`","spans":[{"file_name":"src/main.rs","line_start":4,"column_start":9,"is_primary":true}],"rendered":"warning: unused variable"}}'
  echo '{"reason":"compiler-message","message":{"level":"warning","message":"1 warning emitted","spans":[],"rendered":"warning: 1 warning emitted"}}'
  exit 0
fi
)";
// The flash: the bootloader stays silent unless spoken to at 115200 baud.
constexpr const char* kFlashScript = R"(
if [ "$1" = espflash ]; then
  if ! printf '%s\n' "$@" | grep -qx 115200; then
    echo '[ERROR espflash::connection] Failed to connect to the device' >&2
    exit 1
  fi
  echo 'App/part. size:    524,288/4,128,768 bytes, 12.70%' >&2
  echo '[INFO] Flashing has completed!' >&2
  exit 0
fi
)";

// Declaration order carries the lifetimes. `home` comes first because `extra` builds its path from
// it, `app` needs `clock`, `session` needs `app`, and `phases` precedes `watching` so that the
// observer writing to it is dropped before it. Destruction runs in reverse, after the destructor's
// body.
struct RunTest : ::testing::Test {
  korl_test::TempHome home;
  korl_test::FakePrograms fakes;
  korl_test::PtyBoard board{"ttyACM0"};
  korl_test::BoardFirmware firmware;
  // The variable is set before the constructor's body writes the file it names. The unplugged case
  // in AFlashThatNeedsAPersonSaysWhatToDo later rewrites that file.
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (home.root() / "ports.json").string()};
  std::shared_ptr<Hub> hub = Hub::with_system();
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock};
  korl_ui::Entity<RunSession> session = app.make<RunSession>(app);
  std::vector<Phase> phases;  // each phase the session showed, in order
  korl_ui::Subscription watching = app.observe(session, [this](korl_ui::App&) {
    const Phase& now = session.read().phase();
    // Whole values are compared, not just kinds, so a Building phase with new contents is recorded
    // again and one kind can fill several entries in a row.
    if (phases.empty() || phases.back() != now) phases.push_back(now);
  });

  // No worker of a test outlives its home and its fakes.
  ~RunTest() override {
    // The stop must precede the wait: a Run job follows its board until told to stop, so without
    // it the wait below would use up its whole limit and fail.
    app.update(session, [](RunSession& r, auto& cx) { r.stop(cx); });
    EXPECT_TRUE(stream::wait_for_workers(korl_test::kPatience));
  }
  RunTest() {
    korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"espflash", "cargo-espflash"});
    firmware = korl_test::BoardFirmware::project(fs::canonical(home.root()) / "sensor");
    // The id repeats the serial_number of the port listed below. TwoFlashesOfOneBoardTakeTurns
    // gives the same id to a second project so that both mean one board.
    home.dir().write("sensor/korl.toml", "[board]\nid = \"C3SENSOR\"\n");
    auto ports = nlohmann::ordered_json::array();
    ports.push_back(korl_core::espflash::Port{
        .path = board.port().string(),
        .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "C3SENSOR"},
        .description = "USB JTAG/serial debug unit"});
    home.dir().write("ports.json", ports.dump());
    // One reset yields a boot, the line READY and then a panic, so following the board is enough
    // to produce a Crash problem.
    board.on_reset(output::boot("READY") + output::panic(firmware, "sensor channel out of range"));
    settings::LoadResult loaded;
    loaded.saving = false;
    app.set_global(settings::SettingsStore("unused.toml", std::move(loaded)));
    // Each part tests $1 and exits, so the joined text acts as one cargo that answers both `build`
    // and `espflash`. A test that needs other behaviour calls script() again.
    fakes.script("cargo", std::string(kBuildScript) + kFlashScript);
  }

  korl_core::cargo::Project project(const fs::path& dir) {
    auto opened = korl_core::cargo::Project::open(dir);
    EXPECT_TRUE(opened) << opened.error().debug();
    return *opened;
  }
  // With `clear` false the console keeps the notes of the job before, which
  // AFailedBuildKeepsItsDiagnosticsAndACleanKeepsTheProblems relies on.
  void start(Job job, bool clear = true) { start(session, job, firmware.root, clear); }
  // The project is opened anew and the `hub` member is read at each call, so a test that swaps the
  // hub first has the next job run on the new one.
  void start(const korl_ui::Entity<RunSession>& s, Job job, const fs::path& dir,
             bool clear = true) {
    app.update(s, [&](RunSession& r, auto& cx) { r.start(job, project(dir), hub, 115200, clear, cx); });
  }
  void stop() {
    app.update(session, [](RunSession& r, auto& cx) { r.stop(cx); });
  }
  // Moves the test clock on in pump steps until `done` holds; the workers run on real time.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds within = std::chrono::seconds(30)) {
    return korl_test::eventually(
        [&] {
          // One step equals the pump's interval, so the round armed last becomes due;
          // run_until_idle() then runs it and `done` sees the batch it applied. Without the step
          // no update from a worker would ever reach the session.
          clock->advance(stream::kPumpEvery);
          app.foreground().run_until_idle();
          return done();
        },
        within);
  }
  template <typename P>
  bool in(const korl_ui::Entity<RunSession>& s) const {
    return std::holds_alternative<P>(s.read().phase());
  }
  bool ended(const korl_ui::Entity<RunSession>& s) const {
    // Idle is excluded so that a session that never started does not count as ended. Tests that
    // reuse the session also depend on start() leaving the old ending at once, or the next
    // pump_until would return on the former job's phase.
    return !working(s.read().phase()) && !in<phase::Idle>(s);
  }
  bool ended() const { return ended(session); }
  // Copies are returned, so a test can keep them while later pumping adds to the console.
  std::vector<console::Note> notes() const {
    std::vector<console::Note> out;
    for (const auto& e : session.read().console().read().entries()) {
      if (auto* n = e.note()) out.push_back(*n);
    }
    return out;
  }
  bool has_note(NoteKind kind, std::string_view title) const {
    auto all = notes();
    return std::any_of(all.begin(), all.end(),
                       [&](const auto& n) { return n.kind == kind && n.title == title; });
  }
  // The pointer leads into the console's own entries. Use it before the next pump, start or stop,
  // which may change them.
  template <typename E>
  const E* first_event() const {
    for (const auto& e : session.read().console().read().entries()) {
      if (auto* ev = e.event()) {
        if (auto* found = std::get_if<E>(ev)) return found;
      }
    }
    return nullptr;
  }
  bool has_line(std::string_view text) const {
    for (const auto& e : session.read().console().read().entries()) {
      auto* ev = e.event();
      // Entries that are notes, and events of other kinds, give a null `line` and are passed over.
      auto* line = ev ? std::get_if<event::Line>(ev) : nullptr;
      if (line && line->text == text) return true;
    }
    return false;
  }
  // Compares only the kind, ignoring a phase's contents. A kind that was never shown gives
  // phases.size(), which is larger than any real index, so a missing phase fails a check that it
  // came before another.
  size_t phase_index(size_t kind) const {
    for (size_t i = 0; i < phases.size(); ++i) {
      if (phases[i].index() == kind) return i;
    }
    return phases.size();
  }
  // The flashes the tool was asked for, with their speeds.
  std::vector<std::string> flash_bauds() const {
    std::vector<std::string> out;
    for (const auto& call : fakes.calls("cargo")) {
      // Build calls go through the same fake cargo and are skipped here.
      if (call.args.empty() || call.args[0] != "espflash") continue;
      auto it = std::find(call.args.begin(), call.args.end(), "--baud");
      // A call without --baud, or with nothing after it, is recorded as "default". The size of the
      // result is therefore also the number of flashes started.
      out.push_back(it != call.args.end() && it + 1 != call.args.end() ? *(it + 1) : "default");
    }
    return out;
  }
};

TEST_F(RunTest, RunBuildsFlashesWithOneRetryAndFollowsTheBoardUntilStopped) {
  start(Job::Run);
  // start() sets this phase itself; nothing has been pumped yet.
  EXPECT_EQ(session.read().phase(), (Phase{phase::Building{"Starting cargo", 0}}));
  // The three conditions arrive in separate updates, so they are awaited together. Checking the
  // crash as soon as Running appears would race with the board's output.
  ASSERT_TRUE(pump_until([&] {
    const auto& problems = session.read().problems();
    return in<phase::Running>(session) &&
           std::any_of(problems.begin(), problems.end(),
                       [](const Problem& p) { return std::holds_alternative<Crash>(p); }) &&
           has_line("READY");
  })) << notes().size();

  // Building, Flashing and Running in that order.
  EXPECT_LT(phase_index(phases.front().index()), phase_index(Phase(phase::Flashing{}).index()));
  // This also proves that Flashing was shown at all: if it were missing, its index would be
  // phases.size() and the comparison would fail.
  EXPECT_LT(phase_index(Phase(phase::Flashing{}).index()),
            phase_index(Phase(phase::Running{}).index()));
  EXPECT_EQ(session.read().port(), board.port().string());
  // The first call has no argument 115200, so kFlashScript fails it as a silent bootloader; the
  // second passes it and succeeds.
  EXPECT_EQ(flash_bauds(), (std::vector<std::string>{"default", "115200"}));

  auto all = notes();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].kind, NoteKind::Build);
  EXPECT_TRUE(all[0].title.starts_with("Built in ")) << all[0].title;
  // The script prints two warning messages, but the second is cargo's "1 warning emitted" summary,
  // with no code and no spans, so the count is 1.
  EXPECT_TRUE(all[0].title.ends_with(" s, 1 warning")) << all[0].title;
  EXPECT_TRUE(all[0].detail && all[0].detail->find(" of ") != std::string::npos);
  // The time is taken from the note itself because it cannot be predicted; everything else in the
  // note is compared.
  EXPECT_EQ(all[1], (console::Note{"The bootloader did not answer; trying again at 115200 baud",
                                   std::nullopt, all[1].time, NoteKind::Failed}));
  EXPECT_EQ(all[2].title, "Flashed");
  EXPECT_EQ(all[2].kind, NoteKind::Flash);
  EXPECT_NE(first_event<event::Boot>(), nullptr);
  EXPECT_TRUE(has_line("sensor 2 did not answer, retrying"));

  // The warning is a problem, the summary is not; the panic is located in the firmware's source.
  // (The board boots when its port opens and again after the flash: a crash for each boot.)
  const auto& problems = session.read().problems();
  // A lower bound, because the number of crashes depends on how many boots had been read when the
  // wait ended. The warning comes first since the build precedes the flash.
  ASSERT_GE(problems.size(), 2u);
  auto* warning = std::get_if<korl_core::cargo::Diagnostic>(&problems[0]);
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->message, "unused variable: `x`");
  auto* crashed = std::get_if<Crash>(&problems[1]);
  ASSERT_NE(crashed, nullptr);
  EXPECT_NE(crashed->message.find("sensor channel out of range"), std::string::npos)
      << crashed->message;
  // The first frame with a source file, resolved from the firmware's debug information: where
  // the panic message says it panicked.
  EXPECT_EQ(crashed->location, "src/sensor.rs:12");
  const auto* panic = first_event<event::Panic>();
  ASSERT_NE(panic, nullptr);
  // One named frame is enough to show that addresses were resolved; frames without a function are
  // allowed.
  EXPECT_TRUE(std::any_of(panic->frames.begin(), panic->frames.end(),
                          [](const event::Frame& f) { return f.function.has_value(); }));

  // The board never ends the job, not even by panicking, so only this stop takes the session out
  // of Running.
  stop();
  ASSERT_TRUE(pump_until([&] { return ended(); }));
  EXPECT_EQ(session.read().phase(), Phase{phase::Stopped{}});
  EXPECT_EQ(notes().back().title, "Stopped watching. The board keeps running its firmware.");
  EXPECT_EQ(notes().back().kind, NoteKind::Stopped);
}

TEST_F(RunTest, AFlashReportsItsSizeAndTimeAndAStopDuringTheFlashDoesNotUndoIt) {
  // Two marker files make the timing certain: the tool creates `started` and then waits for `go`,
  // so the stop below lands while the flash is running.
  const fs::path started = home.root() / "flash.started";
  const fs::path go = home.root() / "flash.go";
  fakes.script("cargo", std::string(kBuildScript) +
                            fmt::format("if [ \"$1\" = espflash ]; then\n"
                                        "  touch '{}'\n"
                                        "  while [ ! -e '{}' ]; do sleep 0.02; done\n"
                                        "  echo 'App/part. size:    524,288/4,128,768 bytes' >&2\n"
                                        "  exit 0\nfi\n",
                                        started.string(), go.string()));
  start(Job::Flash);
  ASSERT_TRUE(pump_until([&] { return fs::exists(started); }));
  stop();
  // Only the file's existence matters to the script. The temporary stream closes at the end of the
  // statement.
  std::ofstream(go).put('\n');
  ASSERT_TRUE(pump_until([&] { return ended(); }));
  auto* done = std::get_if<phase::Done>(&session.read().phase());
  ASSERT_NE(done, nullptr) << notes().back().title;
  // 524,288 bytes / 1024 = 512 KB, from the size line the script prints. The seconds vary, so only
  // the start and the end of the summary are checked.
  EXPECT_TRUE(done->summary.starts_with("Flashed 512 KB in ")) << done->summary;
  EXPECT_TRUE(done->summary.ends_with(" s")) << done->summary;
  EXPECT_TRUE(has_note(NoteKind::Flash, "Flashed"));
  // This note belongs to a stop that comes while the job is still building, as in
  // EndingsTellAStopFromAFailure.
  EXPECT_FALSE(has_note(NoteKind::Stopped, "Stopped before flashing."));
}

// The application quits while a job flashes: it raises every stop flag and has the hub stop its
// flashes, and then no flashing tool, nor anything the tool started, still holds the port.
TEST_F(RunTest, QuittingEndsAFlashUnderWayWithEverythingItStarted) {
  const fs::path pids = home.root() / "flash.pids";
  // `$$` is the tool's shell and `$!` its background sleep. Both ids go to a side file that is
  // then renamed, so the test cannot find the file half written. `wait` keeps the tool alive until
  // it is ended from outside.
  fakes.script("cargo", std::string(kBuildScript) +
                            fmt::format("if [ \"$1\" = espflash ]; then\n"
                                        "  sleep 60 & echo $$ $! > '{0}.new'; mv '{0}.new' '{0}'\n"
                                        "  wait\n"
                                        "fi\n",
                                        pids.string()));
  start(Job::Flash);
  ASSERT_TRUE(pump_until([&] { return fs::exists(pids); }));
  // The stop flag alone lets a running flash finish, as the test before shows; stop_flashes() is
  // what ends the tool.
  stop();
  hub->stop_flashes(std::chrono::seconds(10));
  // No pumping is needed here: the workers send to an unbounded channel, so they can finish while
  // the main thread only waits.
  ASSERT_TRUE(stream::wait_for_workers(korl_test::kPatience));
  std::ifstream started(pids);
  pid_t tool = 0;
  pid_t child = 0;
  ASSERT_TRUE(started >> tool >> child);
  EXPECT_FALSE(korl_test::process_runs(tool));
  EXPECT_FALSE(korl_test::process_runs(child)) << "the flashing tool's child outlived the quit";
  ::kill(child, SIGKILL);
}

// The application decided to quit while a job still builds (a signal came, Quit was answered):
// the build ends, and no flashing tool starts for a flash nobody wants any more. Each job: the
// session ends stopped, nothing was flashed.
TEST_F(RunTest, AJobWhoseBuildEndsAfterTheAppRefusesWritesFlashesNothing) {
  const fs::path started = home.root() / "build.started";
  const fs::path go = home.root() / "build.go";
  // The build blocks until `go` exists. kFlashScript is still appended so that a flash started by
  // mistake would work and show up among the calls, not fail for another reason.
  fakes.script("cargo", fmt::format("if [ \"$1\" = build ]; then\n"
                                    "  touch '{}'\n"
                                    "  while [ ! -e '{}' ]; do sleep 0.02; done\n"
                                    "  exit 0\nfi\n",
                                    started.string(), go.string()) +
                            kFlashScript);
  for (Job job : {Job::Flash, Job::Run}) {
    SCOPED_TRACE(std::string(display_name(job)));
    // Markers left from the first job would make the second look started too early and let its
    // build finish without waiting.
    fs::remove(started);
    fs::remove(go);
    // The refusal below is made on a hub, so each job gets a fresh one and meets it only in the
    // middle of its build.
    hub = Hub::with_system();
    start(job);
    ASSERT_TRUE(pump_until([&] { return fs::exists(started); }));
    // The order matters: refuse while the build is held, then release it, so that the build ends
    // after the refusal.
    hub->refuse_new_flashes();
    std::ofstream(go).put('\n');
    ASSERT_TRUE(pump_until([&] { return ended(); }));
    // Stopped rather than Failed, although this test never calls stop().
    EXPECT_TRUE(std::holds_alternative<phase::Stopped>(session.read().phase()))
        << notes().back().title;
    for (const auto& call : fakes.calls("cargo")) {
      EXPECT_NE(call.args.at(0), "espflash") << "a flash started after the app refused writes";
    }
  }
}

// How jobs end: stopped only when the person stopped them; a child that something else killed
// is a failure that says so.
TEST_F(RunTest, EndingsTellAStopFromAFailure) {
  const fs::path started = home.root() / "cargo.started";
  // The marker appears before the sleep, so once it is seen the child is running and a stop has
  // something to interrupt.
  const std::string wait_for_stop =
      fmt::format("touch '{}'; sleep 30", started.string());
  struct Case {
    const char* what;
    Job job;
    std::string script;
    // Whether the test stops the job; it also decides which kind of note is expected, Stopped or
    // Failed.
    bool stop;
    Phase phase;
    std::string note;
  };
  // The killed cases signal their own shell with `$$`, after touching the marker. Their expected
  // Failed phases have an empty need and action, since a person has nothing to do at the board.
  const Case cases[] = {
      {"build stopped", Job::Build, "[ \"$1\" = build ] && { " + wait_for_stop + "; }", true,
       phase::Stopped{}, "Build stopped."},
      {"run stopped while building", Job::Run, "[ \"$1\" = build ] && { " + wait_for_stop + "; }",
       true, phase::Stopped{}, "Stopped watching. The board keeps running its firmware."},
      {"flash stopped while building", Job::Flash,
       "[ \"$1\" = build ] && { " + wait_for_stop + "; }", true, phase::Stopped{},
       "Stopped before flashing."},
      {"clean stopped", Job::Clean, "[ \"$1\" = clean ] && { " + wait_for_stop + "; }", true,
       phase::Stopped{}, "Clean stopped."},
      {"build killed by the system", Job::Build,
       "[ \"$1\" = build ] && { touch '" + started.string() + "'; kill -9 $$; }", false,
       phase::Failed{"cargo build was killed by signal 9 (SIGKILL).", {}, {}},
       "cargo build was killed by signal 9 (SIGKILL)."},
      {"clean killed by the system", Job::Clean,
       "[ \"$1\" = clean ] && { touch '" + started.string() + "'; kill -SEGV $$; }", false,
       phase::Failed{"cargo clean was killed by signal 11 (SIGSEGV).", {}, {}},
       "cargo clean was killed by signal 11 (SIGSEGV)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(started);
    // The scripts answer a single subcommand; the closing `exit 0` lets a call with another one
    // succeed instead of returning the failed test's status.
    fakes.script("cargo", c.script + "\nexit 0\n");
    start(c.job);
    ASSERT_TRUE(pump_until([&] { return fs::exists(started); }));
    if (c.stop) stop();
    ASSERT_TRUE(pump_until([&] { return ended(); }));
    EXPECT_EQ(session.read().phase(), c.phase);
    // Guards the back() calls below, which are undefined on an empty vector.
    ASSERT_FALSE(notes().empty());
    EXPECT_EQ(notes().back().title, c.note);
    EXPECT_EQ(notes().back().kind, c.stop ? NoteKind::Stopped : NoteKind::Failed);
  }
}

TEST_F(RunTest, AFailedBuildKeepsItsDiagnosticsAndACleanKeepsTheProblems) {
  // Two error messages are printed, but the second is the closing summary without code or spans,
  // so the job reports 1 error and keeps one problem.
  fakes.script("cargo", R"(
if [ "$1" = build ]; then
  echo '{"reason":"compiler-message","message":{"level":"error","code":{"code":"E0425"},"message":"cannot find value `y`","spans":[{"file_name":"src/main.rs","line_start":7,"column_start":5,"is_primary":true}],"rendered":"error"}}'
  echo '{"reason":"compiler-message","message":{"level":"error","message":"aborting due to 1 previous error","spans":[],"rendered":"error"}}'
  exit 101
fi
if [ "$1" = clean ]; then echo '     Removed 12 files, 3.4MiB total' >&2; fi
)");
  start(Job::Build);
  ASSERT_TRUE(pump_until([&] { return ended(); }));
  auto* failed = std::get_if<phase::Failed>(&session.read().phase());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->need, std::nullopt);
  // Copied because `failed` points into the session's phase, which the next start replaces, while
  // the text is needed again at the end of the test.
  const std::string message = failed->message;
  EXPECT_EQ(message, "The build failed with 1 error. The Problems tab shows it.");
  EXPECT_EQ(notes().back().title, message);
  ASSERT_EQ(session.read().problems().size(), 1u);

  start(Job::Clean, false);
  ASSERT_TRUE(pump_until([&] { return ended(); }));
  EXPECT_EQ(session.read().phase(), Phase{phase::Done{"Build artifacts removed"}});
  EXPECT_EQ(notes().back(), (console::Note{"Cleaned", "Removed 12 files, 3.4MiB total",
                                           notes().back().time, NoteKind::Clean}));
  // The clean ran with `clear` false and reported no problems of its own, so the failed build's
  // error remains.
  EXPECT_EQ(session.read().problems().size(), 1u);
  // Not cleared: the failed build's notes are still there.
  EXPECT_TRUE(has_note(NoteKind::Failed, message));
}

TEST_F(RunTest, AFlashThatNeedsAPersonSaysWhatToDo) {
  struct Case {
    const char* what;
    // Called inside the loop, not when the table is built, because each arrangement changes the
    // state shared by the cases.
    std::function<void()> arrange;
    std::string title;
    std::string detail;
    HumanAction action;
  };
  // The unplugged case must stay last: nothing plugs the board back in or restores ports.json
  // afterwards.
  const Case cases[] = {
      {"the bootloader stays silent at every speed",
       [&] {
         // kBuildScript exits for `build`, so the lines after it are reached by the flash alone,
         // which then fails with or without a --baud.
         fakes.script("cargo", std::string(kBuildScript) +
                                   "echo '[ERROR espflash::connection] Failed to connect to the "
                                   "device' >&2; exit 1\n");
       },
       "The board's bootloader did not answer, so nothing was flashed.",
       "The bootloader did not answer, also at the slower 115200 baud. Hold the BOOT button, tap "
       "RESET, then let go of BOOT.",
       HumanAction::DownloadMode},
      {"the board is unplugged",
       [&] {
         // The working flash script is put back, so the missing board is the only cause of this
         // failure.
         fakes.script("cargo", std::string(kBuildScript) + kFlashScript);
         board.unplug();
         home.dir().write("ports.json", "[]");  // gone from the USB bus
       },
       "The board is not plugged in, so nothing was flashed.",
       "The board is not on the USB bus. Plug it in, or unplug it and plug it back in, with a data "
       "cable.",
       HumanAction::Replug},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    start(Job::Flash);
    ASSERT_TRUE(pump_until([&] { return ended(); }));
    auto* failed = std::get_if<phase::Failed>(&session.read().phase());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message, c.title);
    EXPECT_EQ(failed->action, c.action);
    EXPECT_TRUE(failed->need.has_value());
    EXPECT_EQ(notes().back(),
              (console::Note{c.title, c.detail, notes().back().time, NoteKind::Failed}));

    // The board coming back matters only to a job that wanted it plugged in.
    app.update(session, [](RunSession& r, auto& cx) { r.board_back(cx); });
    if (c.action == HumanAction::Replug) {
      EXPECT_EQ(session.read().phase(), Phase{phase::BoardBack{}});
    } else {
      ASSERT_TRUE(in<phase::Failed>(session));
      // Resolving the need empties `need` and `action` but keeps the message, so the job still
      // reads as failed.
      app.update(session, [](RunSession& r, auto& cx) { r.resolve_need(cx); });
      EXPECT_EQ(session.read().phase(), (Phase{phase::Failed{c.title, {}, {}}}));
    }
  }
}

// Two jobs of this application on one board: the hub gives the board to one flash at a time,
// even though both hold it as "korl desktop".
TEST_F(RunTest, TwoFlashesOfOneBoardTakeTurns) {
  const fs::path log = home.root() / "turns.log";
  const fs::path go = home.root() / "flash.go";
  // Each flash logs its start, waits for `go` and logs its end. Overlapping flashes would put two
  // starts next to each other in the log.
  fakes.script("cargo", std::string(kBuildScript) +
                            fmt::format("if [ \"$1\" = espflash ]; then\n"
                                        "  echo start >> '{0}'\n"
                                        "  while [ ! -e '{1}' ]; do sleep 0.02; done\n"
                                        "  echo end >> '{0}'\n"
                                        "  exit 0\nfi\n",
                                        log.string(), go.string()));
  auto other_firmware = korl_test::BoardFirmware::project(fs::canonical(home.root()) / "other");
  home.dir().write("other/korl.toml", "[board]\nid = \"C3SENSOR\"\n");
  // A separate session with its own project folder, but with the board id of the first.
  auto other = app.make<RunSession>(app);
  start(Job::Flash);
  ASSERT_TRUE(pump_until([&] { return fs::exists(log); }));
  start(other, Job::Flash, other_firmware.root);
  // Flashing is shown while the job still waits its turn, so this phase does not mean that the
  // tool is running.
  ASSERT_TRUE(pump_until([&] { return in<phase::Flashing>(other); }));
  // The second flash waits for the board: its tool does not start while the first one runs.
  EXPECT_FALSE(korl_test::eventually([&] { return flash_bauds().size() > 1; }, 500ms));
  // The file stays, so the second flash finds it and does not wait once its turn comes.
  std::ofstream(go).put('\n');
  ASSERT_TRUE(pump_until([&] { return ended() && ended(other); }));
  EXPECT_TRUE(in<phase::Done>(session)) << notes().back().title;
  EXPECT_TRUE(in<phase::Done>(other));
  EXPECT_EQ(korl_test::read_file(log), "start\nend\nstart\nend\n");
  // The fixture's destructor stops only `session`, so the second one is stopped here.
  app.update(other, [](RunSession& r, auto& cx) { r.stop(cx); });
}

}  // namespace
}  // namespace korl_desktop::session
