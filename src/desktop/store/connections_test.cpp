/*
 * Drives the Connections entity through a real App, with real settings files in a temporary folder
 * and fake command-line clients. Two kinds of time are at work: background scans and changes end
 * in real time and are awaited with settle, while the rescan timer moves only when a test advances
 * the manual clock. The fixture's start records notifications and events, so tests can check what
 * was announced as well as the state left behind. A derived fixture moves the configuration folder
 * out of the home folder, and the last test checks titles, details and paths without an App.
 */
#include "desktop/store/connections.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::connections {
namespace {

namespace fs = std::filesystem;
namespace clients = korl_core::clients;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A machine made of a temporary home: HOME, KORL_HOME and the per-user configuration folder
// (XDG_CONFIG_HOME) point into it, the clients' own folder variables are unset, and the fake
// `claude` and `codex` come first on PATH. The application runs on a clock the test moves.
class ConnectionsTest : public ::testing::Test {
 protected:
  // The configuration folder, below the temporary root: a fixture that wants another one names
  // it here, since the variable is set before the application starts its threads.
  explicit ConnectionsTest(std::string config_below_root = "home/.config")
      : xdg("XDG_CONFIG_HOME", (home.root() / config_below_root).string()) {}

  // An executable `korl` in korl's bin folder, as the desktop links it; its resolved path.
  fs::path install_korl() {
    auto path = home.dir().write("home/.korl/bin/korl", "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    // Tests compare this with the path in plans and settings files, where links are already
    // resolved, so a temporary folder reached through a link must be resolved here too.
    return fs::canonical(path);
  }

  korl_ui::Entity<Connections> start() {
    // create has already begun the first scan, but its result waits until settle runs the
    // foreground queue, so the observers added below miss nothing.
    auto entity = Connections::create(app);
    watches.push_back(app.observe(entity, [this](korl_ui::App&) { ++notified; }));
    watches.push_back(app.subscribe<ConnectionsEvent>(
        entity, [this](korl_ui::App&, const ConnectionsEvent& e) { events.push_back(e); }));
    return entity;
  }

  // Runs the main thread's work until `done` holds.
  bool settle(const std::function<bool()>& done) {
    return korl_test::eventually([&] {
      // Background results are applied only when the foreground queue runs, so each poll has to
      // drain it before it asks whether the condition holds.
      app.foreground().run_until_idle();
      return done();
    });
  }
  // Good for the first scan only: program() keeps a value from then on, so a test that waits for a
  // later scan needs a condition of its own.
  bool scanned(const korl_ui::Entity<Connections>& c) {
    return settle([&] { return c.read().program().has_value(); });
  }
  // Returns at once when no change is running. It does not wait for the rescan that follows a
  // change, so the rows may still show the old state afterwards.
  bool finished(const korl_ui::Entity<Connections>& c) {
    return settle([&] { return c.read().busy().empty(); });
  }

  template <typename F>
  void with(const korl_ui::Entity<Connections>& c, F f) {
    app.update(c, [&](Connections& self, Connections::Context& cx) { f(self, cx); });
  }

  // Uses the enum's value as an index, which holds as long as the rows follow the enum's order.
  // Before the first scan there are no rows and at() throws. The reference points into the
  // entity's rows, so it must not be kept across a scan that finds a difference.
  static const Connection& row(const korl_ui::Entity<Connections>& c, Client client) {
    return c.read().rows().at(static_cast<size_t>(client));
  }

  // Refused connects are included, as they send a Finished without a Started.
  std::vector<Outcome> outcomes() const {
    std::vector<Outcome> out;
    for (const auto& e : events) {
      if (auto* f = std::get_if<ConnectionsEvent::Finished>(&e.event)) out.push_back(f->outcome);
    }
    return out;
  }
  // The last outcome of the client's changes; changes of several clients end in any order.
  Outcome outcome_of(Client client) const {
    auto all = outcomes();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->client == client) return *it;
    }
    // ASSERT macros return void and cannot be used in a function with a result, so the failure is
    // recorded and a default Outcome handed back.
    ADD_FAILURE() << "no outcome for " << clients::display_name(client);
    return Outcome{};
  }
  size_t started() const {
    size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<ConnectionsEvent::Started>(e.event);
    return n;
  }

  // The order of these members matters. xdg's value is built from home, and app takes the clock,
  // so both must be declared first. Members are destroyed in reverse, so the folder and the
  // variables are still in place while the app is torn down.
  korl_test::TempHome home;
  // Set as the fixture's members are made, before the application starts its threads.
  korl_test::ScopedEnv xdg;
  korl_test::ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  korl_test::ScopedEnv codex_home{"CODEX_HOME", std::nullopt};
  korl_test::FakePrograms fakes;
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock};
  std::vector<korl_ui::Subscription> watches;
  std::vector<ConnectionsEvent> events;
  int notified = 0;
};

TEST_F(ConnectionsTest, TheFirstScanShowsEachClientAndWhatConnectingItWouldChange) {
  const fs::path korl = install_korl();
  fs::create_directories(home.home() / ".cursor");
  // The JSON library turns a list of pairs that start with a string into an object and other lists
  // into an array, so args becomes an array holding the one string mcp.
  const Json vscode = {
      {"servers", {{"korl", {{"type", "stdio"}, {"command", korl.string()}, {"args", {"mcp"}}}}}}};
  home.dir().write("home/.config/Code/User/mcp.json", vscode.dump(2));

  auto c = start();
  // Nothing is known before the first scan has been applied, so nothing can be connected.
  EXPECT_TRUE(c.read().rows().empty());
  with(c, [](Connections& self, Connections::Context& cx) { self.connect(Client::Cursor, cx); });
  EXPECT_TRUE(c.read().connectable().empty());
  // Not even a refusal is sent: connect returns while the program is unknown, before it gets to
  // the branch that reports one.
  EXPECT_TRUE(events.empty());

  ASSERT_TRUE(scanned(c));
  // take stores the program and the rows together and notifies once for both.
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(*c.read().program(), Program{program::Found{korl}});
  ASSERT_EQ(c.read().rows().size(), clients::kClients.size());
  for (size_t i = 0; i < clients::kClients.size(); ++i) {
    EXPECT_EQ(c.read().rows()[i].state.client, clients::kClients[i]);
  }

  const auto& claude = row(c, Client::ClaudeCode);
  EXPECT_TRUE(claude.state.installed);
  // The words after the double dash are the command the client is to start, given as the resolved
  // path and not as the bare name korl.
  const Change add_claude = clients::Command{
      "claude", {"mcp", "add", "--scope", "user", "korl", "--", korl.string(), "mcp"}, {}};
  EXPECT_EQ(claude.plan, add_claude);
  EXPECT_EQ(c.read().describe(*claude.plan),
            "claude mcp add --scope user korl -- " + korl.string() + " mcp");

  const auto& cursor = row(c, Client::Cursor);
  ASSERT_TRUE(cursor.plan.has_value());
  ASSERT_TRUE(std::holds_alternative<clients::Write>(*cursor.plan));
  EXPECT_EQ(std::get<clients::Write>(*cursor.plan).path, home.home() / ".cursor/mcp.json");
  EXPECT_EQ(c.read().describe(*cursor.plan), "~/.cursor/mcp.json");

  // A connected client has nothing to plan; one not on this computer has a plan but no offer.
  const auto& code = row(c, Client::VsCode);
  EXPECT_TRUE(code.state.installed);
  EXPECT_TRUE(code.state.server.has_value());
  EXPECT_FALSE(code.plan.has_value());
  EXPECT_FALSE(c.read().can_connect(code));
  const auto& desktop = row(c, Client::ClaudeDesktop);
  EXPECT_FALSE(desktop.state.installed);
  EXPECT_TRUE(desktop.plan.has_value());
  EXPECT_FALSE(c.read().can_connect(desktop));

  EXPECT_EQ(c.read().connected(), std::vector<std::string>{"VS Code"});
  // Rows are walked in client order, which fixes the order here. VS Code is left out because it
  // already starts korl, Claude Desktop because it is not installed.
  EXPECT_EQ(c.read().connectable(), (std::vector<ConnectEntry>{
                                        {"Connect Claude Code", Client::ClaudeCode},
                                        {"Connect Codex", Client::Codex},
                                        {"Connect Cursor", Client::Cursor},
                                    }));
}

TEST_F(ConnectionsTest, RescansFiveSecondsAfterEachScanAndStaysQuietWhenNothingChanged) {
  const fs::path korl = install_korl();
  fs::create_directories(home.home() / ".cursor");
  auto c = start();
  ASSERT_TRUE(scanned(c));
  ASSERT_EQ(notified, 1);
  const korl_ui::TimePoint t0{};
  // What waits is the timer of the next scan, 5 seconds after this one was applied.
  EXPECT_EQ(app.foreground().next_deadline(), t0 + 5s);

  // Cursor is connected behind the application's back; the next scan sees it.
  const Json cursor = {{"mcpServers", {{"korl", {{"command", korl.string()}, {"args", {"mcp"}}}}}}};
  home.dir().write("home/.cursor/mcp.json", cursor.dump(2));
  // One millisecond short of the timer: the edited file is already on disk, but no scan has looked
  // at it. The next step brings the clock to exactly 5 seconds.
  clock->advance(4999ms);
  app.foreground().run_until_idle();
  EXPECT_FALSE(row(c, Client::Cursor).state.server.has_value());
  clock->advance(1ms);
  ASSERT_TRUE(settle([&] { return row(c, Client::Cursor).state.server.has_value(); }));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(c.read().connected(), std::vector<std::string>{"Cursor"});

  // The same picture again tells nobody.
  clock->advance(5s);
  // The clock now stands at 10 seconds. The deadline moves to 15 only when the third scan has been
  // applied, so it shows that the scan ended even though nothing else does.
  ASSERT_TRUE(settle([&] { return app.foreground().next_deadline() == t0 + 15s; }));
  EXPECT_EQ(notified, 2);
}

TEST_F(ConnectionsTest, ConnectingByAFileEditWritesTheFileReportsItAndRescansAtOnce) {
  const fs::path korl = install_korl();
  fs::create_directories(home.home() / ".cursor");
  auto c = start();
  ASSERT_TRUE(scanned(c));

  // A second connect while the first runs is ignored.
  with(c, [](Connections& self, Connections::Context& cx) {
    // Both calls are made in one update, so the second can be stopped only by the busy mark the
    // first has set, not by a result.
    self.connect(Client::Cursor, cx);
    self.connect(Client::Cursor, cx);
  });
  EXPECT_EQ(started(), 1u);
  // The change may already have ended in the background, but its result is not applied until the
  // foreground queue runs, so the client is still busy here.
  EXPECT_EQ(c.read().busy().at(Client::Cursor), Work::Connect);
  EXPECT_FALSE(c.read().can_connect(row(c, Client::Cursor)));
  // Claude Code and Codex are left, since a busy client is not offered.
  EXPECT_EQ(c.read().connectable().size(), 2u);

  ASSERT_TRUE(finished(c));
  ASSERT_EQ(outcomes().size(), 1u);
  // Copied, because the vector that outcomes returns is gone at the end of this statement.
  const Outcome done = outcomes().front();
  EXPECT_EQ(done.title, "Connected Cursor");
  EXPECT_EQ(done.detail, "Wrote ~/.cursor/mcp.json. Restart Cursor to load the change.");
  EXPECT_FALSE(done.failed);
  EXPECT_EQ(done.client, Client::Cursor);
  EXPECT_EQ(done.work, Work::Connect);

  const Json written = Json::parse(korl_test::read_file(home.home() / ".cursor/mcp.json"));
  EXPECT_EQ(written["mcpServers"]["korl"]["command"], korl.string());
  EXPECT_EQ(written["mcpServers"]["korl"]["args"], Json::array({"mcp"}));
  const auto& applied = c.read().applied().at(Client::Cursor);
  EXPECT_EQ(applied.work, Work::Connect);
  EXPECT_TRUE(std::holds_alternative<clients::Write>(applied.change));

  // The rescan after the change does not wait for the clock.
  ASSERT_TRUE(settle([&] { return row(c, Client::Cursor).state.server.has_value(); }));
  EXPECT_EQ(c.read().connected(), std::vector<std::string>{"Cursor"});
  EXPECT_FALSE(c.read().can_connect(row(c, Client::Cursor)));
}

TEST_F(ConnectionsTest, CommandClientsRunTheirProgramsAndAFailureIsKeptUntilASuccess) {
  const fs::path korl = install_korl();
  // The fake codex fails on its first run and succeeds afterwards, which the second connect below
  // depends on.
  fakes.stderr_of("codex", "Error: the config is locked\n", 1);
  fakes.exit_code("codex", 1, 1);
  auto c = start();
  ASSERT_TRUE(scanned(c));

  with(c, [](Connections& self, Connections::Context& cx) {
    self.connect(Client::ClaudeCode, cx);
    self.connect(Client::Codex, cx);  // clients change side by side
  });
  EXPECT_EQ(started(), 2u);
  // Read after both starts, whose own notifications must not count towards the growth checked
  // below.
  const int before = notified;
  ASSERT_TRUE(finished(c));
  // The failed change leaves the files as they were, yet the views learn that it ended.
  EXPECT_GT(notified, before);

  const auto claude_calls = fakes.calls("claude");
  ASSERT_EQ(claude_calls.size(), 1u);
  EXPECT_EQ(claude_calls[0].args, (std::vector<std::string>{"mcp", "add", "--scope", "user", "korl",
                                                            "--", korl.string(), "mcp"}));
  const Outcome claude = outcome_of(Client::ClaudeCode);
  EXPECT_EQ(claude.title, "Connected Claude Code");
  EXPECT_EQ(claude.detail, "Ran claude mcp add --scope user korl -- " + korl.string() + " mcp");
  const Outcome codex = outcome_of(Client::Codex);
  EXPECT_EQ(codex.title, "Could not connect Codex");
  // The program's error line is shown after a fixed opening, without its line break and with a
  // full stop added.
  EXPECT_EQ(codex.detail, "The command failed: Error: the config is locked.");
  EXPECT_TRUE(codex.failed);
  // The kept failure and the outcome's detail come from the same error, so the row and the toast
  // say the same thing.
  EXPECT_EQ(c.read().failed().at(Client::Codex), *codex.detail);
  EXPECT_FALSE(c.read().applied().contains(Client::Codex));

  // The second try succeeds: the failure is gone and the change is the last one applied.
  with(c, [](Connections& self, Connections::Context& cx) { self.connect(Client::Codex, cx); });
  ASSERT_TRUE(finished(c));
  // Codex now has two outcomes, a failure and a success; outcome_of searches from the end and so
  // finds the second.
  EXPECT_EQ(outcome_of(Client::Codex).title, "Connected Codex");
  EXPECT_FALSE(c.read().failed().contains(Client::Codex));
  const Change add_codex =
      clients::Command{"codex", {"mcp", "add", "korl", "--", korl.string(), "mcp"}, {}};
  EXPECT_EQ(c.read().applied().at(Client::Codex).change, add_codex);
}

// Nobody stops a connect: an agent's program that the system killed fails it by name.
TEST_F(ConnectionsTest, ACommandClientKilledByTheSystemFailsWithTheSignal) {
  const fs::path korl = install_korl();
  // In a shell $$ is the shell's own process id, so the fake kills itself. SIGKILL cannot be
  // caught, so the program ends by the signal and has no exit code to report.
  fakes.script("codex", "kill -KILL $$\n");
  auto c = start();
  ASSERT_TRUE(scanned(c));
  with(c, [](Connections& self, Connections::Context& cx) { self.connect(Client::Codex, cx); });
  ASSERT_TRUE(finished(c));
  const Outcome codex = outcome_of(Client::Codex);
  EXPECT_EQ(codex.title, "Could not connect Codex");
  EXPECT_EQ(codex.detail,
            "codex mcp add korl -- " + korl.string() + " mcp was killed by signal 9 (SIGKILL).");
  EXPECT_TRUE(codex.failed);
}

// The configuration folder outside the home folder, which is shown as it is, without "~/".
class ConnectionsOutsideTheHome : public ConnectionsTest {
 protected:
  // The folder becomes a sibling of home below the temporary root, so no path in it starts with
  // the home folder's names.
  ConnectionsOutsideTheHome() : ConnectionsTest("xdg") {}
};

TEST_F(ConnectionsOutsideTheHome, DisconnectingRemovesOnlyKorlAndNeedsNoCommandLineProgram) {
  // The entry's command names a program this test never installs. The removal therefore cannot
  // depend on the path matching a korl that was found.
  const Json vscode = {{"servers",
                        {{"korl", {{"type", "stdio"}, {"command", "/opt/korl"}, {"args", {"mcp"}}}},
                         {"other", {{"command", "other-server"}}}}}};
  const fs::path file = home.dir().write("xdg/Code/User/mcp.json", vscode.dump(2));
  auto c = start();
  ASSERT_TRUE(scanned(c));
  EXPECT_EQ(*c.read().program(), Program{program::NotFound{}});

  with(c, [](Connections& self, Connections::Context& cx) {
    // One client has an entry to remove and the other has no settings file at all, so the two
    // kinds of success are seen side by side.
    self.disconnect(Client::VsCode, cx);
    self.disconnect(Client::ClaudeDesktop, cx);
  });
  ASSERT_TRUE(finished(c));
  ASSERT_EQ(outcomes().size(), 2u);
  const Outcome code = outcome_of(Client::VsCode);
  EXPECT_EQ(code.title, "Disconnected VS Code");
  EXPECT_EQ(code.detail,
            "Removed korl from " + file.string() + ". Restart VS Code to load the change.");
  const Json left = Json::parse(korl_test::read_file(file));
  EXPECT_EQ(left, (Json{{"servers", {{"other", {{"command", "other-server"}}}}}}));

  const Outcome desktop = outcome_of(Client::ClaudeDesktop);
  EXPECT_EQ(desktop.title, "Claude Desktop was not connected");
  EXPECT_EQ(desktop.detail, std::nullopt);
  EXPECT_FALSE(desktop.failed);
  const auto& applied = c.read().applied().at(Client::ClaudeDesktop);
  EXPECT_EQ(applied.work, Work::Disconnect);
  // Finding nothing to change counts as a success, so it is recorded as the client's last change
  // like any other.
  EXPECT_EQ(applied.change, Change{clients::Unchanged{}});
  // A disconnect with nothing to remove must not leave an empty settings folder behind.
  EXPECT_FALSE(fs::exists(home.root() / "xdg/Claude"));
}

TEST_F(ConnectionsTest, WithoutTheCommandLineProgramAConnectIsRefusedWithAReason) {
  fs::create_directories(home.home() / ".cursor");
  auto c = start();
  ASSERT_TRUE(scanned(c));
  EXPECT_EQ(*c.read().program(), Program{program::NotFound{}});
  // Holds for installed clients too: Cursor's folder exists, but a plan needs the program's path.
  for (const auto& r : c.read().rows()) {
    EXPECT_FALSE(r.plan.has_value()) << clients::display_name(r.state.client);
  }
  EXPECT_TRUE(c.read().connectable().empty());

  const int before = notified;
  with(c, [](Connections& self, Connections::Context& cx) { self.connect(Client::Cursor, cx); });
  EXPECT_EQ(started(), 0u);
  EXPECT_TRUE(c.read().busy().empty());
  ASSERT_EQ(outcomes().size(), 1u);
  EXPECT_EQ(outcomes()[0].title, "Could not connect Cursor");
  EXPECT_EQ(outcomes()[0].detail, "Install the korl command-line tool first.");
  EXPECT_TRUE(outcomes()[0].failed);
  EXPECT_EQ(c.read().failed().at(Client::Cursor), "Install the korl command-line tool first.");
  // No settle is needed: the refusal happens inside the update, and its single notification has
  // been delivered by the time that returns.
  EXPECT_EQ(notified, before + 1);
  EXPECT_FALSE(fs::exists(home.home() / ".cursor/mcp.json"));

  // Once the program is there, the next scan offers the connect.
  install_korl();
  // The timer was set when the first scan was applied at time zero, so 5 seconds makes it due. The
  // three offers are Claude Code, Codex and Cursor.
  clock->advance(5s);
  ASSERT_TRUE(settle([&] { return c.read().connectable().size() == 3; }));
}

TEST_F(ConnectionsTest, AConfigurationThatCannotBeReadOffersNoConnectAndSaysWhy) {
  install_korl();
  // The text stops after the colon, so the object is never completed and cannot be parsed.
  const fs::path file = home.dir().write("home/.cursor/mcp.json", "{\"mcpServers\": ");
  auto c = start();
  ASSERT_TRUE(scanned(c));
  const auto& cursor = row(c, Client::Cursor);
  ASSERT_TRUE(cursor.state.problem.has_value());
  // Only the start is compared, because the part in parentheses gives the details of the parse
  // error.
  EXPECT_TRUE(cursor.state.problem->starts_with(file.string() + " is not valid JSON ("))
      << *cursor.state.problem;
  EXPECT_FALSE(cursor.plan.has_value());
  EXPECT_FALSE(c.read().can_connect(cursor));

  // connect does not ask can_connect. It marks the client busy and plans in the background, where
  // reading the file fails, so the outcome has to be awaited, unlike a refusal for a missing
  // program.
  with(c, [](Connections& self, Connections::Context& cx) { self.connect(Client::Cursor, cx); });
  ASSERT_TRUE(finished(c));
  ASSERT_EQ(outcomes().size(), 1u);
  EXPECT_EQ(outcomes()[0].title, "Could not connect Cursor");
  // The reference to the row is still good: a rescan finds the same picture, and take then leaves
  // the rows in place.
  EXPECT_EQ(outcomes()[0].detail, *cursor.state.problem);
  EXPECT_EQ(korl_test::read_file(file), "{\"mcpServers\": ");
}

TEST_F(ConnectionsTest, AScanThatEndsAfterTheEntityIsGoneIsDropped) {
  install_korl();
  // The entity returned by start is a temporary that goes at the end of this statement. The
  // fixture's observers do not keep it alive, as the next check shows.
  auto weak = start().downgrade();
  EXPECT_FALSE(weak.alive());
  // The scan's continuation still reaches the main thread, and finds no one to give it to.
  ASSERT_TRUE(korl_test::eventually([&] { return app.foreground().run_until_idle() > 0; }));
  EXPECT_EQ(notified, 0);
  // The continuation returns before it sets the timer, so the loop ends with the entity.
  EXPECT_EQ(app.foreground().next_deadline(), std::nullopt);
}

// The words of every kind of finished change, and the paths in them.
TEST(ConnectionsWords, OutcomesDescriptionsAndPaths) {
  Machine machine;
  machine.home = "/home/me";
  // Works without an App because outcome, describe and tilde read nothing but the machine. The
  // machine is copied here, so changing the local one later does not affect this object.
  const Connections c(std::make_shared<const Machine>(machine));
  // A remove command also serves the Connect cases below: the title comes from the client and the
  // work, and the detail from the change's kind and contents, without checking that they fit
  // together.
  const Change command =
      clients::Command{"claude", {"mcp", "remove", "--scope", "user", "korl"}, {}};
  const Change write = clients::Write{"/home/me/.cursor/mcp.json", "{}\n"};
  const Change unchanged = clients::Unchanged{};
  const korl_core::Result<Change> failure =
      korl_core::fail(korl_core::error::ClientNotFound{"codex", "codex mcp add korl"});

  struct Case {
    Client client;
    Work work;
    korl_core::Result<Change> result;
    std::string title;
    std::optional<std::string> detail;
    bool failed;
  };
  // The restart hint belongs to a file write for Cursor, VS Code or Claude Desktop. A write for
  // Codex goes without it, as do commands, unchanged results and failures.
  const Case cases[] = {
      {Client::Codex, Work::Connect, failure, "Could not connect Codex",
       "codex was not found on this computer. Install it, then check again.", true},
      {Client::Cursor, Work::Connect, unchanged, "Cursor was already connected", std::nullopt,
       false},
      {Client::Cursor, Work::Connect, write, "Connected Cursor",
       "Wrote ~/.cursor/mcp.json. Restart Cursor to load the change.", false},
      {Client::ClaudeDesktop, Work::Connect, write, "Connected Claude Desktop",
       "Wrote ~/.cursor/mcp.json. Restart Claude Desktop to load the change.", false},
      {Client::Codex, Work::Connect, write, "Connected Codex", "Wrote ~/.cursor/mcp.json.", false},
      {Client::ClaudeCode, Work::Connect, command, "Connected Claude Code",
       "Ran claude mcp remove --scope user korl", false},
      {Client::VsCode, Work::Disconnect, failure, "Could not disconnect VS Code",
       "codex was not found on this computer. Install it, then check again.", true},
      {Client::VsCode, Work::Disconnect, unchanged, "VS Code was not connected", std::nullopt,
       false},
      {Client::VsCode, Work::Disconnect, write, "Disconnected VS Code",
       "Removed korl from ~/.cursor/mcp.json. Restart VS Code to load the change.", false},
      {Client::Codex, Work::Disconnect, command, "Disconnected Codex",
       "Ran claude mcp remove --scope user korl", false},
  };
  for (const auto& k : cases) {
    const Outcome o = c.outcome(k.client, k.work, k.result);
    EXPECT_EQ(o.title, k.title);
    EXPECT_EQ(o.detail, k.detail) << k.title;
    EXPECT_EQ(o.failed, k.failed) << k.title;
    EXPECT_EQ(o.work, k.work);
    EXPECT_EQ(o.client, k.client);
  }

  EXPECT_EQ(c.describe(command), "claude mcp remove --scope user korl");
  // Only the argument with a space is quoted, so the line could be pasted into a shell.
  EXPECT_EQ(c.describe(Change{clients::Command{
                "codex", {"mcp", "add", "korl", "--", "/my apps/korl", "mcp"}, {}}}),
            "codex mcp add korl -- '/my apps/korl' mcp");
  EXPECT_EQ(c.describe(write), "~/.cursor/mcp.json");
  EXPECT_EQ(c.describe(unchanged), "nothing");

  // The home folder has three names: /, home and me. A doubled slash adds none, and the home
  // folder itself leaves nothing after ~/. /home/mcp.json also has three names, so it passes the
  // length check and fails on the last one; the relative path has two and stops at the length
  // check.
  const std::pair<fs::path, std::string> paths[] = {
      {"/home/me/.codex/config.toml", "~/.codex/config.toml"},
      {"/home/me//.config/Code/User/mcp.json", "~/.config/Code/User/mcp.json"},
      {"/home/me", "~/"},
      {"/home/meow/.cursor/mcp.json", "/home/meow/.cursor/mcp.json"},
      {"/home/mcp.json", "/home/mcp.json"},
      {"/etc/xdg/Claude/claude_desktop_config.json", "/etc/xdg/Claude/claude_desktop_config.json"},
      {"relative/mcp.json", "relative/mcp.json"},
  };
  for (const auto& [path, shown] : paths) EXPECT_EQ(c.tilde(path), shown) << path;

  // A home folder written with a trailing slash is the same folder.
  machine.home = "/home/me/";
  // A new object is needed, since the first one holds its own copy of the machine with the old
  // home.
  EXPECT_EQ(Connections(std::make_shared<const Machine>(machine)).tilde("/home/me/a"), "~/a");
}

}  // namespace
}  // namespace korl_desktop::connections
