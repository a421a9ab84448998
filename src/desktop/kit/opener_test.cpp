// Folders and addresses that the desktop's opener could not open, headless: the window asked from
// shows a toast naming the folder (a file's folder, home as "~") or the address, whose button
// copies the whole path or address; a window without toasts of its own leaves the toast to one
// that has them. Nothing is said when the opener did its work.
#include "desktop/kit/opener.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "desktop/kit/kit_test.hpp"
#include "desktop/store/times.hpp"

namespace korl_desktop::ui::opener {
namespace {

namespace fs = std::filesystem;

// An opener that fails as told, and the clipboard.
struct FailingOpener final : korl_ui::testing::QuietPlatform {
  std::optional<korl_ui::OpenFailure> fails;
  std::vector<std::string> opened;
  std::optional<std::string> clipboard;
  void reveal_path(const std::string& path, korl_ui::OpenFailed failed) override {
    opened.push_back(path);
    if (fails && failed) failed(*fails);
  }
  void open_url(const std::string& url, korl_ui::OpenFailed failed) override {
    opened.push_back(url);
    if (fails && failed) failed(*fails);
  }
  void write_clipboard(const std::string& text) override { clipboard = text; }
};

// A window with its toast area, and a second one without.
struct Desk {
  testing::KitHome home;
  korl_ui::App app;
  FailingOpener platform;
  korl_ui::Window* with_toasts = nullptr;
  korl_ui::Window* without = nullptr;
  std::optional<korl_ui::Entity<toast::ToastManager>> toasts;

  Desk() {
    app.set_platform(&platform);
    testing::install_shell(app);
    toast::register_actions(app.actions());
    toast::handle_actions(app);
    with_toasts = open([this](korl_ui::Frame& f) {
      if (toasts) toast::render(f, *toasts);
    });
    without = open([](korl_ui::Frame&) {});
    toasts = toast::ToastManager::create(*with_toasts, app);
  }
  ~Desk() { app.set_platform(nullptr); }
  korl_ui::Window* open(std::function<void(korl_ui::Frame&)> build) {
    auto view = std::make_shared<testing::Built>(std::move(build));
    auto id = *app.open_window(korl_ui::WindowOptions::titled("t"),
                               [view](korl_ui::App&, korl_ui::Window&) { return view; });
    return app.window(id);
  }
  const std::vector<toast::Entry>& shown() const { return toasts->read().entries(); }
};

TEST(Opener, AFailureIsToldWithThePathOrAddressToCopy) {
  Desk d;
  const fs::path folder = d.home.folder / "projects" / "blink";
  fs::create_directories(folder);
  std::ofstream(folder / "1700000000000.jsonl") << "{}\n";
  const korl_ui::OpenFailure missing{"xdg-open", false, "could not start xdg-open"};
  const korl_ui::OpenFailure refused{"xdg-open", true, "it ended with exit status: 4"};
  struct Case {
    const char* what;
    korl_ui::OpenFailure failure;
    bool address;
    std::string target;  // as the button asks for it
    std::string copied;  // what the toast names and copies
    std::string description;
    std::string button;
  };
  const Case cases[] = {
      {"a folder, without xdg-open", missing, false, folder.string(), folder.string(),
       "xdg-open is not installed, so korl cannot open folders or web addresses. Install "
       "xdg-utils (sudo apt install xdg-utils), or copy the path and open it yourself.",
       "Copy path"},
      {"a file's folder", missing, false, (folder / "1700000000000.jsonl").string(),
       folder.string(),
       "xdg-open is not installed, so korl cannot open folders or web addresses. Install "
       "xdg-utils (sudo apt install xdg-utils), or copy the path and open it yourself.",
       "Copy path"},
      {"an address no program took", refused, true, "https://rustup.rs", "https://rustup.rs",
       "xdg-open could not open it (it ended with exit status: 4). Copy the address and open it "
       "yourself.",
       "Copy address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    d.platform.fails = c.failure;
    if (c.address)
      address(d.app, d.with_toasts->id(), c.target);
    else
      reveal(d.app, d.with_toasts->id(), c.target);
    EXPECT_EQ(d.platform.opened.back(), c.target);
    ASSERT_FALSE(d.shown().empty());
    const auto& told = d.shown().back().toast;
    const std::string shown = c.address ? c.copied : live::abbreviate(c.copied);
    EXPECT_EQ(told.title, "Could not open " + shown);
    EXPECT_EQ(told.description_, c.description);
    EXPECT_EQ(told.kind_, toast::ToastKind::Error);
    ASSERT_EQ(told.actions.size(), 1u);
    EXPECT_EQ(told.actions[0].label, c.button);
    // Its button puts the whole path or address on the clipboard.
    EXPECT_TRUE(d.app.dispatch(*told.actions[0].action));
    EXPECT_EQ(d.platform.clipboard, c.copied);
  }
}

TEST(Opener, AWindowWithoutToastsLeavesTheToastToOneThatHasThem) {
  Desk d;
  d.platform.fails = korl_ui::OpenFailure{"xdg-open", false, "could not start xdg-open"};
  address(d.app, d.without->id(), "https://rustup.rs");
  ASSERT_EQ(d.shown().size(), 1u);
  EXPECT_EQ(d.shown()[0].toast.title, "Could not open https://rustup.rs");
}

// Trying the same folder again after a failure says it again in one toast, in front: closing
// it must not show the same, older failure under it.
TEST(Opener, TheSameFailureAgainTakesThePlaceOfTheOneBefore) {
  Desk d;
  d.platform.fails = korl_ui::OpenFailure{"xdg-open", false, "could not start xdg-open"};
  reveal(d.app, d.with_toasts->id(), d.home.folder);
  address(d.app, d.with_toasts->id(), "https://rustup.rs");
  reveal(d.app, d.with_toasts->id(), d.home.folder);
  ASSERT_EQ(d.shown().size(), 2u);
  EXPECT_EQ(d.shown()[0].toast.title, "Could not open https://rustup.rs");
  EXPECT_EQ(d.shown()[1].toast.title, "Could not open " + live::abbreviate(d.home.folder))
      << "the newest in front";
}

TEST(Opener, NothingIsSaidWhenTheOpenerDidItsWork) {
  Desk d;
  address(d.app, d.with_toasts->id(), "https://rustup.rs");
  reveal(d.app, d.with_toasts->id(), d.home.folder);
  EXPECT_EQ(d.platform.opened.size(), 2u);
  EXPECT_TRUE(d.shown().empty());
}

}  // namespace
}  // namespace korl_desktop::ui::opener
