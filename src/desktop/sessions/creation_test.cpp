/*
 * Runs Creation against a scripted generator process, on a clock that moves only when a test moves
 * it. Requests go in through app_.update; the outcome is read from the entity's phase, from
 * notified_, which counts its notifications, and from folders_, which collects the announced
 * folders. The generator is a real process taking real time, so after a start the tests wait
 * through until, which polls while it advances the clock. The option table is checked on its own,
 * without an app.
 */
#include "desktop/sessions/creation.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/catalog/chips.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::creation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Ticking Embassy adds two keys, so the first and third entries together yield three, and all four
// entries yield five with no repeat. Ticks past the end of the table are ignored, and a list
// shorter than the table leaves the remaining entries off.
TEST(CreationOptions, TicksGiveTheirKeysInTableOrderOnce) {
  struct Case {
    std::vector<bool> ticks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{true, false, true, false}, {"esp-backtrace", "unstable-hal", "embassy"}},
      {{true, true, true, true}, {"esp-backtrace", "defmt", "unstable-hal", "embassy", "alloc"}},
      {{false, false, false, false}, {}},
      {{false, false, false, true, true, true}, {"alloc"}},
      {{true}, {"esp-backtrace"}},
  };
  for (const auto& c : cases) {
    // std::vector<bool> packs its bits and has no bool array a span could view, so the ticks are
    // copied into a real one.
    std::unique_ptr<bool[]> ticks(new bool[c.ticks.size()]);
    for (std::size_t i = 0; i < c.ticks.size(); ++i) ticks[i] = c.ticks[i];
    EXPECT_EQ(options(std::span<const bool>(ticks.get(), c.ticks.size())), c.want);
  }
  EXPECT_TRUE(OPTIONS[0].on_by_default);
  EXPECT_EQ(OPTIONS[2].label, "Embassy");
}

// A creation entity on the test clock; the generator is the fake esp-generate in the home's
// managed tools, which either makes a real project or runs the script a test gives it.
class NewProject : public testing::Test {
 protected:
  void SetUp() override {
    korl_test::FakePrograms::install_into(home_.korl_home() / "bin", {"esp-generate"});
    creation_.emplace(app_.make<Creation>());
    observed_ = app_.observe(*creation_, [this](korl_ui::App&) { ++notified_; });
    created_ = app_.subscribe<CreationEvent>(
        *creation_,
        [this](korl_ui::App&, const CreationEvent& e) { folders_.push_back(e.folder); });
  }

  ProjectRequest request(std::string name = "blinky") const {
    ProjectRequest r;
    r.name = std::move(name);
    r.location = work_ / "fw";
    r.chip = korl_core::chips::find("esp32c6");
    return r;
  }
  void start(ProjectRequest r) {
    app_.update(*creation_, [&](Creation& c, Creation::Cx& cx) { c.start(std::move(r), cx); });
  }
  const Phase& phase() const { return creation_->read().phase(); }
  // Moves the clock in drain periods until `done` holds.
  bool until(const std::function<bool()>& done) {
    // The clock moves before the foreground runs, so work that falls due in this step is done
    // before the condition is asked.
    return korl_test::eventually([&] {
      clock_->advance(80ms);
      app_.foreground().run_until_idle();
      return done();
    });
  }
  bool idle() const { return std::holds_alternative<Idle>(phase()); }
  // Points into the entity's own phase, or is null in another phase. Ask again after each wait or
  // update, since a phase change leaves an older pointer stale.
  const Creating* creating() const { return std::get_if<Creating>(&phase()); }
  const Failed* failed() const { return std::get_if<Failed>(&phase()); }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir work_;
  std::shared_ptr<korl_ui::ManualClock> clock_ = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app_{clock_};
  std::optional<korl_ui::Entity<Creation>> creation_;
  korl_ui::Subscription observed_;
  korl_ui::Subscription created_;
  int notified_ = 0;
  std::vector<fs::path> folders_;
};

TEST_F(NewProject, MakesTheProjectAndAnnouncesItsFolder) {
  start(request());
  ASSERT_NE(creating(), nullptr);
  EXPECT_EQ(creating()->name, "blinky");
  ASSERT_TRUE(until([&] { return idle(); }));
  ASSERT_EQ(folders_.size(), 1u);
  EXPECT_EQ(folders_[0], fs::absolute(work_ / "fw") / "blinky");
  EXPECT_TRUE(fs::exists(folders_[0] / "Cargo.toml"));
  EXPECT_TRUE(fs::exists(folders_[0] / "AGENTS.md"));
  auto calls = fakes_.calls("esp-generate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(std::find(calls[0].args.begin(), calls[0].args.end(), "--headless"),
            calls[0].args.end());
}

TEST_F(NewProject, ShowsTheLatestCleanLineAndDropsBlankAndColourOnlyLines) {
  const fs::path go = work_ / "go";
  // Prints one coloured line, one of blanks and one of colour codes alone, then holds the
  // generator open so that the Creating phase can be examined. It exits with 3 once the go file
  // exists, or with 4 after 300 waits of 0.05 s, about 15 s, so a 3 in the sentence shows that the
  // test ended it.
  fakes_.script("esp-generate",
                "printf '\\033[32mGenerating\\033[0m  project\\n   \\n\\033[1m\\033[0m\\n'\n"
                "for i in $(seq 300); do [ -e '" +
                    go.string() +
                    "' ] && exit 3; sleep 0.05; done\n"
                    "exit 4\n");
  start(request());
  ASSERT_TRUE(until([&] { return creating() && creating()->line.has_value(); }));
  EXPECT_TRUE(creating()->generating);
  EXPECT_EQ(creating()->line, "Generating  project");
  std::ofstream(go).put('\n');
  ASSERT_TRUE(until([&] { return failed() != nullptr; }));
  EXPECT_NE(failed()->sentence.find("3"), std::string::npos) << failed()->sentence;
  EXPECT_FALSE(fs::exists(work_ / "fw" / "blinky"));
  EXPECT_TRUE(folders_.empty());

  // A cancel with nothing running must not notify, and must leave the failure for clear_failure to
  // remove.
  int before = notified_;
  app_.update(*creation_, [](Creation& c, Creation::Cx& cx) { c.cancel(cx); });
  EXPECT_EQ(notified_, before);
  app_.update(*creation_, [](Creation& c, Creation::Cx& cx) { c.clear_failure(cx); });
  EXPECT_TRUE(idle());
}

TEST_F(NewProject, ACancelStopsTheGeneratorAndLeavesNoFolder) {
  fakes_.script("esp-generate", "echo working\nsleep 30\n");
  start(request());
  ASSERT_TRUE(until([&] { return creating() && creating()->line == "working"; }));
  // A second start while one runs changes nothing and tells nobody.
  int before = notified_;
  start(request("other"));
  EXPECT_EQ(notified_, before);
  EXPECT_EQ(creating()->name, "blinky");

  app_.update(*creation_, [](Creation& c, Creation::Cx& cx) { c.cancel(cx); });
  // The cancel only asks: the phase stays Creating until the background work has ended.
  ASSERT_NE(creating(), nullptr);
  ASSERT_TRUE(until([&] { return idle(); }));
  EXPECT_TRUE(folders_.empty());
  // Checks the whole location, not just the project's name, so a leftover under another name is
  // caught too.
  EXPECT_TRUE(fs::is_empty(work_ / "fw"));
}

TEST_F(NewProject, AGeneratorKilledByAnotherIsAFailureNotACancel) {
  fakes_.script("esp-generate", "echo started\nkill -KILL $$\n");
  start(request());
  // Waits for any end, not for a failure, so that a wrong return to Idle is reported by the next
  // check instead of running out the wait.
  ASSERT_TRUE(until([&] { return !creating(); }));
  ASSERT_NE(failed(), nullptr) << "a kill that korl did not ask for read as a cancel";
  EXPECT_EQ(failed()->sentence, "esp-generate was killed by signal 9 (SIGKILL).");
  EXPECT_FALSE(fs::exists(work_ / "fw" / "blinky"));
}

TEST_F(NewProject, BadInputsFailBeforeTheGeneratorRuns) {
  work_.write("file", "not a folder");
  struct Case {
    std::string name;
    fs::path location;
    std::string in_sentence;
  };
  fs::create_directories(work_ / "fw" / "taken");
  const Case cases[] = {
      {"1blinky", work_ / "fw", "1blinky"},
      {"blinky", work_ / "file", "file"},
      {"taken", work_ / "fw", "already exists"},
  };
  for (const auto& c : cases) {
    auto r = request(c.name);
    r.location = c.location;
    start(std::move(r));
    ASSERT_TRUE(until([&] { return failed() != nullptr; })) << c.name;
    EXPECT_NE(failed()->sentence.find(c.in_sentence), std::string::npos) << failed()->sentence;
    // Back to Idle, so that the next case cannot pass its wait on this case's failure.
    app_.update(*creation_, [](Creation& c, Creation::Cx& cx) { c.clear_failure(cx); });
  }
  EXPECT_TRUE(fakes_.calls("esp-generate").empty());
  EXPECT_TRUE(folders_.empty());
}

}  // namespace
}  // namespace korl_desktop::creation
