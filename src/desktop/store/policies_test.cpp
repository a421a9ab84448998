#include "desktop/store/policies.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/audit.hpp"
#include "core/project/config/policy.hpp"
#include "desktop/shell/wording/wording.hpp"
#include "desktop/store/store.hpp"
#include "desktop/store/working_store_test.hpp"
#include "desktop/ui/app.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::store {
namespace {

namespace fs = std::filesystem;
namespace config = korl_core::config;
using config::Action;
using korl_core::recover::HumanAction;

// A store without a hub or refresh loop, whose open projects and snapshot the test sets, in a
// home of its own; the writes are real writes of korl.toml files on the background executor.
struct PolicyTest : ::testing::Test {
  korl_test::TempHome home;
  korl_ui::App app;
  korl_ui::Entity<Store> store = app.make<Store>(nullptr);
  std::vector<StoreEvent> events;
  int notified = 0;
  korl_ui::Subscription watch = app.subscribe<StoreEvent>(
      store, [this](korl_ui::App&, const StoreEvent& e) { events.push_back(e); });
  korl_ui::Subscription observed = app.observe(store, [this](korl_ui::App&) { ++notified; });

  // A folder under the home's work folder with a Cargo.toml (when `cargo`) and a korl.toml (when
  // given).
  fs::path folder(const std::string& name, bool cargo, std::optional<std::string> korl_toml) {
    fs::path dir = home.dir() / ("work/" + name);
    fs::create_directories(dir);
    if (cargo) home.dir().write("work/" + name + "/Cargo.toml", "[package]\nname = \"x\"\n");
    if (korl_toml) home.dir().write("work/" + name + "/korl.toml", *korl_toml);
    return dir;
  }
  ProjectId open(const fs::path& dir, uint64_t id) {
    auto opened = live::Opened::open(ProjectId{id}, dir);
    EXPECT_TRUE(opened) << dir;
    app.update(store, [&](Store& s, Store::Context&) { s.projects.push_back(std::move(*opened)); });
    return ProjectId{id};
  }
  template <typename F>
  void change(F&& f) {
    app.update(store, [&](Store& s, Store::Context& cx) { f(s, cx); });
  }
  // Until every write has come back.
  void settle() {
    ASSERT_TRUE(korl_test::eventually([&] {
      app.foreground().run_until_idle();
      return store.read().policy_writes.empty();
    }));
  }
  std::vector<Report> policy_reports() const {
    std::vector<Report> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<StoreEvent::PolicyChanged>(&e.event)) out.push_back(p->report);
    return out;
  }
  const Opened& project(ProjectId id) { return *store.read().project(id); }
};

std::optional<std::string> file(const fs::path& dir) {
  if (!fs::exists(dir / "korl.toml")) return std::nullopt;
  return korl_test::read_file(dir / "korl.toml");
}

TEST_F(PolicyTest, AllowWritesTheTableAndAnnouncesIt) {
  const std::string inline_table = "agent = { flash = true }\n\n[board]\nid = \"XYZ\"\n";
  struct Case {
    std::string name;
    bool cargo, open;
    std::optional<std::string> before;
    std::string board;
    Action action;
    // The file afterwards; when nothing is written, the file as it was.
    std::optional<std::string> after;
    std::optional<korl_core::Error> refusal;
    std::vector<std::string> boards;  // of the project's policy afterwards, when open
  };
  const std::vector<Case> cases = {
      {"fresh", true, true, std::nullopt, "ABC", Action::Erase,
       "[agent]\nboards = [\"ABC\"]\nflash = true\nerase = true\n", std::nullopt, {"ABC"}},
      {"bound", true, true, "[board]\nid = \"XYZ\"\n", "ABC", Action::Flash,
       "[board]\nid = \"XYZ\"\n\n[agent]\nboards = [\"XYZ\", \"ABC\"]\nflash = true\n"
       "erase = false\n",
       std::nullopt, {"XYZ", "ABC"}},
      // A board id is data: quotes, a backslash and a line break stay inside the string.
      {"escaped", true, true, "", "a\"b\\c\nd = 1", Action::Reset,
       "[agent]\nboards = [\"a\\\"b\\\\c\\nd = 1\"]\nflash = true\nerase = false\n",
       std::nullopt, {"a\"b\\c\nd = 1"}},
      {"inline", true, true, inline_table, "ABC", Action::Erase, inline_table,
       korl_core::Error(korl_core::error::PolicyNotEditable{
           (home.dir() / "work/inline/korl.toml").string()}),
       {}},
      // A folder that agent.log names without it being open: a cargo project may be edited...
      {"logged", true, false, std::nullopt, "ABC", Action::Erase,
       "[agent]\nboards = [\"ABC\"]\nflash = true\nerase = true\n", std::nullopt, {}},
      // ...any other folder is left alone, not even a lock file is made in it.
      {"elsewhere", false, false, std::nullopt, "ABC", Action::Erase, std::nullopt,
       korl_core::Error(
           korl_core::error::NotProject{(home.dir() / "work/elsewhere").string()}),
       {}},
  };
  change([](Store& s, Store::Context&) { s.live.labels["abc"] = "Kitchen"; });
  uint64_t next_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    const fs::path dir = folder(c.name, c.cargo, c.before);
    std::optional<ProjectId> id;
    if (c.open) id = open(dir, next_id++);

    change([&](Store& s, Store::Context& cx) { s.allow_agent(dir, c.action, c.board, cx); });
    EXPECT_TRUE(store.read().policy_edits.at(dir).writing());
    settle();

    EXPECT_EQ(file(dir), c.after);
    // A folder that is no project keeps nothing of the attempt, not even a lock file.
    if (!c.cargo) {
      EXPECT_TRUE(fs::is_empty(dir));
    }
    const auto reports = policy_reports();
    ASSERT_EQ(reports.size(), 1u);
    if (c.refusal) {
      const std::string sentence = wording::error(*c.refusal);
      EXPECT_EQ(reports[0], (Report{"korl.toml was not changed", sentence, true}));
      const auto* failed = store.read().policy_edits.at(dir).failed();
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->text, "korl.toml was not changed. " + sentence);
    } else {
      const std::string label = c.board == "ABC" ? "Kitchen" : c.board;
      EXPECT_EQ(reports[0].title, fmt::format("Agents may now {} {} in {}",
                                              config::action_name(c.action), label, c.name));
      EXPECT_FALSE(reports[0].failed);
      EXPECT_FALSE(store.read().policy_edits.contains(dir));
    }
    // The open project has the new policy at once, without waiting for a refresh.
    if (id && !c.refusal) {
      ASSERT_TRUE(project(*id).policy);
      EXPECT_EQ(project(*id).policy->boards, c.boards);
      EXPECT_EQ(store.read().policy_of(dir)->boards, c.boards);
    }
  }
}

TEST_F(PolicyTest, OneWriteAtATimePerFolder) {
  const fs::path dir = folder("blink", true, std::nullopt);
  open(dir, 1);
  change([&](Store& s, Store::Context& cx) {
    s.allow_agent(dir, Action::Erase, "ABC", cx);
    // The same folder spelled with a trailing separator is the same folder.
    s.allow_agent(dir.string() + "/", Action::Reset, "DEF", cx);
    s.set_agent(ProjectId{1}, config::AgentConfig{.boards = {{"GHI"}}}, cx);
    // A failure that is not there cannot be dismissed, nor a write in progress.
    s.dismiss_policy_error(dir, cx);
  });
  EXPECT_TRUE(store.read().policy_edits.at(dir).writing());
  settle();
  EXPECT_EQ(file(dir), "[agent]\nboards = [\"ABC\"]\nflash = true\nerase = true\n");
  EXPECT_EQ(policy_reports().size(), 1u);
}

TEST_F(PolicyTest, SetAgentWritesOpenProjectsQuietlyAndKeepsAFailureUntilDismissed) {
  const fs::path good = folder("good", true, "[board]\nid = \"XYZ\"\n");
  const fs::path bad = folder("bad", true, "agent.flash = false\n");
  open(good, 1);
  open(bad, 2);
  const config::AgentConfig wanted{.boards = {{"XYZ", "Q"}}, .erase = true, .flash = false};
  const int notified_before = notified;
  change([&](Store& s, Store::Context& cx) {
    s.set_agent(ProjectId{1}, wanted, cx);
    s.set_agent(ProjectId{2}, wanted, cx);
    s.set_agent(ProjectId{3}, wanted, cx);  // not open: nothing happens
  });
  EXPECT_EQ(store.read().policy_edits.size(), 2u);
  settle();
  EXPECT_GT(notified, notified_before);
  EXPECT_TRUE(policy_reports().empty());

  EXPECT_EQ(file(good),
            "[board]\nid = \"XYZ\"\n\n[agent]\nboards = [\"XYZ\", \"Q\"]\nflash = false\n"
            "erase = true\n");
  EXPECT_EQ(project(ProjectId{1}).config->agent, wanted);
  EXPECT_EQ(file(bad), "agent.flash = false\n");
  const auto* failed = store.read().policy_edits.at(bad).failed();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->text.starts_with("korl.toml was not changed. ")) << failed->text;
  EXPECT_FALSE(store.read().policy_edits.contains(good));

  change([&](Store& s, Store::Context& cx) { s.dismiss_policy_error(bad, cx); });
  EXPECT_TRUE(store.read().policy_edits.empty());
}

TEST_F(PolicyTest, PolicyOfTakesTheOpenProjectBeforeTheSnapshot) {
  const fs::path open_good = folder("open-good", true, "[agent]\nboards = [\"A\"]\n");
  const fs::path open_bad = folder("open-bad", true, "[agent\n");
  const fs::path logged = folder("logged", true, std::nullopt);
  open(open_good, 1);
  open(open_bad, 2);
  config::AgentPolicy from_snapshot;
  from_snapshot.boards = {"S"};
  change([&](Store& s, Store::Context&) {
    // The snapshot knows every folder with something else, which the open projects override.
    for (const auto& dir : {open_good, open_bad, logged})
      s.live.projects[dir] = live::Reading{
          .policy = from_snapshot, .config = {}, .modified = {}, .size = {}};
  });
  const Store& s = store.read();
  ASSERT_TRUE(s.policy_of(open_good));
  EXPECT_EQ(s.policy_of(open_good)->boards, std::vector<std::string>{"A"});
  EXPECT_FALSE(s.policy_of(open_bad));
  EXPECT_EQ(s.policy_of(logged.string() + "/")->boards, std::vector<std::string>{"S"});
  EXPECT_FALSE(s.policy_of(home.dir() / "work/unknown"));
}

korl_core::audit::Entry needing(uint64_t ts, std::string board) {
  korl_core::audit::Entry entry;
  entry.ts = ts;
  entry.client = "claude-code";
  entry.tool = "flash";
  entry.board = std::move(board);
  entry.outcome = korl_core::audit::Outcome::failed({korl_core::ErrorCode::BoardUnreachable, "x"});
  entry.needs_human = korl_core::recover::NeedsHuman{HumanAction::Replug, "plug it in again"};
  return entry;
}

TEST_F(PolicyTest, AgentNeedsAreAnnouncedOnceAndOnlyFromAMinuteBeforeStart) {
  constexpr uint64_t kStart = 1'000'000;
  std::vector<uint64_t> announced;
  auto derive = [&](std::vector<korl_core::audit::Entry> entries) {
    events.clear();
    const int before = notified;
    change([&](Store& s, Store::Context& cx) {
      s.started_at = kStart;
      s.live.entries = std::move(entries);
      s.update_agent_needs(cx);
    });
    announced.clear();
    for (const auto& e : events)
      if (auto* n = std::get_if<StoreEvent::NeedsYou>(&e.event)) announced.push_back(n->need.at);
    return notified != before;
  };
  const auto early = needing(kStart - 61'000, "A"), recent = needing(kStart - 59'000, "B"),
             later = needing(kStart + 5, "C");

  EXPECT_TRUE(derive({early, recent}));
  EXPECT_EQ(announced, std::vector<uint64_t>{kStart - 59'000});
  // The same needs again: no word, no notification.
  EXPECT_FALSE(derive({early, recent}));
  EXPECT_TRUE(announced.empty());

  change([&](Store& s, Store::Context&) { s.dismissed.insert(kStart - 59'000); });
  EXPECT_TRUE(derive({early, recent, later}));
  EXPECT_EQ(announced, std::vector<uint64_t>{kStart + 5});
  ASSERT_EQ(store.read().needs.size(), 1u);
  EXPECT_EQ(store.read().needs[0].board, "C");
}

// The same with the store at work: its refresh reads agent.log and the projects' korl.toml.
using PolicyRefreshTest = testing::WorkingStore;

// An agent that found the board unplugged waits for the person; the refresh that reads its call
// raises the need once, however many refreshes read it again.
TEST_F(PolicyRefreshTest, TheRefreshRaisesTheNeedsOfAgentCalls) {
  auto call = korl_core::audit::Entry::begin("claude-code", "flash", nullptr);
  call.set_board(testing::kSerial);
  call.set_needs_human({HumanAction::Replug, "plug it in again"});
  call.finish_failed({korl_core::ErrorCode::BoardUnreachable, "no answer"});
  ASSERT_TRUE(korl_core::audit::append(call));
  ASSERT_TRUE(until([&] { return !now().needs.empty(); }));
  const auto first = now().refreshed_at;
  ASSERT_TRUE(until([&] { return now().refreshed_at > first + 1000; }));
  ASSERT_EQ(now().needs.size(), 1u);
  EXPECT_EQ(now().needs[0].at, call.ts);
  const auto announced = only<StoreEvent::NeedsYou>();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].need, now().needs[0]);
}

// While the store writes a project's korl.toml, a refresh does not take a reading of the file
// in between into the project; a failed write does not hold the refresh back.
TEST_F(PolicyRefreshTest, AProjectIsNotReloadedWhileItsPolicyIsBeingWritten) {
  const ProjectId id = open("blink");
  const fs::path folder = home.root() / "blink";
  const fs::path toml = folder / "korl.toml";
  const auto board_of = [&] { return now().project(id)->config->board_id(); };
  const auto refreshed = [&] {
    const auto before = now().refreshed_at;
    ASSERT_TRUE(until([&] { return now().refreshed_at > before; }));
  };
  refreshed();
  act([&](Store& s, Store::Context&) {
    s.policy_edits.insert_or_assign(folder, PolicyEdit{PolicyEdit::Writing{}});
  });
  std::ofstream(toml) << "[board]\nid = \"other\"\n";
  refreshed();
  refreshed();
  EXPECT_EQ(board_of(), std::nullopt);
  act([&](Store& s, Store::Context&) {
    s.policy_edits.insert_or_assign(folder, PolicyEdit{PolicyEdit::Failed{"no"}});
  });
  refreshed();
  EXPECT_EQ(board_of(), "other");
}

}  // namespace
}  // namespace korl_desktop::store
