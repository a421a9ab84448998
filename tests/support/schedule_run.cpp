#include "support/schedule_run.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hub/serve.hpp"
#include "core/model/espflash.hpp"
#include "support/fake_programs.hpp"
#include "support/firmware_fixture.hpp"
#include "support/mcp_client.hpp"
#include "support/port_watch.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/schedule_check.hpp"
#include "support/schedule_desktop.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_test::schedule {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// How often the port's holders are looked for.
constexpr std::chrono::milliseconds kLookEvery{30};
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

const std::string kTriple = "riscv32imac-unknown-none-elf";

// A home, the fake tools, and "blinky" for the ESP32-C6, already built, on a pseudo-terminal
// board named in korl.toml, which lets agents flash and erase it.
struct Stage {
  Stage() {
    work.write("blinky/Cargo.toml",
               "[package]\nname = \"blinky\"\nversion = \"0.1.0\"\n[dependencies]\n"
               "esp-hal = { version = \"1\", features = [\"esp32c6\"] }\n");
    work.write("blinky/.cargo/config.toml", "[build]\ntarget = \"" + kTriple + "\"\n");
    work.write("blinky/korl.toml",
               "[board]\nid = \"PTYSCHED\"\n\n[agent]\nflash = true\nerase = true\n");
    fs::create_directories(project() / "target" / kTriple / "release");
    fs::copy_file(fixture("size.elf"), project() / "target" / kTriple / "release/blinky");
    FakePrograms::install_into(home.korl_home() / "bin", {"espflash", "cargo-espflash"});
    fakes.script("cargo", tool_script(tool_log().string()));
    fakes.script("espflash", tool_script(tool_log().string()));
    Json ports = Json::array();
    ports.push_back(korl_core::espflash::Port{
        .path = board.port().string(),
        .usb = korl_core::espflash::Usb{.vid = 0x303A, .pid = 0x1001, .serial_number = "PTYSCHED"},
        .description = "pseudo-terminal board"});
    env = {{"KORL_EXTRA_PORTS", work.write("ports.json", ports.dump()).string()},
           {"NO_COLOR", "1"},
           {"CLICOLOR_FORCE", std::nullopt},
           {"PS1", "$ "},
           {"TERM", "dumb"}};
    board.never_wait();
  }

  fs::path project() const { return work / "blinky"; }
  fs::path tool_log() const { return work / "tools.log"; }
  RunOptions options() const {
    RunOptions o;
    o.env = env;
    o.cwd = project();
    o.deadline = 300s;
    return o;
  }
  std::optional<pid_t> serving_pid() const {
    auto holder = korl_core::hub::serve::holder(home.korl_home() / "hub.sock");
    if (!holder || holder->pid <= 0) return std::nullopt;
    return holder->pid;
  }

  TempHome home;
  FakePrograms fakes;
  TempDir work;
  PtyBoard board;
  Env env;
};

// An agent's host running `korl mcp`, on a thread of its own so that the schedule goes on while
// it waits for answers: it asks for `tool` (none for a server), follows the job to its end, and
// closes korl mcp as the official client does when asked to.
class AgentHost {
 public:
  AgentHost(fs::path cwd, std::string client, Env env, std::string tool)
      : thread_([this, cwd, client, env, tool] { run(cwd, client, env, tool); }) {}
  ~AgentHost() {
    close();
    if (thread_.joinable()) thread_.join();
  }

  pid_t pid() const { return pid_.load(); }
  void close() {
    std::lock_guard lock(mutex_);
    close_ = true;
    changed_.notify_all();
  }
  void mark_killed() { killed_.store(true); }

  struct Result {
    std::optional<Json> answer;  // the tool's last answer
    std::optional<double> answered;
    std::optional<double> closed_at;  // its input closed
    bool killed = false;
    std::string err;
  };
  Result finish() {
    close();
    if (thread_.joinable()) thread_.join();
    result_.killed = result_.killed || killed_.load();
    return result_;
  }

 private:
  void run(const fs::path& cwd, const std::string& client, const Env& env,
           const std::string& tool) {
    std::unique_ptr<McpClient> mcp;
    try {
      mcp = std::make_unique<McpClient>(cwd, client, env);
      pid_.store(mcp->process().pid());
      if (!tool.empty()) {
        Json answer = mcp->call(tool, {{"wait_s", 0}});
        while (running_job(answer) && !closing()) {
          Json next =
              mcp->call("job_wait", {{"job", answer["structuredContent"]["job"]}, {"wait_s", 1}});
          if (!next.is_object() || !next.contains("structuredContent")) break;
          answer = next;
        }
        result_.answer = answer;
        if (answer.is_object() && !running_job(answer)) result_.answered = wall_seconds();
      }
    } catch (const std::exception&) {
      // A line that is not JSON: korl mcp is gone or broken, which the checks read from its end.
    }
    if (!mcp) return;
    // A requester's host closes korl mcp once its job has an outcome; a server's when told to.
    if (tool.empty() || !result_.answered) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return close_; });
    }
    // As the official client closes: the input ends, SIGTERM follows 2 s later and SIGKILL 2 s
    // after that, whatever korl mcp is doing.
    auto& process = mcp->process();
    result_.closed_at = wall_seconds();
    process.close_input();
    if (!process.wait(2s)) {
      process.signal(SIGTERM);
      if (!process.wait(2s)) {
        process.signal(SIGKILL);
        result_.killed = true;
        process.wait(60s);
      }
    }
    result_.err = process.err();
  }
  static bool running_job(const Json& answer) {
    return answer.is_object() && answer.contains("structuredContent") &&
           answer["structuredContent"].is_object() &&
           answer["structuredContent"].value("state", "") == "running";
  }
  bool closing() {
    std::lock_guard lock(mutex_);
    return close_;
  }

  std::atomic<pid_t> pid_{0};
  std::atomic<bool> killed_{false};
  std::mutex mutex_;  // guards close_
  std::condition_variable changed_;
  bool close_ = false;
  Result result_;  // written by the thread, read after it is joined
  std::thread thread_;
};

// A korl of the schedule as the playing sees it.
struct Actor {
  Party party;
  std::unique_ptr<Terminal> terminal;
  std::unique_ptr<AgentHost> agent;
  std::unique_ptr<DesktopApp> desktop;
  std::string command;  // typed into the terminal at its start
  std::string client;   // an agent's client name
  std::string tool;     // what an agent asks for
  bool paused = false;  // stopped with Ctrl+Z, not yet continued
  bool hung_up = false;
  // The first stop other than its host's close: the host closes the input only once its request
  // in hand is answered, and a signal meanwhile stops korl mcp first.
  std::optional<double> signalled_at;
};

const std::string kHostClose = "the agent host's close";

std::optional<long> marker(const std::string& text, const char* what) {
  const std::regex pattern(std::string("<<") + what + R"( (\d+)>>)");
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  return std::stol(m[1].str());
}

// The exit status a shell printed for what it ran: the last one, unless that is the status of
// a job stopped by Ctrl+Z (148), whose end is printed after `fg`.
std::optional<long> exit_status(const std::string& text) {
  static const std::regex pattern(R"(<<status (\d+)>>)");
  std::optional<long> last;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    last = std::stol((*it)[1].str());
  }
  if (last == 128 + SIGTSTP) return std::nullopt;
  return last;
}

// When the terminal showed the last of what the command wrote before the shell printed its
// status, on the wall clock.
std::optional<double> answer_shown(const Terminal& terminal, const std::string& text) {
  static const std::regex pattern(R"(<<status \d+>>)");
  std::optional<std::size_t> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    found = static_cast<std::size_t>(it->position());
  }
  if (!found || *found == 0) return std::nullopt;
  const std::size_t last = text.find_last_not_of("\r\n", *found - 1);
  if (last == std::string::npos) return std::nullopt;
  auto shown = terminal.shown_at(last);
  if (!shown) return std::nullopt;
  const auto ago = std::chrono::duration<double>(Terminal::Clock::now() - *shown).count();
  return wall_seconds() - ago;
}

// A command line for bash that prints the pid korl runs under (a job's leader, so that the
// terminal's keys reach it as a person's do) and, when it ends, its exit status: korl's, through
// a pipe too (pipefail: its reader ends with success). A job stopped by Ctrl+Z prints 148 at
// once; `fg` prints the real status once it ends.
std::string typed(const std::string& name, const std::string& args, bool huge_env,
                  bool reader_leaves) {
  std::string line;
  if (huge_env) {
    // Over a mebibyte in all, in variables below the system's limit on one.
    line += "for i in 0 1 2 3 4 5 6 7 8 9; do export HUGE$i=\"$(printf '%110000s' '')\"; done; ";
  }
  line += fmt::format("HARNESS_REQUESTER={} sh -c 'echo \"<<pid $$>>\"; exec \"$@\"' sh {} {}",
                      name, KORL_PROGRAM, args);
  if (reader_leaves) {
    line = "set -o pipefail; " + line + " | head -1; echo \"<<status $?>>\"\n";
  } else {
    line += "; echo \"<<status $?>>\"\n";
  }
  return line;
}

std::unique_ptr<Terminal> shell(const Stage& stage) {
  auto terminal = std::make_unique<Terminal>(
      std::vector<std::string>{"/bin/bash", "--norc", "--noprofile", "-i"}, stage.options());
  terminal->wait_for("$ ", 60s);
  return terminal;
}

std::string tail(const std::string& text, std::size_t at_most = 20000) {
  return text.size() <= at_most ? text : "…" + text.substr(text.size() - at_most);
}

class Player {
 public:
  explicit Player(const Schedule& s)
      : schedule_(s), watch_([this] { return stage_.board.device(); }, kLookEvery) {}

  Outcome play();

 private:
  struct Action {
    double at;
    std::function<void()> act;
  };

  Actor* find(const std::string& name) {
    for (auto& a : actors_) {
      if (a->party.name == name) return a.get();
    }
    return nullptr;
  }
  double now() const { return wall_seconds(); }
  void note(const std::string& what) {
    moments_ += fmt::format("  {:7.2f} s  {}\n", now() - origin_, what);
  }
  // Learns the pid a terminal's command runs under, once it has said it.
  void refresh(Actor& a) {
    if (a.party.pid == 0 && a.terminal) {
      if (auto pid = marker(a.terminal->text(), "pid")) {
        a.party.pid = static_cast<pid_t>(*pid);
        watch_.follow(a.party.pid);
      }
    }
    if (a.party.pid == 0 && a.agent && a.agent->pid() > 0) {
      a.party.pid = a.agent->pid();
      watch_.follow(a.party.pid);
    }
  }
  bool running(Actor& a) {
    refresh(a);
    return a.party.pid > 0 && !watch_.ended(a.party.pid);
  }
  void stop(Actor& a, const std::string& by, int acts = 1) {
    a.party.stop_acts += acts;
    if (by != kHostClose && !a.signalled_at) a.signalled_at = now();
    if (a.party.stop_at) return;
    a.party.stop_at = now();
    a.party.stop_by = by;
  }
  void start(Actor& a);
  // Types `fg` and waits until the job holds its terminal again, so that the next key typed
  // reaches it rather than its shell.
  void continue_job(Actor& a) {
    a.terminal->type("fg; echo \"<<status $?>>\"\n");
    a.paused = false;
    if (a.party.paused_at && !a.party.continued_at) a.party.continued_at = now();
    eventually(
        [&] {
          if (!running(a)) return true;
          auto state = process_state(a.party.pid);
          return !state || (state->state != 'T' && state->terminal_group == state->group);
        },
        10s);
  }
  void apply(const Event& e, std::vector<Action>& later);
  bool start_server();
  bool start_desktop(Actor& a);
  // korl-desktop's own flash, when the schedule has it press Ctrl+U, as a requester of its own:
  // it wants its write until the desktop is asked to end.
  std::optional<Party> own_flash(const Party& desktop) const;
  void collect(Actor& a);

  Schedule schedule_;
  Stage stage_;
  PortWatch watch_;
  std::vector<std::unique_ptr<Actor>> actors_;
  double origin_ = 0;
  std::string moments_;
  std::mutex ticks_mutex_;  // guards ticks_
  std::vector<double> ticks_;
  bool unplugged_ = false;
  bool project_shown_ = false;  // korl-desktop shows the project, where Ctrl+U flashes it
};

void Player::start(Actor& a) {
  a.party.started = now();
  if (a.terminal) {
    a.terminal->type(a.command);
  } else {
    Env env = stage_.env;
    env.push_back({"HARNESS_REQUESTER", a.party.role == Party::Role::server ? "s" : a.party.name});
    a.agent = std::make_unique<AgentHost>(stage_.project(), a.client, env, a.tool);
  }
  note("started " + a.party.label);
}

void Player::apply(const Event& e, std::vector<Action>& later) {
  if (e.kind == EventKind::unplug) {
    stage_.board.unplug();
    unplugged_ = true;
    note("unplugged the board");
    later.push_back({e.at_s + e.then_s, [this] {
                       stage_.board.replug();
                       note("plugged the board back");
                     }});
    return;
  }
  Actor* a = find(e.target);
  if (a == nullptr || !running(*a)) {
    note(fmt::format("{} to {}: skipped, it does not run", name_of(e.kind), e.target));
    return;
  }
  const std::string what = fmt::format("{} to {}", name_of(e.kind), a->party.label);
  switch (e.kind) {
    case EventKind::ctrl_c:
    case EventKind::ctrl_c_twice:
      // A stopped job does not get the key: its shell, in the foreground, does, and to it the
      // key only drops the line being typed, the `fg` that may come next among it. So the key is
      // not typed to a stopped job's shell: korl sees the same either way.
      if (!a->paused) {
        a->terminal->type("\x03");
        stop(*a, "Ctrl+C");
      }
      if (e.kind == EventKind::ctrl_c_twice) {
        later.push_back({e.at_s + e.then_s, [this, a] {
                           if (!a->paused) {
                             a->terminal->type("\x03");
                             ++a->party.stop_acts;
                           }
                           note("Ctrl+C again to " + a->party.label);
                         }});
      }
      break;
    case EventKind::ctrl_z_fg:
      a->terminal->type("\x1a");
      a->paused = true;
      if (!a->party.paused_at) a->party.paused_at = now();
      later.push_back({e.at_s + e.then_s, [this, a] {
                         continue_job(*a);
                         note("fg for " + a->party.label);
                       }});
      break;
    case EventKind::sigterm:
    case EventKind::sigterm_twice:
      ::kill(a->party.pid, SIGTERM);
      stop(*a, "SIGTERM");
      if (e.kind == EventKind::sigterm_twice) {
        later.push_back({e.at_s + e.then_s, [this, a] {
                           if (running(*a)) ::kill(a->party.pid, SIGTERM);
                           ++a->party.stop_acts;
                           note("SIGTERM again to " + a->party.label);
                         }});
      }
      break;
    case EventKind::hang_up:
      a->terminal->hang_up();
      a->hung_up = true;
      stop(*a, "the terminal's close");
      break;
    case EventKind::sigkill:
      ::kill(a->party.pid, SIGKILL);
      a->party.killed = true;
      if (a->agent) a->agent->mark_killed();
      stop(*a, "SIGKILL", 2);
      break;
    case EventKind::host_close:
      a->agent->close();
      stop(*a, kHostClose, 2);
      break;
    case EventKind::sigint:
      ::kill(a->party.pid, SIGINT);
      stop(*a, "SIGINT");
      break;
    case EventKind::quit: {
      const auto before = a->desktop->quiet_look();
      a->desktop->keys("ctrl+q");
      // Quitting while a board is written asks first; the person answers Quit (Tab from Wait),
      // which cuts the write: a deliberate second act. They answer once they see the question:
      // a busy machine's app can take seconds to show it, and keys typed before would reach the
      // page.
      stop(*a, "Quit", 2);
      later.push_back({e.at_s + 1.0, [this, a, before] {
                         if (!before) {
                           note("the Quit question of " + a->party.label + " cannot be seen");
                           return;
                         }
                         eventually([&] { return !running(*a) || a->desktop->asked(*before); },
                                    2 * kPatience);
                         if (!running(*a)) return;
                         a->desktop->keys("Tab");
                         a->desktop->keys("Return");
                         // Until the answer nothing was decided: what ran went on, and the
                         // question named it.
                         a->party.stop_at = now();
                         note("answered Quit in " + a->party.label);
                       }});
      break;
    }
    case EventKind::own_flash:
      if (!project_shown_) {
        note("Ctrl+U to " + a->party.label + ": skipped, its window never showed the project");
        return;
      }
      a->desktop->keys("ctrl+u");
      break;
    case EventKind::unplug:
      break;
  }
  note(what);
}

bool Player::start_server() {
  auto server = std::make_unique<Actor>();
  server->party.name = "server";
  server->party.role = Party::Role::server;
  server->party.label = fmt::format("the server ({})", name_of(schedule_.server));
  Actor& a = *server;
  actors_.push_back(std::move(server));
  if (schedule_.server == ServerKind::desktop) {
    if (!start_desktop(a)) return false;
  } else if (schedule_.server == ServerKind::mcp) {
    a.party.agent = true;
    a.client = "agent-server";
    start(a);
  } else {
    a.terminal = shell(stage_);
    a.command = typed("s",
                      schedule_.server == ServerKind::run ? "run --until never-said"
                                                          : "monitor --until never-said",
                      false, false);
    start(a);
    if (!a.terminal->wait_for("monitoring", 120s)) return false;
  }
  return eventually(
      [&] {
        refresh(a);
        return a.party.pid > 0 && stage_.serving_pid() == a.party.pid;
      },
      120s);
}

bool Player::start_desktop(Actor& a) {
  // Its first look at the toolchain would run the fake tools; the project it flashes with Ctrl+U
  // is the one it opened last.
  stage_.work.write("blinky/src/main.rs", "fn main() {}\n");
  stage_.home.dir().write("home/.korl/desktop.toml", "[toolchain]\ncheck_at_launch = false\n");
  stage_.home.dir().write("home/.korl/desktop-state.toml",
                          "recent = [\"" + stage_.project().string() + "\"]\n");
  // Its runtime folder as a session gives it: its own, closed to others.
  const fs::path own = stage_.work / "desktop";
  fs::create_directories(own);
  fs::permissions(own, fs::perms::owner_all, fs::perm_options::replace);
  RunOptions options = stage_.options();
  options.env.push_back({"HARNESS_REQUESTER", "desk"});
  a.party.started = now();
  a.desktop = std::make_unique<DesktopApp>(options, own);
  note("started " + a.party.label);
  if (!a.desktop->started()) {
    note(a.desktop->why_not());
    return false;
  }
  a.party.pid = a.desktop->pid();
  watch_.follow(a.party.pid);
  if (!eventually([&] { return stage_.serving_pid() == a.party.pid; }, 120s)) return false;
  const bool flashes = std::any_of(schedule_.events.begin(), schedule_.events.end(),
                                   [](const Event& e) { return e.kind == EventKind::own_flash; });
  if (flashes) {
    // The project is the first row under Projects in the sidebar, there once its folder has been
    // read; its page shows when the title bar's crumbs change.
    project_shown_ = a.desktop->click_until_changed(53, 224, {215, 25, 300, 30});
    note(project_shown_ ? "korl-desktop shows the project"
                        : "korl-desktop never showed the project");
  }
  return true;
}

std::optional<Party> Player::own_flash(const Party& desktop) const {
  if (!project_shown_) return std::nullopt;
  Party p;
  p.name = "desk";
  p.label = "korl-desktop's own flash (Ctrl+U in its window)";
  p.role = Party::Role::requester;
  p.pid = desktop.pid;
  p.started = desktop.started;
  p.ended = desktop.ended;
  p.stop_at = desktop.stop_at;
  p.stop_by = desktop.stop_by;
  p.stop_acts = desktop.stop_acts;
  p.killed = desktop.killed;
  return p;
}

void Player::collect(Actor& a) {
  Party& p = a.party;
  refresh(a);
  if (p.pid > 0) p.ended = watch_.ended_at(p.pid);
  if (a.desktop) p.words = a.desktop->err();
  if (a.terminal) {
    const std::string text = a.terminal->text();
    if (!a.hung_up) p.words = text;
    const auto status = exit_status(text);
    if (status) p.succeeded = *status == 0;
    p.answered = p.ended;
    // The answer is korl's last line before its status, which may show well before the process
    // is seen to end: a sanitized korl's exit on a loaded machine takes a second or more.
    if (auto shown = status ? answer_shown(*a.terminal, text) : std::nullopt;
        shown && p.answered) {
      p.answered = std::min(*p.answered, *shown);
    }
  }
  if (a.agent) {
    auto result = a.agent->finish();
    p.killed = p.killed || result.killed;
    if (p.stop_by == kHostClose && result.closed_at) {
      p.stop_at = a.signalled_at ? std::min(*result.closed_at, *a.signalled_at) : *result.closed_at;
    }
    p.answered = result.answered;
    if (result.answer) {
      const Json& answer = *result.answer;
      const bool done = answer.is_object() && answer.contains("structuredContent") &&
                        answer["structuredContent"].value("state", "done") == "done";
      p.succeeded = done && answer.value("isError", true) == false;
    }
    if (!p.killed) {
      p.words = (result.answer ? result.answer->dump(1) : std::string()) + "\n" + result.err;
    }
    for (const auto& line : audit_lines(stage_.home.korl_home())) {
      if (line.value("client", "") == a.client) p.audit.push_back(line);
    }
    p.audit_expected = !p.killed;
    if (p.pid > 0 && !p.ended) p.ended = watch_.ended_at(p.pid);
  }
}

Outcome Player::play() {
  Outcome outcome;
  origin_ = now();
  outcome.record = schedule_.describe() + "\n";
  auto fail_early = [&](const std::string& why) {
    outcome.violations.push_back(why);
    outcome.record += "moments:\n" + moments_;
    for (auto& a : actors_) {
      if (a->terminal) outcome.record += "\n" + a->party.label + ":\n" + tail(a->terminal->text());
      if (a->desktop) outcome.record += "\n" + a->party.label + ":\n" + tail(a->desktop->err());
    }
    return outcome;
  };

  // The board says a numbered line every tenth of a second throughout, so that a follower's
  // lines can be checked for order and loss.
  std::atomic<bool> ticking{true};
  std::thread ticker([&] {
    for (long n = 0; ticking.load(); ++n) {
      {
        std::lock_guard lock(ticks_mutex_);
        ticks_.push_back(now());
      }
      stage_.board.play_lines({fmt::format("tick {}", n)});
      std::this_thread::sleep_for(100ms);
    }
  });
  struct StopTicking {
    std::atomic<bool>& ticking;
    std::thread& ticker;
    ~StopTicking() {
      ticking.store(false);
      ticker.join();
    }
  } stop_ticking{ticking, ticker};

  if (!start_server()) return fail_early("The server did not begin to serve the board hub.");
  note("the server serves the board hub");

  if (schedule_.follower) {
    auto follower = std::make_unique<Actor>();
    follower->party.name = "follower";
    follower->party.role = Party::Role::follower;
    follower->party.label = "the follower (a terminal's korl monitor)";
    follower->terminal = shell(stage_);
    follower->command = typed("f", "monitor", false, false);
    start(*follower);
    if (!follower->terminal->wait_for("tick ", 120s)) {
      actors_.push_back(std::move(follower));
      return fail_early("The follower printed none of the board's lines.");
    }
    actors_.push_back(std::move(follower));
  }
  for (const auto& r : schedule_.requesters) {
    auto a = std::make_unique<Actor>();
    a->party.name = r.name;
    a->party.label = fmt::format("{} ({})", r.name, name_of(r.kind));
    a->party.follows_after =
        r.kind == RequesterKind::run || r.kind == RequesterKind::run_reader_leaves;
    if (at_a_terminal(r.kind)) {
      a->terminal = shell(stage_);
      std::string args;
      switch (r.kind) {
        case RequesterKind::flash:
          args = "flash";
          break;
        case RequesterKind::erase:
          args = "erase";
          break;
        case RequesterKind::run:
          args = "run --until tick";
          break;
        default:
          args = "run --json --until tick";
          break;
      }
      a->command = typed(r.name, args, r.huge_env, r.kind == RequesterKind::run_reader_leaves);
    } else {
      a->party.agent = true;
      a->client = "agent-" + r.name;
      a->tool = r.kind == RequesterKind::agent_flash ? "flash" : "erase";
    }
    actors_.push_back(std::move(a));
  }

  // The timeline: the requesters' starts and the events, then whatever their second acts are.
  std::vector<Action> actions;
  for (const auto& r : schedule_.requesters) {
    actions.push_back({r.start_s, [this, name = r.name] { start(*find(name)); }});
  }
  std::vector<Action> later;
  for (const auto& e : schedule_.events) {
    actions.push_back({e.at_s, [this, e, &later] { apply(e, later); }});
  }
  const auto t0 = std::chrono::steady_clock::now();
  origin_ = now();
  moments_.clear();
  auto due = [&](double at) {
    return t0 + std::chrono::milliseconds(static_cast<long>(at * 1000));
  };
  while (!actions.empty() || !later.empty()) {
    for (auto& a : later) actions.push_back(std::move(a));
    later.clear();
    std::stable_sort(actions.begin(), actions.end(),
                     [](const Action& a, const Action& b) { return a.at < b.at; });
    Action next = std::move(actions.front());
    actions.erase(actions.begin());
    // The schedule's own clock: what happens at a moment is the test's choice, not a wait for
    // korl. Meanwhile the commands' pids are learned as soon as they say them, so that their
    // ends are seen when they come.
    while (std::chrono::steady_clock::now() < due(next.at)) {
      for (auto& a : actors_) refresh(*a);
      std::this_thread::sleep_for(10ms);
    }
    next.act();
  }
  const double timeline_end = now();

  // The requesters end on their own, once their writes are done or cut.
  auto requesters_ended = [&] {
    for (auto& a : actors_) {
      if (a->party.role != Party::Role::requester) continue;
      refresh(*a);
      if (a->party.pid > 0 && !watch_.ended(a->party.pid)) return false;
      // An agent's korl mcp that has not finished its handshake yet.
      if (a->party.pid == 0 && a->agent) return false;
      if (a->party.pid == 0 && a->terminal && !a->hung_up &&
          !exit_status(a->terminal->text())) {
        return false;
      }
    }
    return true;
  };
  // Past the bound the checks hold every korl to, so that one that overstays it shows.
  eventually(requesters_ended, 40s);
  note(requesters_ended() ? "every requester has ended" : "a requester still runs");

  // The schedule's end: the server is asked to end, as a person or an agent host ends it, and
  // then the follower, once it has had the time to show that it goes on without the server. A
  // requester without a stop had until the timeline's end to end on its own.
  for (auto& a : actors_) {
    Party& p = a->party;
    if (p.role == Party::Role::requester) {
      p.end_asked = p.stop_at ? p.stop_at : std::optional<double>(timeline_end);
    } else if (p.stop_at) {
      p.end_asked = p.stop_at;
    }
  }
  auto end = [&](Actor& a) {
    Party& p = a.party;
    if (p.end_asked || !running(a)) return;
    p.end_asked = now();
    p.stop_acts += a.agent ? 2 : 1;
    if (a.desktop) {
      // As a session's end or a service manager ends it.
      ::kill(p.pid, SIGTERM);
    } else if (a.agent) {
      a.agent->close();
    } else if (!a.hung_up) {
      if (a.paused) continue_job(a);
      a.terminal->type("\x03");
    }
    note("asked " + p.label + " to end");
  };
  Actor* server = find("server");
  Actor* follower = find("follower");
  if (server != nullptr) {
    end(*server);
    eventually([&] { return !running(*server); }, 30s);
  }
  if (follower != nullptr && server != nullptr && running(*follower) &&
      watch_.ended(server->party.pid)) {
    const double server_end = *watch_.ended_at(server->party.pid);
    eventually(
        [&] {
          const std::string text = follower->terminal->text();
          static const std::regex tick(R"(tick (\d+))");
          std::lock_guard lock(ticks_mutex_);
          for (auto it = std::sregex_iterator(text.begin(), text.end(), tick);
               it != std::sregex_iterator(); ++it) {
            const auto n = static_cast<std::size_t>(std::stol((*it)[1].str()));
            if (n < ticks_.size() && ticks_[n] > server_end) return true;
          }
          return false;
        },
        20s);
  }
  if (follower != nullptr) end(*follower);
  eventually(
      [&] {
        for (auto& a : actors_) {
          if (running(*a)) return false;
        }
        return true;
      },
      30s);
  for (auto& a : actors_) {
    if (running(*a)) {
      note(a->party.label + " still runs: killed");
      ::kill(a->party.pid, SIGKILL);
    }
  }
  for (auto& a : actors_) {
    // The shells print the status of what they ran.
    if (a->terminal && !a->hung_up && a->party.pid > 0) {
      eventually([&] { return exit_status(a->terminal->text()).has_value(); }, 10s);
    }
    collect(*a);
  }

  Observed observed;
  observed.origin = origin_;
  observed.runs = parse_tool_log(read_file(stage_.tool_log()));
  // A tool korl cut or left goes on writing until it ends by itself, in a few seconds.
  for (const auto& run : observed.runs) {
    if (!eventually([&] { return !process_runs(run.pid); }, 10s)) {
      observed.tools_left.push_back(run.pid);
      ::kill(run.pid, SIGKILL);
    }
  }
  watch_.stop();
  observed.looks = watch_.looks();
  observed.look_every = std::chrono::duration<double>(kLookEvery).count();
  observed.holder_names = watch_.holder_names();
  observed.holder_parents = watch_.holder_parents();
  {
    std::lock_guard lock(ticks_mutex_);
    observed.ticks = ticks_;
  }
  observed.board_unplugged = unplugged_;
  for (auto& a : actors_) observed.parties.push_back(a->party);
  if (server != nullptr && server->desktop) {
    if (auto own = own_flash(server->party)) observed.parties.push_back(*own);
  }
  outcome.violations = check(observed);

  outcome.record += "moments:\n" + moments_;
  outcome.record += "\nthe tools' log (seconds from the schedule's start, pid, requester, what):\n";
  {
    std::istringstream in(read_file(stage_.tool_log()));
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      if (space == std::string::npos) continue;
      outcome.record += fmt::format("  {:7.2f} {}\n", std::stod(line.substr(0, space)) - origin_,
                                    line.substr(space + 1));
    }
  }
  for (const auto& p : observed.parties) {
    outcome.record += fmt::format(
        "\n{} (process {}): {}, {}\n", p.label, p.pid,
        p.ended ? fmt::format("ended at {:.2f} s", *p.ended - origin_) : std::string("did not end"),
        p.succeeded ? (*p.succeeded ? "answered success" : "answered failure") : "no answer read");
    if (p.words) outcome.record += tail(*p.words) + "\n";
    for (const auto& line : p.audit) outcome.record += "  agent log: " + line.dump() + "\n";
  }
  return outcome;
}

}  // namespace

Outcome play(const Schedule& schedule) {
  Player player(schedule);
  return player.play();
}

}  // namespace korl_test::schedule
