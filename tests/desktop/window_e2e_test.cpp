// korl-desktop as a person starts it: on a real X server (Xvfb), with a home of its own. The test
// waits for the window "korl", keeps pictures of the screen in the light and the dark theme for
// people to look at, presses Ctrl+Q as a keyboard would and expects the program to end with
// status 0.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/ui/qt/test_fonts.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// Runs inside xvfb-run: $1 the program, $2 the screen grabber, $3 the picture's path, $4 the
// picture's path in the dark theme (Ctrl+Shift+D), taken once the screen has changed.
constexpr const char* kScript = R"(
"$1" 2>"$3.stderr" &
pid=$!
if ! wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^korl$' | head -n 1) || [ -z "$wid" ]; then
  echo "no window"; kill "$pid"; exit 1
fi
"$2" "$3" || echo "no picture"
xdotool windowfocus --sync "$wid" key ctrl+shift+d
for _ in $(seq 100); do
  "$2" "$4" && ! cmp -s "$3" "$4" && break
  sleep 0.1
done
xdotool windowfocus --sync "$wid" key ctrl+q
for _ in $(seq 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then echo "still running"; kill "$pid"; exit 1; fi
wait "$pid"
echo "exit=$?"
)";

TEST(DesktopWindow, OpensUnderXAndQuitsOnCtrlQ) {
  korl_test::TempHome home;
  // The pictures are taken in the test's own folder and only then copied to the artifacts, which
  // another run of the suite beside this one writes too.
  const fs::path picture_path = home.root() / "korl-desktop-window.png";
  const fs::path dark_path = home.root() / "korl-desktop-window-dark.png";
  const std::string picture = picture_path.string();
  korl_test::RunOptions options;
  // Under the leak checker, what Qt's libraries keep to the end is not korl's.
  options.env = {{"QT_QPA_PLATFORM", std::nullopt},
                 {"LSAN_OPTIONS", "suppressions=" KORL_QT_SUPPRESSIONS},
                 {"DBUS_SESSION_BUS_ADDRESS", korl_test::no_session_bus(home.root())}};
  options.deadline = std::chrono::seconds(90);
  auto r = korl_test::run_program(
      {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "/bin/bash", "-c", kScript, "bash",
       KORL_DESKTOP_PROGRAM, KORL_SCREEN_GRAB, picture, dark_path.string()},
      options);
  ASSERT_FALSE(r.timed_out);
  EXPECT_NE(r.out.find("exit=0"), std::string::npos) << r.out << r.err;
  ASSERT_TRUE(fs::exists(picture_path)) << r.out << r.err;
  EXPECT_GT(fs::file_size(picture_path), 1000u);
  ASSERT_TRUE(fs::exists(dark_path)) << r.out << r.err;
  EXPECT_GT(fs::file_size(dark_path), 1000u);
  fs::create_directories(KORL_ARTIFACT_DIR);
  for (const auto& taken : {picture_path, dark_path}) {
    fs::copy_file(taken, fs::path(KORL_ARTIFACT_DIR) / taken.filename(),
                  fs::copy_options::overwrite_existing);
  }
}

}  // namespace
