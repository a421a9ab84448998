// The source tree is layered: a folder may include headers of its own folder and of folders below
// it, never of one above. The order below is the architecture; a new folder has to take its
// place in it before anything may include it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The core's folders, lowest first.
constexpr std::array<std::string_view, 12> kCoreLayers = {
    "base",      "sys",     "model",   "catalog", "firmware", "device",
    "toolchain", "project", "release", "monitor", "agent",    "hub",
};

// The desktop's folders, lowest first: the framework layer without Qt, its Qt host, the shell's
// models (each only above those it needs), the rest of the shell, the long work, the store, the
// controls, the pages, the views, then the application. Files directly in src/desktop (the
// program's entry) sit above them all.
constexpr std::array<std::string_view, 15> kDesktopLayers = {
    "ui",
    "ui/qt",
    "shell/wording",
    "shell/settings",
    "shell/state",
    "shell/theme",
    "shell/appearance",
    "shell/updater",
    "shell",
    "sessions",
    "store",
    "kit",
    "pages",
    "views",
    "app",
};

struct Place {
  std::string top;  // core, mcp, cli or desktop
  // The folder under it ("" for files directly in it; "ui/qt" for the host, "shell/theme" and
  // the like for the shell's models).
  std::string sub;
};

std::optional<Place> place_of(const std::string& rel) {
  auto slash = rel.find('/');
  if (slash == std::string::npos) return std::nullopt;
  Place p{rel.substr(0, slash), ""};
  auto rest = rel.substr(slash + 1);
  auto next = rest.find('/');
  if (next != std::string::npos) p.sub = rest.substr(0, next);
  if (p.top == "desktop" && p.sub == "ui" && rest.starts_with("ui/qt/")) p.sub = "ui/qt";
  if (p.top == "desktop" && p.sub == "shell") {
    auto deeper = rest.find('/', next + 1);
    if (deeper != std::string::npos) p.sub = rest.substr(0, deeper);
  }
  return p;
}

int core_rank(const std::string& sub) {
  auto it = std::find(kCoreLayers.begin(), kCoreLayers.end(), sub);
  return it == kCoreLayers.end() ? -1 : static_cast<int>(it - kCoreLayers.begin());
}

int desktop_rank(const std::string& sub) {
  if (sub.empty()) return static_cast<int>(kDesktopLayers.size());
  auto it = std::find(kDesktopLayers.begin(), kDesktopLayers.end(), sub);
  return it == kDesktopLayers.end() ? -1 : static_cast<int>(it - kDesktopLayers.begin());
}

// Why `from` may not include `to`, or nothing when it may.
std::optional<std::string> violation(const Place& from, const Place& to) {
  if (to.top == "core" && core_rank(to.sub) < 0) return "core/" + to.sub + " has no layer";
  if (from.top == "core") {
    if (to.top != "core") return "the core includes nothing outside it";
    if (core_rank(from.sub) < 0) return "core/" + from.sub + " has no layer";
    if (core_rank(to.sub) > core_rank(from.sub))
      return "core/" + to.sub + " is above core/" + from.sub;
    return std::nullopt;
  }
  if (to.top == "core") return std::nullopt;
  if (from.top == to.top) {
    if (from.top != "desktop") return std::nullopt;
    // The framework layer knows nothing of the application built on it, its Qt-free part nothing
    // of Qt, and each of the shell's models only those below it.
    if (desktop_rank(from.sub) < 0) return "desktop/" + from.sub + " has no layer";
    if (desktop_rank(to.sub) < 0) return "desktop/" + to.sub + " has no layer";
    if (desktop_rank(to.sub) > desktop_rank(from.sub))
      return "desktop/" + to.sub + " is above desktop/" + from.sub;
    return std::nullopt;
  }
  if (from.top == "cli" && to.top == "mcp") return std::nullopt;  // `korl mcp` serves from the CLI
  return from.top + " may not include " + to.top;
}

TEST(Layout, NoFolderIncludesOneAboveIt) {
  const fs::path src = fs::path(KORL_SOURCE_DIR) / "src";
  const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> problems;
  size_t checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    std::string rel = entry.path().lexically_relative(src).generic_string();
    auto from = place_of(rel);
    if (!from) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      auto to = place_of(m[1].str());
      if (!to || !fs::exists(src / m[1].str())) continue;  // test support, generated files
      ++checked;
      if (auto why = violation(*from, *to))
        problems.push_back(rel + " includes " + m[1].str() + ": " + *why);
    }
  }
  EXPECT_GT(checked, 100u) << "the include scan found too little to be looking at the tree";
  for (const auto& p : problems) ADD_FAILURE() << p;
}

TEST(Layout, RulesRejectUpwardAndSidewaysIncludes) {
  struct Case {
    Place from, to;
    bool allowed;
  };
  const Case cases[] = {
      {{"core", "hub"}, {"core", "base"}, true},
      {{"core", "base"}, {"core", "base"}, true},
      {{"core", "monitor"}, {"core", "hub"}, false},
      {{"core", "base"}, {"core", "sys"}, false},
      {{"core", "hub"}, {"core", "nowhere"}, false},
      {{"core", "base"}, {"cli", ""}, false},
      {{"cli", "commands"}, {"core", "hub"}, true},
      {{"cli", ""}, {"mcp", ""}, true},
      {{"mcp", ""}, {"cli", ""}, false},
      {{"desktop", "ui"}, {"desktop", "shell"}, false},
      {{"desktop", "shell"}, {"desktop", "ui"}, true},
      {{"desktop", "shell"}, {"cli", ""}, false},
      {{"desktop", "ui"}, {"desktop", "ui/qt"}, false},
      {{"desktop", "ui/qt"}, {"desktop", "ui"}, true},
      {{"desktop", "views"}, {"desktop", "app"}, false},
      {{"desktop", "app"}, {"desktop", "views"}, true},
      {{"desktop", ""}, {"desktop", "app"}, true},
      {{"desktop", "attic"}, {"desktop", "ui"}, false},
      {{"desktop", "shell/theme"}, {"desktop", "shell/settings"}, true},
      {{"desktop", "shell/theme"}, {"desktop", "shell/theme"}, true},
      {{"desktop", "shell/settings"}, {"desktop", "shell/theme"}, false},
      {{"desktop", "shell/wording"}, {"desktop", "shell/state"}, false},
      {{"desktop", "shell/state"}, {"desktop", "views"}, false},
      {{"desktop", "shell/theme"}, {"desktop", "shell"}, false},
      {{"desktop", "shell"}, {"desktop", "shell/appearance"}, true},
      {{"desktop", "shell/nowhere"}, {"desktop", "ui"}, false},
      {{"desktop", "views"}, {"desktop", "shell/theme"}, true},
      {{"desktop", "ui"}, {"desktop", "shell/wording"}, false},
      {{"desktop", "shell/wording"}, {"core", "base"}, true},
      {{"desktop", "store"}, {"desktop", "shell/wording"}, true},
      {{"desktop", "store"}, {"desktop", "ui"}, true},
      {{"desktop", "store"}, {"desktop", "views"}, false},
      {{"desktop", "store"}, {"desktop", "app"}, false},
      {{"desktop", "shell/settings"}, {"desktop", "store"}, false},
      {{"desktop", "views"}, {"desktop", "store"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!violation(c.from, c.to).has_value(), c.allowed)
        << c.from.top << "/" << c.from.sub << " -> " << c.to.top << "/" << c.to.sub;
  }
}

}  // namespace
