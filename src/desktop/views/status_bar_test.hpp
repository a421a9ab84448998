// What the status bar's tests share: the agent clients as a real scan finds them in the test's
// home. VS Code starts korl, Cursor is there to be connected, and no other client is installed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "desktop/store/connections.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace korl_desktop::views::status_bar::testing {

struct ClientsHome {
  // The clients' settings in the home's configuration folder, and no client program on PATH.
  korl_test::ScopedEnv xdg;
  korl_test::ScopedEnv path;
  explicit ClientsHome(const korl_test::TempHome& home)
      : xdg("XDG_CONFIG_HOME", (home.home() / ".config").string()),
        path("PATH", (home.root() / "no-programs").string()) {
    namespace fs = std::filesystem;
    auto korl = home.dir().write("home/.korl/bin/korl", "#!/bin/sh\nexit 0\n");
    ::chmod(korl.c_str(), 0755);
    fs::create_directories(home.home() / ".cursor");
    const nlohmann::ordered_json vscode = {
        {"servers",
         {{"korl",
           {{"type", "stdio"}, {"command", fs::canonical(korl).string()}, {"args", {"mcp"}}}}}}};
    home.dir().write("home/.config/Code/User/mcp.json", vscode.dump(2));
  }

  // The connections after their first scan; `pump` runs the application's main-thread work.
  static korl_ui::Entity<connections::Connections> scan(korl_ui::App& app,
                                                        const std::function<void()>& pump) {
    auto c = connections::Connections::create(app);
    korl_test::eventually([&] {
      pump();
      return c.read().program().has_value();
    });
    return c;
  }
};

}  // namespace korl_desktop::views::status_bar::testing
