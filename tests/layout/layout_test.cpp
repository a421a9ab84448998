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

struct Place {
  std::string top;  // core, mcp, cli or desktop
  std::string sub;  // the folder under it ("" for files directly in it)
};

std::optional<Place> place_of(const std::string& rel) {
  auto slash = rel.find('/');
  if (slash == std::string::npos) return std::nullopt;
  Place p{rel.substr(0, slash), ""};
  auto rest = rel.substr(slash + 1);
  auto next = rest.find('/');
  if (next != std::string::npos) p.sub = rest.substr(0, next);
  return p;
}

int core_rank(const std::string& sub) {
  auto it = std::find(kCoreLayers.begin(), kCoreLayers.end(), sub);
  return it == kCoreLayers.end() ? -1 : static_cast<int>(it - kCoreLayers.begin());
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
    // The desktop's framework layer knows nothing of the application built on it.
    if (from.top == "desktop" && from.sub == "ui" && to.sub != "ui")
      return "desktop/ui is the lowest desktop folder";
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(!violation(c.from, c.to).has_value(), c.allowed)
        << c.from.top << "/" << c.from.sub << " -> " << c.to.top << "/" << c.to.sub;
  }
}

}  // namespace
