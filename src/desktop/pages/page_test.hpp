// What the tests of the render-once pages share: a real store in a home of its own, with the
// settings and the theme start-up installs, one window that draws a page of that store, the
// actions the page dispatches and the platform calls it makes, written down as text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/toolchain/doctor.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/pages/pump_test.hpp"
#include "desktop/sessions/worker.hpp"
#include "desktop/shell/settings/store.hpp"
#include "desktop/store/store.hpp"
#include "support/fake_programs.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::views::testing {

// The calls the pages make on the system, as "url ...", "reveal ..." and "clipboard ...". With
// `opener_fails` set, every folder or address opened fails that way.
struct RecordingPlatform final : korl_ui::testing::QuietPlatform {
  std::vector<std::string> calls;
  std::optional<korl_ui::OpenFailure> opener_fails;
  void open_url(const std::string& url, korl_ui::OpenFailed failed) override {
    calls.push_back("url " + url);
    if (opener_fails && failed) failed(*opener_fails);
  }
  void reveal_path(const std::string& path, korl_ui::OpenFailed failed) override {
    calls.push_back("reveal " + path);
    if (opener_fails && failed) failed(*opener_fails);
  }
  void write_clipboard(const std::string& text) override { calls.push_back("clipboard " + text); }
};

template <typename PageType>
struct PageTest : ::testing::Test {
  korl_test::TempHome home;
  // Installations and client scans meet the fakes rather than this machine's programs.
  korl_test::FakePrograms fakes;
  korl_test::TempDir ports_dir;
  korl_test::ScopedEnv extra{"KORL_EXTRA_PORTS", (ports_dir / "ports.json").string()};
  // Variables a fixture points at folders below the temporary root, each as a name and the folder
  // below the root: set here, before the application starts its threads.
  using Folders = std::vector<std::pair<std::string, std::string>>;
  std::vector<std::unique_ptr<korl_test::ScopedEnv>> folders;
  std::shared_ptr<korl_ui::ManualClock> clock = std::make_shared<korl_ui::ManualClock>();
  korl_ui::App app{clock, 2};
  RecordingPlatform platform;
  std::optional<korl_ui::Entity<store::Store>> store;
  korl_ui::Window* window = nullptr;
  korl_ui::Size size{1000, 2400};
  // Every action the page dispatched, by name and what it carries.
  std::vector<std::string> dispatched;

  explicit PageTest(const Folders& below_root = {}) : folders(point(home, below_root)) {
    ports_dir.write("ports.json", "[]");
    app.set_platform(&platform);
    ui::testing::install_shell(app);
    configure([](settings::Settings& s) { s.toolchain.check_at_launch = false; });
    store = store::Store::create(app);
    note<NewProject>([](const NewProject&) { return std::string("NewProject"); });
    note<OpenFolder>([](const OpenFolder&) { return std::string("OpenFolder"); });
    note<InstallCommandLineTool>(
        [](const InstallCommandLineTool&) { return std::string("InstallCommandLineTool"); });
    note<Navigate>([](const Navigate& n) { return "Navigate " + page_name(n.page); });
    note<ConnectClient>([](const ConnectClient& a) {
      return "ConnectClient " + std::string(korl_core::clients::display_name(a.client));
    });
    note<DisconnectClient>([](const DisconnectClient& a) {
      return "DisconnectClient " + std::string(korl_core::clients::display_name(a.client));
    });
    note<AllowAgent>([](const AllowAgent& a) {
      return "AllowAgent " + a.allow.project.filename().string() + " " + a.allow.board + " " +
             std::string(korl_core::config::action_name(a.allow.action)) + " " + a.label;
    });
    auto view = std::make_shared<ui::testing::Built>(
        [this](korl_ui::Frame& f) { PageType(*store).render(f); });
    auto id = *app.open_window(korl_ui::WindowOptions::titled("t"),
                               [view](korl_ui::App&, korl_ui::Window&) { return view; });
    window = app.window(id);
  }
  ~PageTest() override {
    for (const auto id : app.windows()) app.window_closed(id);
    store.reset();
    app.set_platform(nullptr);
  }

  static std::vector<std::unique_ptr<korl_test::ScopedEnv>> point(
      const korl_test::TempHome& home, const Folders& below_root) {
    std::vector<std::unique_ptr<korl_test::ScopedEnv>> set;
    for (const auto& [name, folder] : below_root)
      set.push_back(std::make_unique<korl_test::ScopedEnv>(name, (home.root() / folder).string()));
    return set;
  }

  static std::string page_name(const Page& page) {
    const char* names[] = {"Home",    "Toolchain",  "Board",    "Agents",
                           "Project", "Recordings", "Recording"};
    std::string out = names[page.target.index()];
    if (const auto* b = page.get<page::Board>()) out += " " + b->key.value_or("first");
    if (const auto* p = page.get<page::Project>()) out += " " + std::to_string(p->id.value);
    return out;
  }
  template <typename A>
  void note(std::function<std::string(const A&)> word) {
    app.on_action<A>([this, word](const A& a, korl_ui::App&) { dispatched.push_back(word(a)); });
  }

  void configure(const std::function<void(settings::Settings&)>& change) {
    app.update_global<settings::SettingsStore>(
        [&](settings::SettingsStore& s, korl_ui::App&) { settings::update(s, change); });
  }
  const settings::Settings& settings() const { return store::Store::settings_of(app); }
  const store::Store& now() const { return store->read(); }
  template <typename F>
  void act(F&& f) {
    app.update(*store, [&](store::Store& s, store::Store::Context& cx) { f(s, cx); });
  }
  void step() { pump::step(app, *clock); }
  bool until(const std::function<bool()>& done) { return pump::until(app, *clock, done); }
  // A cargo project in the user's home folder with the korl.toml given (none when empty), opened in the store.
  live::ProjectId open(const std::string& name, const std::string& korl_toml = {}) {
    home.dir().write("home/" + name + "/Cargo.toml", "[package]\nname = \"" + name + "\"\n");
    if (!korl_toml.empty()) home.dir().write("home/" + name + "/korl.toml", korl_toml);
    const auto folder = home.home() / name;
    act([&](store::Store& s, store::Store::Context& cx) { s.open_dir(folder, cx); });
    EXPECT_TRUE(until([&] { return pump::project_in(now(), folder).has_value(); })) << name;
    return pump::project_in(now(), folder).value_or(live::ProjectId{});
  }

  void draw() { window->draw(size); }
  // Every text of the frame, in tree order.
  std::vector<std::string> texts() {
    draw();
    std::vector<std::string> out;
    for (const auto& n : window->nodes())
      if (n.text) out.push_back(*n.text);
    return out;
  }
  bool shows(std::string_view text) {
    for (const auto& t : texts())
      if (t == text) return true;
    return false;
  }
  // The full id of the element whose own id is `id`, wherever it sits.
  std::optional<std::string> full_id(std::string_view id) {
    for (const auto& n : window->nodes()) {
      if (!n.has_id) continue;
      const auto& full = n.element_id;
      if (full == id || (full.size() > id.size() && full.ends_with(id) &&
                         full[full.size() - id.size() - 1] == '/'))
        return full;
    }
    return std::nullopt;
  }
  bool has(std::string_view id) {
    draw();
    return full_id(id).has_value();
  }
  // The texts inside the element of that id.
  std::vector<std::string> texts_in(std::string_view id) {
    draw();
    std::vector<std::string> out;
    const auto full = full_id(id);
    if (!full) return out;
    const auto& nodes = window->nodes();
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (int p = static_cast<int>(i); p >= 0; p = nodes[size_t(p)].parent) {
        if (nodes[size_t(p)].has_id && nodes[size_t(p)].element_id == *full) {
          if (nodes[i].text) out.push_back(*nodes[i].text);
          break;
        }
      }
    }
    return out;
  }
  // Chooses the entry at `index` of the menu of a dropdown or a select as a person does: a click
  // on its trigger, then one on the entry; false when either is not there.
  bool choose(const std::string& menu, size_t index) {
    if (!click(menu + "/trigger")) return false;
    std::optional<std::string> entry;
    for (const auto& n : window->nodes()) {
      if (n.has_id && n.element_id.find(menu + "/") != std::string::npos &&
          n.element_id.ends_with("/menu/" + std::to_string(index)))
        entry = n.element_id;
    }
    if (!entry || !ui::testing::click(*window, *entry)) return false;
    app.foreground().run_until_idle();
    draw();
    return true;
  }
  bool click(std::string_view id) {
    draw();
    const auto full = full_id(id);
    if (!full) return false;
    const bool clicked = ui::testing::click(*window, *full);
    draw();
    return clicked;
  }
};

// A row of the doctor's report, as the toolchain page and the home page's setup card read it.
inline korl_core::doctor::Check check(std::string name, korl_core::doctor::Status status,
                                      bool optional = false, std::string fix = "korl setup") {
  return {std::move(name), std::move(status), optional, std::move(fix)};
}
inline const korl_core::doctor::Status kOk = korl_core::doctor::status::Ok{"1.0"};
inline const korl_core::doctor::Status kMissing = korl_core::doctor::status::Missing{};

}  // namespace korl_desktop::views::testing
