/*
 * Pins down three promises of the desktop actions: which can be built from JSON, which names the
 * registry holds, and when two actions count as the same. The first two tests fill a fresh
 * registry through registered() and compare it with two hand-kept name lists, one for actions
 * without data and one for actions that carry data. An action registered under a korl:: name
 * therefore has to be entered in one of the lists, or the second test fails. The third test leaves
 * the registry alone and compares pairs of actions directly, in both directions and through
 * clones.
 */
#include "desktop/pages/actions.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korl_desktop::views {
namespace {

using Json = nlohmann::ordered_json;

// Job kinds by their byte.
constexpr session::Job kBuild{1}, kFlash{2}, kClean{3};

// The order here is free, since these names are looked up one by one or put in a set.
const std::vector<std::string> kUnitNames = {
    "korl::NewProject",        "korl::CheckToolchain",       "korl::BuildProject",
    "korl::FlashProject",      "korl::CleanProject",         "korl::StopProject",
    "korl::InstallToolchain",  "korl::InstallXtensa",        "korl::RunProject",
    "korl::RunAndRecord",      "korl::Dismiss",              "korl::CheckForUpdates",
    "korl::RestartToUpdate",   "korl::InstallCommandLineTool", "korl::ToggleRecord",
    "korl::ShowRecordingSettings", "korl::GoBack",           "korl::GoForward",
    "korl::Quit",              "korl::OpenSettings",         "korl::ShowKeyBindings",
    "korl::OpenFolder",        "korl::OpenRecording",        "korl::ToggleSidebar",
    "korl::ToggleTheme",       "korl::ToggleCommandPalette", "korl::SelectTheme"};

// The order matters: the second test compares the name at each position with the object built at
// the same position in its own list.
const std::vector<std::string> kPayloadNames = {
    "korl::ReadBoardInfo",  "korl::RenameBoard",     "korl::ConfirmErase",
    "korl::ResetBoard",     "korl::OpenMonitor",     "korl::ToggleRecording",
    "korl::StartRecording", "korl::ConnectClient",   "korl::DisconnectClient",
    "korl::AllowAgent",     "korl::TogglePopover",   "korl::Navigate",
    "korl::RunAgain",       "korl::CloseRecording",  "korl::PlayRecording",
    "korl::ShowRecording",  "korl::RenameRecording", "korl::ConfirmDeleteRecording",
    "korl::StopRecording",  "korl::StopJob"};

// Each test gets a registry of its own, so nothing registered in one can leak into another.
korl_ui::ActionRegistry registered() {
  korl_ui::ActionRegistry registry;
  register_actions(registry);
  return registry;
}

// What a key binding may pass along: nothing, null, a number, a text, an object, a list.
std::vector<std::pair<std::string, std::optional<Json>>> json_values() {
  // Absent and null are separate cases: the first reaches build() as a null pointer, the second as
  // a pointer to a JSON value that is null.
  return {{"absent", std::nullopt},
          {"null", Json(nullptr)},
          {"number", Json(42)},
          {"text", Json("home")},
          {"object", Json{{"page", "home"}, {"key", "ABC"}}},
          {"list", Json::array({1, 2})}};
}

TEST(ActionCatalogue, UnitActionsBuildFromAnyJsonAndPayloadActionsFromNone) {
  auto registry = registered();
  for (const auto& [what, value] : json_values()) {
    // The pointer refers into the vector that the loop iterates over, which lives until the loop
    // ends.
    const Json* data = value ? &*value : nullptr;
    for (const auto& name : kUnitNames) {
      auto built = registry.build(name, data);
      // ASSERT rather than EXPECT, because the next line dereferences the result and may not run
      // after a failed build.
      ASSERT_TRUE(built) << name << " from " << what << ": " << built.error().message();
      EXPECT_EQ((*built)->name(), name);
    }
    // Refusal must not depend on the shape of the data: even an object with page and key fields
    // may not produce a Navigate.
    for (const auto& name : kPayloadNames) {
      auto built = registry.build(name, data);
      ASSERT_FALSE(built) << name << " from " << what;
      EXPECT_EQ(built.error().message(), name + " cannot be built from JSON") << what;
    }
  }
}

TEST(ActionCatalogue, EveryTypeIsRegisteredUnderItsOwnName) {
  auto registry = registered();
  std::set<std::string> names;
  // Names outside korl:: are left out, so actions registered under other prefixes do not disturb
  // the comparison.
  for (const auto& n : registry.names())
    if (n.starts_with("korl::")) names.insert(n);
  // Comparing whole sets catches both directions: a listed name that is not registered and a
  // registered name that is not listed.
  std::set<std::string> expected(kUnitNames.begin(), kUnitNames.end());
  expected.insert(kPayloadNames.begin(), kPayloadNames.end());
  EXPECT_EQ(names, expected);

  // Each payload type answers to the name it is registered under.
  const live::Allow allow{"/p", "b", korl_core::config::Action::Erase};
  // Built in the order of kPayloadNames, because the loop below pairs the two by index.
  std::vector<std::unique_ptr<korl_ui::Action>> made;
  made.push_back(std::make_unique<ReadBoardInfo>("b"));
  made.push_back(std::make_unique<RenameBoard>("b"));
  made.push_back(std::make_unique<ConfirmErase>("b"));
  made.push_back(std::make_unique<ResetBoard>("b"));
  made.push_back(std::make_unique<OpenMonitor>("b"));
  made.push_back(std::make_unique<ToggleRecording>("b"));
  made.push_back(std::make_unique<StartRecording>("b", true));
  made.push_back(std::make_unique<ConnectClient>(korl_core::clients::Client::Codex));
  made.push_back(std::make_unique<DisconnectClient>(korl_core::clients::Client::Codex));
  made.push_back(std::make_unique<AllowAgent>(allow, "b"));
  made.push_back(std::make_unique<TogglePopover>(StatusPopover::Agents));
  made.push_back(std::make_unique<Navigate>(Page::Home));
  made.push_back(std::make_unique<RunAgain>(live::ProjectId{1}, kBuild));
  made.push_back(std::make_unique<CloseRecording>(replay::ReplayId{1}));
  made.push_back(std::make_unique<PlayRecording>("/r.jsonl"));
  made.push_back(std::make_unique<ShowRecording>("/r.jsonl"));
  made.push_back(std::make_unique<RenameRecording>("/r.jsonl"));
  made.push_back(std::make_unique<ConfirmDeleteRecording>("/r.jsonl"));
  made.push_back(std::make_unique<StopRecording>("b"));
  made.push_back(std::make_unique<StopJob>(live::ProjectId{1}));
  // Equal sizes are required before indexing: with more objects than names the loop would read
  // past the end of the names, and with fewer some names would go unchecked.
  ASSERT_EQ(made.size(), kPayloadNames.size());
  for (size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i]->name(), kPayloadNames[i]);
  // This type lives in another namespace but still answers to a korl:: name; it stands in the unit
  // list because it needs no data.
  EXPECT_EQ(theme_selector::SelectTheme{}.name(), "korl::SelectTheme");
}

TEST(ActionCatalogue, ActionsAreEqualWhenOfOneTypeWithEqualData) {
  using korl_core::config::Action;
  const live::Allow allow{"/work/blink", "ABC", Action::Erase};
  // Both sides are held through the base class so that a pair may mix types; the text labels a
  // failing case.
  struct Case {
    std::string what;
    std::unique_ptr<korl_ui::Action> a, b;
    bool equal;
  };
  std::vector<Case> cases;
  // The generic parameters keep the concrete type of each argument, so decltype creates the full
  // derived action before its pointer is converted to the base.
  auto add = [&](std::string what, auto a, auto b, bool equal) {
    cases.push_back({std::move(what), std::make_unique<decltype(a)>(std::move(a)),
                     std::make_unique<decltype(b)>(std::move(b)), equal});
  };
  add("unit of one type", RunProject{}, RunProject{}, true);
  add("two unit types", GoBack{}, GoForward{}, false);
  add("same board key", ResetBoard("abc"), ResetBoard("abc"), true);
  // Board keys are compared exactly here: "ABC" and "abc" are different keys.
  add("board keys differing in case", ResetBoard("ABC"), ResetBoard("abc"), false);
  add("one key, two board actions", ResetBoard("abc"), ConfirmErase("abc"), false);
  // One file spelled in two ways must count as one recording, so comparing the raw text of the
  // paths would fail this case.
  add("doubled separator", ConfirmDeleteRecording("/r/a//b.jsonl"),
      ConfirmDeleteRecording("/r/a/b.jsonl"), true);
  add("other recording", ConfirmDeleteRecording("/r/a.jsonl"),
      ConfirmDeleteRecording("/r/b.jsonl"), false);
  add("run again, same", RunAgain({3}, kFlash), RunAgain({3}, kFlash),
      true);
  add("run again, other job", RunAgain({3}, kFlash),
      RunAgain({3}, kClean), false);
  add("run again, other project", RunAgain({3}, kFlash),
      RunAgain({4}, kFlash), false);
  add("recording from boot", StartRecording("b", true), StartRecording("b", true), true);
  add("from boot and from now", StartRecording("b", true), StartRecording("b", false), false);
  add("recording of another board", StartRecording("b", true), StartRecording("c", true), false);
  // A board page that names no board is a page in its own right: equal to itself, but not to one
  // naming "abc".
  add("board pages naming no board", Navigate(page::Board{}), Navigate(page::Board{}), true);
  add("no board and a board", Navigate(page::Board{}), Navigate(page::Board{"abc"}), false);
  add("board pages differing in case", Navigate(page::Board{"ABC"}),
      Navigate(page::Board{"abc"}), false);
  add("one project page", Navigate(page::Project{{7}}), Navigate(page::Project{{7}}), true);
  add("two project pages", Navigate(page::Project{{7}}), Navigate(page::Project{{8}}), false);
  add("two replay pages", Navigate(page::Recording{1}), Navigate(page::Recording{2}), false);
  add("home and toolchain", Navigate(Page::Home), Navigate(Page::Toolchain), false);
  add("same popover", TogglePopover(StatusPopover::Board), TogglePopover(StatusPopover::Board),
      true);
  add("other popover", TogglePopover(StatusPopover::Board), TogglePopover(StatusPopover::Agents),
      false);
  add("same client", ConnectClient(korl_core::clients::Client::Cursor),
      ConnectClient(korl_core::clients::Client::Cursor), true);
  add("connect and disconnect", ConnectClient(korl_core::clients::Client::Cursor),
      DisconnectClient(korl_core::clients::Client::Cursor), false);
  add("same allow", AllowAgent(allow, "Kitchen"), AllowAgent(allow, "Kitchen"), true);
  add("allow of another action", AllowAgent(allow, "Kitchen"),
      AllowAgent({"/work/blink", "ABC", Action::Reset}, "Kitchen"), false);
  // The folder inside the allow data follows the same rule as recording paths: a doubled separator
  // makes no difference.
  add("allow in a folder with a doubled separator", AllowAgent(allow, "Kitchen"),
      AllowAgent({"/work//blink", "ABC", Action::Erase}, "Kitchen"), true);
  add("same replay closed", CloseRecording(5), CloseRecording(5), true);

  for (const auto& c : cases) {
    EXPECT_EQ(c.a->same_as(*c.b), c.equal) << c.what;
    // Equality must be symmetric, which matters most for pairs of different types, where each side
    // runs its own comparison.
    EXPECT_EQ(c.b->same_as(*c.a), c.equal) << c.what << " (turned round)";
    // A clone is a deep copy that stands for the original.
    auto copy = c.a->clone();
    EXPECT_TRUE(copy->same_as(*c.a)) << c.what;
    // The clone must also give the original's answer against the other side, so a copy that lost
    // its data would show up in the unequal pairs.
    EXPECT_EQ(copy->same_as(*c.b), c.equal) << c.what;
  }
}

}  // namespace
}  // namespace korl_desktop::views
