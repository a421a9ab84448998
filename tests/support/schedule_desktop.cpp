#include "support/schedule_desktop.hpp"

#include <signal.h>

#include <chrono>
#include <sstream>

#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_test::schedule {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(KORL_SCHEDULE_DESKTOP) && defined(KORL_SCHEDULE_SCREEN_GRAB)
constexpr const char* kDesktop = KORL_SCHEDULE_DESKTOP;
constexpr const char* kScreenGrab = KORL_SCHEDULE_SCREEN_GRAB;
#else
constexpr const char* kDesktop = "";
constexpr const char* kScreenGrab = "";
#endif
#ifdef KORL_SCHEDULE_QT_SUPPRESSIONS
constexpr const char* kQtSuppressions = KORL_SCHEDULE_QT_SUPPRESSIONS;
#else
constexpr const char* kQtSuppressions = "";
#endif

}  // namespace

std::optional<std::string> desktop_missing() {
  for (const char* program : {kDesktop, kScreenGrab}) {
    if (*program == '\0') return "this build has no korl-desktop (it needs Qt 6)";
    if (!fs::exists(program)) {
      return std::string(program) + " is not built: build korl-desktop and korl_screen_grab";
    }
  }
  return std::nullopt;
}

DesktopApp::DesktopApp(const RunOptions& program, const fs::path& pictures) : pictures_(pictures) {
  if (auto missing = desktop_missing()) {
    why_not_ = *missing;
    return;
  }
  RunOptions xvfb;
  xvfb.deadline = 600s;
  // Without GLX and without resets, as the desktop's own end-to-end tests run it: the GL
  // library's start-up can hold a busy machine's server up for seconds, and a server that resets
  // once its last client leaves can refuse the program.
  xserver_ = std::make_unique<Running>(
      std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp", "-extension", "GLX", "-noreset"},
      xvfb);
  const auto number = xserver_->next_line(kPatience);
  if (!number) {
    why_not_ = "Xvfb did not start: " + xserver_->err();
    return;
  }
  display_ = ":" + *number;
  if (!eventually([&] { return run_program({"/usr/bin/xdpyinfo"}, x_env()).status == 0; })) {
    why_not_ = "the X server on " + display_ + " takes no clients";
    return;
  }
  RunOptions options = program;
  options.env.emplace_back("DISPLAY", display_);
  options.env.emplace_back("QT_QPA_PLATFORM", std::nullopt);
  options.env.emplace_back("XDG_RUNTIME_DIR", pictures_.string());
  options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", no_session_bus(pictures_));
  // Under the leak checker, what Qt's libraries keep to the end is not korl's.
  if (*kQtSuppressions != '\0') {
    options.env.emplace_back("LSAN_OPTIONS", std::string("suppressions=") + kQtSuppressions);
  }
  options.deadline = 600s;
  program_ = std::make_unique<Running>(std::vector<std::string>{kDesktop}, options);
  reaper_ = std::thread([this] { program_->wait(600s); });

  // Under the sanitizers, beside other schedules on a busy machine, the first window has taken
  // more than a minute.
  const auto deadline = std::chrono::steady_clock::now() + 4 * kPatience;
  while (std::chrono::steady_clock::now() < deadline && process_runs(program_->pid())) {
    const auto found =
        run_program({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^korl$"}, x_env());
    std::istringstream ids(found.out);
    if (std::string id; ids >> id) {
      const auto geometry =
          run_program({"/usr/bin/xdotool", "getwindowgeometry", "--shell", id}, x_env());
      std::istringstream lines(geometry.out);
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("X=")) x_ = std::stoi(line.substr(2));
        if (line.starts_with("Y=")) y_ = std::stoi(line.substr(2));
        if (line.starts_with("HEIGHT=")) height_ = std::stoi(line.substr(7));
      }
      window_ = id;
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  why_not_ = "korl-desktop showed no window: " + program_->err() + "\n" + stuck();
}

// Where the program waits, thread by thread, and what windows the display has: what a person
// looking into a start that never shows a window asks first.
std::string DesktopApp::stuck() const {
  const pid_t pid = program_->pid();
  if (!process_runs(pid)) return "it ended";
  std::string out = "it still runs; its threads wait in:";
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string name = read_file(task.path() / "comm");
    std::string wchan = read_file(task.path() / "wchan");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    out += " " + name + " (" + wchan + ")";
  }
  const auto windows = run_program({"/usr/bin/xdotool", "search", "--name", "."}, x_env());
  out += "\nthe display's windows: " + windows.out;
  // Where each thread waits, from the debugger when there is one: a start that hangs once in a
  // thousand cannot be asked again.
  if (fs::exists("/usr/bin/gdb")) {
    RunOptions options;
    options.deadline = 60s;
    const auto stacks = run_program({"/usr/bin/gdb", "-p", std::to_string(pid), "-batch", "-nx",
                                     "-ex", "thread apply all bt 40"},
                                    options);
    out += "\nits threads' stacks:\n" + stacks.out;
  }
  return out;
}

DesktopApp::~DesktopApp() {
  if (program_ && process_runs(program_->pid())) ::kill(program_->pid(), SIGKILL);
  if (reaper_.joinable()) reaper_.join();
  program_.reset();
  xserver_.reset();
}

pid_t DesktopApp::pid() const {
  return program_ ? program_->pid() : 0;
}

std::string DesktopApp::err() const {
  return program_ ? program_->err() : std::string();
}

RunOptions DesktopApp::x_env() const {
  RunOptions options;
  options.env.emplace_back("DISPLAY", display_);
  options.env.emplace_back("QT_QPA_PLATFORM", std::nullopt);
  options.deadline = 10s;
  return options;
}

bool DesktopApp::keys(const std::string& chord) const {
  if (window_.empty()) return false;
  return run_program({"/usr/bin/xdotool", "windowfocus", "--sync", window_, "key",
                      "--clearmodifiers", chord},
                     x_env())
             .status == 0;
}

std::optional<std::string> DesktopApp::look(const std::vector<int>& area) const {
  const std::string rect = std::to_string(x_ + area[0]) + "," + std::to_string(y_ + area[1]) + "," +
                           std::to_string(area[2]) + "," + std::to_string(area[3]);
  const auto r = run_program({kScreenGrab, (pictures_ / "desktop.png").string(), rect}, x_env());
  if (r.status != 0 || r.out.empty()) return std::nullopt;
  return r.out;
}

bool DesktopApp::click_until_changed(int x, int y, const std::vector<int>& area) const {
  if (window_.empty()) return false;
  const auto before = look(area);
  if (!before) return false;
  // Each try moves the pointer by a pixel: xdotool waits for ever for a move to where the
  // pointer already is.
  for (int attempt = 0; attempt < 10; ++attempt) {
    run_program({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x_ + x + attempt % 2),
                 std::to_string(y_ + y), "click", "1"},
                x_env());
    if (eventually([&] { return look(area).value_or(*before) != *before; }, 3s)) return true;
  }
  return false;
}

std::optional<std::string> DesktopApp::quiet_look() const {
  if (window_.empty() || height_ < 200) return std::nullopt;
  // Above the status bar, below the sidebar's few rows of one project and one board.
  return look({8, height_ - 70, 150, 16});
}

bool DesktopApp::asked(const std::string& before) const {
  const auto now = quiet_look();
  return now && *now != before;
}

}  // namespace korl_test::schedule
