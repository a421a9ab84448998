/*
 * Checks keystroke parsing, the ranking of bindings on a focus path, key hints, and the building
 * of actions from names and JSON. Two small actions serve all the tests: one without data, and one
 * whose page makes two instances of the same type differ. The bindings are made with bind(), so a
 * mistyped keystroke in a test would abort the run instead of failing one expectation.
 */
#include "desktop/ui/keymap.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korl_ui {
namespace {

struct Quit : UnitAction<Quit> {
  KORL_UI_ACTION_NAME("korl::Quit")
};
enum class Destination { Home, Toolchain };
struct Navigate : DataAction<Navigate> {
  KORL_UI_ACTION_NAME("korl::Navigate")
  explicit Navigate(Destination p = Destination::Home) : page(p) {}
  Destination page;
  // Lets same_as() tell one destination from another; the ranking and hint tests depend on that
  // difference.
  bool operator==(const Navigate& o) const { return page == o.page; }
  static korl_core::Result<Navigate> from_json(const nlohmann::ordered_json& j) {
    if (j == "home") return Navigate(Destination::Home);
    if (j == "toolchain") return Navigate(Destination::Toolchain);
    return korl_core::fail(korl_core::Error::io(korl_core::IoError::other("no such page")));
  }
};

TEST(Keystroke, ParsesAndPrints) {
  struct Case {
    std::string text, canonical, label;
  };
  // The cases cover "cmd" folding into "ctrl", punctuation keys, a named key with a label of its
  // own, a function key, and the hyphen as both separator and key.
  const Case cases[] = {
      {"cmd-q", "ctrl-q", "Ctrl+Q"},
      {"cmd-shift-d", "ctrl-shift-d", "Ctrl+Shift+D"},
      {"cmd-.", "ctrl-.", "Ctrl+."},
      {"cmd-[", "ctrl-[", "Ctrl+["},
      {"shift-tab", "shift-tab", "Shift+Tab"},
      {"escape", "escape", "Esc"},
      {"f6", "f6", "F6"},
      {"alt-left", "alt-left", "Alt+Left"},
      {"ctrl--", "ctrl--", "Ctrl+-"},
      {"cmd-,", "ctrl-,", "Ctrl+,"},
  };
  for (const auto& c : cases) {
    auto k = Keystroke::parse(c.text);
    ASSERT_TRUE(k) << c.text;
    EXPECT_EQ(k->text(), c.canonical);
    EXPECT_EQ(k->label(), c.label);
    auto again = Keystroke::parse(k->text());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *k) << "the canonical text reads back";
  }
  // In turn: no text, a modifier without a key, an unknown modifier, a function key past f24, an
  // unknown key name, and again a modifier alone.
  for (auto bad : {"", "cmd-", "hyper-q", "cmd-f25", "cmd-nope", "shift-"})
    EXPECT_FALSE(Keystroke::parse(bad)) << bad;
}

TEST(KeyMap, DeepestContextWinsThenLaterRegistration) {
  KeyMap map;
  // Four separate registrations of one keystroke, ordered so that neither the first nor the last
  // one added may win on the first path.
  map.add({bind("escape", Quit{}, "Workspace")});
  map.add({bind("escape", Navigate(Destination::Toolchain), "Menu")});
  map.add({bind("escape", Navigate(Destination::Home), "Workspace")});
  map.add({bind("escape", Navigate(Destination::Toolchain))});
  auto esc = *Keystroke::parse("escape");

  // The depths here are 2 for Menu, 1 for both Workspace bindings and 0 for the one without a
  // context.
  const std::vector<std::string> in_menu{"Workspace", "Menu"};
  auto m = map.matches(esc, in_menu);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_TRUE(m[0]->action->same_as(Navigate(Destination::Toolchain)));  // Menu: deepest
  EXPECT_TRUE(m[1]->action->same_as(Navigate(Destination::Home)));  // Workspace, registered later
  EXPECT_TRUE(m[2]->action->same_as(Quit{}));
  EXPECT_FALSE(m[3]->context.has_value());  // no context: the shallowest

  // Neither Workspace nor Menu lies on this path, so their bindings drop out and do not merely
  // rank lower.
  const std::vector<std::string> settings{"SettingsWindow"};
  m = map.matches(esc, settings);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_FALSE(m[0]->context.has_value());
}

TEST(KeyMap, KeyHintsNameOnlyKeystrokesThatWouldDispatchTheAction) {
  KeyMap map;
  map.add({bind("cmd-left", Navigate(Destination::Home), "Workspace"),
           bind("cmd-[", Navigate(Destination::Home), "Workspace"), bind("cmd-q", Quit{})});
  // Inside a text input this takes ctrl-left away from Navigate, because TextInput lies deeper
  // than Workspace.
  map.add({bind("cmd-left", Quit{}, "TextInput")});
  const std::vector<std::string> workspace{"Workspace"};
  const std::vector<std::string> text{"Workspace", "TextInput"};
  auto texts = [](const std::vector<Keystroke>& ks) {
    std::vector<std::string> out;
    for (const auto& k : ks) out.push_back(k.text());
    return out;
  };
  // Both bindings have depth 1, so the hints keep their registration order.
  EXPECT_EQ(texts(map.keystrokes_for(Navigate(Destination::Home), workspace)),
            (std::vector<std::string>{"ctrl-left", "ctrl-["}));
  EXPECT_EQ(texts(map.keystrokes_for(Navigate(Destination::Home), text)),
            (std::vector<std::string>{"ctrl-["}));
  EXPECT_TRUE(map.keystrokes_for(Navigate(Destination::Toolchain), workspace).empty());
  // ctrl-left comes first although it was registered last: its context has depth 2, while ctrl-q
  // has no context and depth 0.
  EXPECT_EQ(texts(map.keystrokes_for(Quit{}, text)),
            (std::vector<std::string>{"ctrl-left", "ctrl-q"}));
  // Without a path nothing is outranked, so ctrl-left is back in the list.
  EXPECT_EQ(texts(map.all_keystrokes_for(Navigate(Destination::Home))),
            (std::vector<std::string>{"ctrl-left", "ctrl-["}));
}

TEST(ActionRegistry, BuildsActionsByNameFromJson) {
  ActionRegistry registry;
  registry.add<Quit>();
  registry.add<Navigate>();
  auto quit = registry.build("korl::Quit", nullptr);
  ASSERT_TRUE(quit);
  EXPECT_TRUE((*quit)->same_as(Quit{}));
  // null_data is a JSON null that is present, unlike the null pointer that stands for no data; the
  // list below tries both on Navigate.
  const nlohmann::ordered_json toolchain = "toolchain", null_data = nullptr, bogus = "attic";
  auto nav = registry.build("korl::Navigate", &toolchain);
  ASSERT_TRUE(nav);
  EXPECT_EQ((*nav)->as<Navigate>()->page, Destination::Toolchain);
  EXPECT_FALSE((*nav)->same_as(Navigate(Destination::Home)));

  struct Bad {
    std::string name;
    const nlohmann::ordered_json* data;
  };
  // In turn: an unknown name, data for an action that takes none, missing data, null data, and a
  // page that does not exist.
  for (const auto& b : {Bad{"korl::Nothing", nullptr}, Bad{"korl::Quit", &toolchain},
                        Bad{"korl::Navigate", nullptr}, Bad{"korl::Navigate", &null_data},
                        Bad{"korl::Navigate", &bogus}})
    EXPECT_FALSE(registry.build(b.name, b.data)) << b.name;
  // The names are expected in alphabetical order, though Quit was registered first.
  EXPECT_EQ(registry.names(), (std::vector<std::string>{"korl::Navigate", "korl::Quit"}));
}

}  // namespace
}  // namespace korl_ui
