// korl-desktop driven as a person drives it: the built program on an X server of the test's own
// (Xvfb), in a home of its own, with the fake tools first on PATH and a ports file that lists
// the boards the test plugs in. Keys go in through xdotool; what the screen shows is read back
// with korl_screen_grab, which saves the picture under <build>/artifacts for people to look at
// and hashes the rectangles a test asks about.
//
//   korl_e2e::Desktop app;                   // starts Xvfb and korl-desktop, waits for "korl"
//   app.keys("ctrl+k");
//   app.type("tool");
//   auto before = app.look("palette", {app.area(0, 0, 208, 400)});
//   app.plug(board);                          // lists a PtyBoard in the ports file
//   app.settings_text();                      // desktop.toml as written
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/ui/qt/test_fonts.hpp"
#include "support/fake_programs.hpp"
#include "support/process.hpp"
#include "support/pty_board.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a flow waits for what it asked of the app (a page, a window, a file written). The app
// runs under the sanitizers on two cores that other tests keep busy, where a page can take
// seconds; the wait ends as soon as what it waits for holds.
inline constexpr Clock::duration kPatience = korl_test::kPatience;

// Waits until `condition` holds, for at most `within`; whether it held.
inline bool until(const std::function<bool()>& condition,
                  Clock::duration within = kPatience) {
  return korl_test::eventually(condition,
                               std::chrono::duration_cast<std::chrono::milliseconds>(within));
}

// One rectangle of the screen as korl_screen_grab reports it.
struct Patch {
  std::string hash;    // of every pixel in the rectangle
  std::string centre;  // "#rrggbb" at its centre
  bool operator==(const Patch&) const = default;
};

inline void PrintTo(const Patch& p, std::ostream* os) {
  *os << p.hash << " " << p.centre;
}

// One pixel's colour.
struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The colour at a patch's centre: of a 1x1 patch, its one pixel.
inline Rgb centre_of(const Patch& p) {
  Rgb c;
  if (p.centre.size() == 7) {
    const auto channel = [&](size_t at) { return std::stoi(p.centre.substr(at, 2), nullptr, 16); };
    c = {channel(1), channel(3), channel(5)};
  }
  return c;
}

inline std::string artifact(const std::string& name) {
  fs::create_directories(KORL_ARTIFACT_DIR);
  return (fs::path(KORL_ARTIFACT_DIR) / (name + ".png")).string();
}

class Desktop {
 public:
  // `before_start` writes what the home should hold when the program starts (settings, state).
  explicit Desktop(const std::function<void(Desktop&)>& before_start = {}) {
    ports_dir_.write("ports.json", "[]");
    // The toolchain check at launch would run the fake tools and toast about them; the flows
    // that want it ask for it.
    write_home("desktop.toml", "[toolchain]\ncheck_at_launch = false\n");
    if (before_start) before_start(*this);
    korl_test::RunOptions xvfb;
    xvfb.deadline = 300s;
    // Without GLX: the program paints with the processor alone, and the GL library's start-up
    // moves the server onto every processor of the machine in turn to learn its caches, which
    // on a busy machine held the server's start up for many seconds. Without resets: a server
    // resets itself once its last client leaves, and a client that comes during the reset can
    // be refused, as the program was right after the display's first answer.
    xserver_ = std::make_unique<korl_test::Running>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen,
                                 "-nolisten", "tcp", "-extension", "GLX", "-noreset"},
        xvfb);
    const auto number = xserver_->next_line(kPatience);
    if (!number) {
      ADD_FAILURE() << "Xvfb did not start: " << xserver_->err();
      return;
    }
    display_ = ":" + *number;
    // The program ends at once when its display refuses it: the flow starts it once the display
    // answers another client.
    std::string refused;
    if (!until([&] {
          const auto probe = korl_test::run_program({"/usr/bin/xdpyinfo"}, x_env());
          refused = probe.err;
          return probe.status == 0;
        })) {
      ADD_FAILURE() << "the X server on " << display_ << " takes no clients: " << refused
                    << "\nit said: " << xserver_->err();
      return;
    }
    program_ = std::make_unique<korl_test::Running>(std::vector<std::string>{KORL_DESKTOP_PROGRAM},
                                                    program_options());
    if (auto found = find_window("korl", 2 * kPatience)) {
      main_ = *found;
      // A window is mapped before its first frame is painted: until then the screen shows the
      // X server's black there, and a flow's first look would compare against that.
      const auto first = look_until("e2e-first-frame", {area(0, 0, main_.width, main_.height)},
                                    [](const auto& p) { return p[0].centre != "#000000"; });
      if (first[0].centre == "#000000") ADD_FAILURE() << "the window was never painted";
    } else {
      // Whether the X server is still there tells a display that went away from a program
      // that could not start.
      const auto xserver_status = xserver_->wait(0s);
      ADD_FAILURE() << "no window: " << program_->err() << "\nthe X server on " << display_
                    << (xserver_status ? " ended with status " + std::to_string(*xserver_status)
                                       : std::string(" is still running"))
                    << "; it said: " << xserver_->err();
    }
  }

  ~Desktop() {
    if (program_ && started() && !program_->wait(0s)) {
      keys("ctrl+q");
      if (!program_->wait(15s)) program_->signal(SIGTERM);
    }
  }

  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // A top-level window of the program, found by its whole title, and where it is on the screen.
  struct Place {
    std::string id;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  // The PATH the program runs with, when `before_start` sets one: the fakes' and the system's
  // folders otherwise.
  std::optional<std::string> program_path;
  // The X server's screen, when `before_start` sets one: room for a window larger than usual.
  std::string screen = "1280x800x24";

  // Moves the main window to the screen's top left corner at the given size, as a person drags
  // it; true once the window is there at that size.
  bool place_main(int width, int height) {
    xdotool({"windowmove", main_.id, "0", "0"});
    xdotool({"windowsize", main_.id, std::to_string(width), std::to_string(height)});
    return until([&] {
      auto found = find_window("korl");
      if (!found || found->width != width || found->height != height) return false;
      main_ = *found;
      return true;
    });
  }

  bool started() const { return !main_.id.empty(); }
  const Place& main_window() const { return main_; }

  std::optional<Place> find_window(const std::string& title,
                                   Clock::duration within = kPatience) const {
    const auto deadline = Clock::now() + within;
    korl_test::RunOptions options = x_env();
    for (;;) {
      auto found = korl_test::run_program(
          {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, options);
      std::istringstream ids(found.out);
      Place place;
      if (ids >> place.id) {
        const auto geometry = xdotool({"getwindowgeometry", "--shell", place.id});
        std::istringstream lines(geometry.out);
        for (std::string line; std::getline(lines, line);) {
          if (line.starts_with("X=")) place.x = std::stoi(line.substr(2));
          if (line.starts_with("Y=")) place.y = std::stoi(line.substr(2));
          if (line.starts_with("WIDTH=")) place.width = std::stoi(line.substr(6));
          if (line.starts_with("HEIGHT=")) place.height = std::stoi(line.substr(7));
        }
        return place;
      }
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
  }
  const korl_test::TempHome& home() const { return home_; }
  const korl_test::FakePrograms& fakes() const { return fakes_; }
  korl_test::Running& program() { return *program_; }
  fs::path ports_file() const { return ports_dir_ / "ports.json"; }

  void write_home(const std::string& rel, const std::string& text) const {
    home_.dir().write(("home/.korl/" + rel), text);
  }
  std::string read_home(const std::string& rel) const {
    const fs::path path = home_.korl_home() / rel;
    return fs::exists(path) ? korl_test::read_file(path) : std::string();
  }

  // Lists the boards in the ports file as USB serial ports of ESP32-C3 boards, which the app's
  // next look at the ports picks up.
  void plug(const std::vector<std::pair<const korl_test::PtyBoard*, std::string>>& boards) const {
    std::vector<std::pair<fs::path, std::string>> at;
    for (const auto& [board, serial] : boards) at.emplace_back(board->port(), serial);
    plug_at(at);
  }
  // The same for ports given by path, as a board plugged back in elsewhere shows.
  void plug_at(const std::vector<std::pair<fs::path, std::string>>& boards) const {
    auto ports = nlohmann::ordered_json::array();
    for (const auto& [path, serial] : boards) {
      ports.push_back({{"path", path.string()},
                       {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", serial}}},
                       {"description", "USB JTAG/serial debug unit"}});
    }
    ports_dir_.write("ports.json", ports.dump());
  }

  // Presses keys as xdotool names them ("ctrl+b", "ctrl+bracketleft", "Escape") in the window.
  // Presses keys as xdotool names them ("ctrl+b", "ctrl+bracketleft", "Escape") in a window,
  // the main one unless told.
  void keys(const std::string& chord) const { keys(main_, chord); }
  void keys(const Place& window, const std::string& chord) const {
    xdotool({"windowfocus", "--sync", window.id, "key", "--clearmodifiers", chord});
  }
  void type(const std::string& text) const { type(main_, text); }
  void type(const Place& window, const std::string& text) const {
    xdotool({"windowfocus", "--sync", window.id, "type", "--delay", "20", text});
  }
  // A click at a point given relative to a window's top left corner.
  void click(const Place& window, int x, int y) const {
    xdotool({"mousemove", "--sync", std::to_string(window.x + x), std::to_string(window.y + y),
             "click", "1"});
  }

  // Moves the pointer to a point of a window, as before a look at what a hover would change.
  void point_at(const Place& window, int x, int y) const {
    xdotool({"mousemove", "--sync", std::to_string(window.x + x), std::to_string(window.y + y)});
  }

  // Turns the wheel at a point of a window by `notches`, down when positive and up otherwise
  // (the X server gives the wheel as buttons 5 and 4). The move does not wait to be seen: the
  // pointer may be there already, which a waiting move would wait on for ever.
  void wheel(const Place& window, int x, int y, int notches) const {
    xdotool({"mousemove", std::to_string(window.x + x), std::to_string(window.y + y), "click",
             "--repeat", std::to_string(std::abs(notches)), notches > 0 ? "5" : "4"});
  }

  // Presses the first button at one point of a window, moves with it held and lets go at another.
  void drag(const Place& window, int x, int y, int to_x, int to_y) const {
    const auto at = [&](int px, int py) {
      return std::vector<std::string>{std::to_string(window.x + px), std::to_string(window.y + py)};
    };
    const auto from = at(x, y), to = at(to_x, to_y), half = at((x + to_x) / 2, (y + to_y) / 2);
    xdotool({"mousemove", "--sync", from[0], from[1]});
    xdotool({"mousedown", "1"});
    xdotool({"mousemove", "--sync", half[0], half[1]});
    xdotool({"mousemove", "--sync", to[0], to[1]});
    xdotool({"mouseup", "1"});
  }

  // Chooses the palette's first match for `query` until the page shown changes, as told by the
  // title bar's `crumbs` area; again while the palette has nothing that matches yet (a board's
  // commands come once the board is known). False when the page never changes.
  bool palette_to_new_page(const std::string& query, const std::string& crumbs) const {
    const auto before = look("e2e-palette-" + query, {crumbs});
    for (int attempt = 0; attempt < 10; ++attempt) {
      keys("ctrl+k");
      type(query);
      keys("Return");
      const auto after = look_until(
          "e2e-palette-" + query, {crumbs}, [&](const auto& p) { return p[0] != before[0]; }, 3s);
      if (after[0] != before[0]) return true;
      keys("Escape");
    }
    return false;
  }

  // Clicks a point of the main window (a row of the sidebar) until the page shown changes, as
  // told by the title bar's `crumbs` area; again while the row is not there yet. Each try moves
  // the pointer by a pixel, as xdotool waits forever for a move to where the pointer already is.
  // False when the page never changes.
  bool click_to_new_page(const std::string& name, int x, int y, const std::string& crumbs) const {
    const auto before = look(name, {crumbs});
    for (int attempt = 0; attempt < 5; ++attempt) {
      click(main_, x + attempt % 2, y);
      const auto after = look_until(
          name, {crumbs}, [&](const auto& p) { return p[0] != before[0]; }, 3s);
      if (after[0] != before[0]) return true;
    }
    return false;
  }

  // A rectangle relative to a window, the main one unless told, in the form korl_screen_grab
  // takes.
  std::string area(int x, int y, int w, int h) const { return area(main_, x, y, w, h); }
  static std::string area(const Place& window, int x, int y, int w, int h) {
    return std::to_string(window.x + x) + "," + std::to_string(window.y + y) + "," +
           std::to_string(w) + "," + std::to_string(h);
  }

  // Saves the screen as artifacts/<name>.png and reports the rectangles asked about.
  std::vector<Patch> look(const std::string& name, const std::vector<std::string>& areas) const {
    std::vector<std::string> argv{KORL_SCREEN_GRAB, artifact(name)};
    argv.insert(argv.end(), areas.begin(), areas.end());
    korl_test::RunOptions options = x_env();
    options.env.emplace_back("QT_QPA_PLATFORM", std::nullopt);
    const auto r = korl_test::run_program(argv, options);
    std::vector<Patch> patches;
    std::istringstream lines(r.out);
    for (Patch p; lines >> p.hash >> p.centre;) patches.push_back(p);
    EXPECT_EQ(patches.size(), areas.size()) << r.err;
    patches.resize(areas.size());
    return patches;
  }

  // Saves the main window alone, as a person shows it, as artifacts/<name>.png.
  void picture(const std::string& name) const {
    korl_test::RunOptions options = x_env();
    options.env.emplace_back("QT_QPA_PLATFORM", std::nullopt);
    const auto r = korl_test::run_program(
        {KORL_SCREEN_GRAB, artifact(name), "--crop", area(0, 0, main_.width, main_.height)},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // The colours of single pixels, each given as a point of the main window.
  std::vector<Rgb> pixels(const std::string& name,
                          const std::vector<std::pair<int, int>>& points) const {
    std::vector<std::string> areas;
    for (const auto& [x, y] : points) areas.push_back(area(x, y, 1, 1));
    std::vector<Rgb> colours;
    for (const auto& p : look(name, areas)) colours.push_back(centre_of(p));
    return colours;
  }

  // Looks again and again (each look replacing the picture) until `done` holds for what the
  // rectangles show, for at most `within`; the last look.
  std::vector<Patch> look_until(const std::string& name, const std::vector<std::string>& areas,
                                const std::function<bool(const std::vector<Patch>&)>& done,
                                Clock::duration within = kPatience) const {
    const auto deadline = Clock::now() + within;
    for (;;) {
      auto patches = look(name, areas);
      if (done(patches) || Clock::now() > deadline) return patches;
      std::this_thread::sleep_for(100ms);
    }
  }

  // Looks until two looks in a row are alike and differ from `away_from` (when given): what a key
  // or a click brought shows once it is painted whole, however late a busy machine paints it. A
  // look taken at once may still show what was there before. The last look.
  std::vector<Patch> look_settled(const std::string& name, const std::vector<std::string>& areas,
                                  const std::vector<Patch>& away_from = {},
                                  Clock::duration within = kPatience) const {
    std::vector<Patch> last;
    return look_until(
        name, areas,
        [&](const std::vector<Patch>& p) {
          const bool settled = p == last && (away_from.empty() || p != away_from);
          last = p;
          return settled;
        },
        within);
  }

  // What the X clipboard holds, read by another program as a person's other programs read it:
  // nothing when no program holds the clipboard.
  std::string clipboard() const {
    korl_test::RunOptions options = x_env();
    options.deadline = 5s;
    return korl_test::run_program({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, options).out;
  }
  // Another program puts `text` on the X clipboard and holds it until a program takes the
  // clipboard over or the test ends; false when the clipboard does not read back as `text`.
  bool offer_clipboard(const std::string& text) {
    korl_test::RunOptions options = x_env();
    options.deadline = 300s;
    // In the foreground, so that it ends with the test rather than serving on as a daemon.
    clipboard_owner_ = std::make_unique<korl_test::Running>(
        std::vector<std::string>{"/usr/bin/xclip", "-i", "-selection", "clipboard", "-quiet"},
        options);
    clipboard_owner_->write_input(text);
    clipboard_owner_->close_input();
    return until([&] { return clipboard() == text; });
  }

  // Waits until a file of the home holds `needle`; its text then (or at the deadline).
  std::string home_file_once(const std::string& rel, const std::string& needle,
                             Clock::duration within = kPatience) const {
    const auto deadline = Clock::now() + within;
    for (;;) {
      auto text = read_home(rel);
      if (text.find(needle) != std::string::npos || Clock::now() > deadline) return text;
      std::this_thread::sleep_for(50ms);
    }
  }

  // How many shown top-level windows carry the whole title.
  int windows_titled(const std::string& title) const {
    const auto found = korl_test::run_program(
        {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, x_env());
    std::istringstream ids(found.out);
    int count = 0;
    for (std::string id; ids >> id;) ++count;
    return count;
  }

  // korl-desktop started once more on the same display and home, as a person starts it again
  // from the menu, and waited for.
  korl_test::RunResult start_again() const {
    return korl_test::run_program({KORL_DESKTOP_PROGRAM}, program_options());
  }

 private:
  korl_test::RunOptions program_options() const {
    korl_test::RunOptions options = x_env();
    options.env.emplace_back("KORL_EXTRA_PORTS", ports_file().string());
    // Under the leak checker, what Qt's libraries keep to the end is not korl's.
    options.env.emplace_back("LSAN_OPTIONS", "suppressions=" KORL_QT_SUPPRESSIONS);
    options.env.emplace_back("QT_QPA_PLATFORM", std::nullopt);
    options.env.emplace_back("XDG_RUNTIME_DIR", home_.root().string());
    options.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", korl_test::no_session_bus(home_.root()));
    if (program_path) options.env.emplace_back("PATH", *program_path);
    options.deadline = 300s;
    return options;
  }
  korl_test::RunOptions x_env() const {
    korl_test::RunOptions options;
    options.env.emplace_back("DISPLAY", display_);
    return options;
  }
  korl_test::RunResult xdotool(std::vector<std::string> args,
                               std::chrono::milliseconds deadline = 10s) const {
    args.insert(args.begin(), "/usr/bin/xdotool");
    korl_test::RunOptions options = x_env();
    options.deadline = deadline;
    auto r = korl_test::run_program(args, options);
    EXPECT_EQ(r.status, 0) << "xdotool " << args[1] << ": " << r.err;
    return r;
  }

  korl_test::TempHome home_;
  korl_test::FakePrograms fakes_;
  korl_test::TempDir ports_dir_;
  std::unique_ptr<korl_test::Running> xserver_;
  std::unique_ptr<korl_test::Running> program_;
  std::unique_ptr<korl_test::Running> clipboard_owner_;
  std::string display_;
  Place main_;
};

}  // namespace korl_e2e
