// The palette's query as a person types it: the words typed show in the field; Ctrl+A and Ctrl+X
// cut them to the X clipboard, where other programs read them, and Ctrl+V puts them back; text
// another program put on the clipboard pastes as if typed, a line break in it as a space, and
// goes back to the clipboard unchanged when cut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_e2e.hpp"

namespace {

using korl_e2e::Desktop;
using korl_e2e::Patch;
using namespace std::chrono_literals;

TEST(DesktopE2E, PaletteShowsTheQueryTypedAndCutsAndPastesItThroughTheClipboard) {
  Desktop app;
  ASSERT_TRUE(app.started());
  // The query field along the palette's top, right of its search icon.
  const std::vector<std::string> areas{app.area(270, 70, 480, 30)};
  // The field shows what `want` showed: the caret blinks, so the same text is seen alike within
  // a blink or two.
  const auto shows = [&](const std::string& name, const Patch& want) {
    return app.look_until(
        name, areas, [&](const auto& p) { return p[0] == want; })[0] == want;
  };
  // The palette's empty field, once it has opened over the page.
  const auto page = app.look("e2e-palette-page", areas);
  app.keys("ctrl+k");
  const auto empty = app.look_settled("e2e-palette-empty", areas, page)[0];
  ASSERT_NE(empty, page[0]) << "Ctrl+K opens the palette";
  // What the field shows once the keys typed have all arrived.
  const auto typed_in = [&](const std::string& name) {
    return app.look_settled(name, areas, {empty})[0];
  };
  app.type("tool");
  const auto typed = typed_in("e2e-palette-typed");
  EXPECT_NE(typed, empty) << "the field shows \"tool\"";

  app.keys("ctrl+a");
  app.keys("ctrl+x");
  EXPECT_TRUE(shows("e2e-palette-cut", empty)) << "Ctrl+A and Ctrl+X empty the field";
  EXPECT_EQ(app.clipboard(), "tool") << "and the clipboard holds what was cut";
  app.keys("ctrl+v");
  EXPECT_TRUE(shows("e2e-palette-pasted", typed)) << "Ctrl+V puts it back";

  // Text another program put on the clipboard pastes as if it had been typed.
  app.keys("ctrl+a");
  app.keys("BackSpace");
  ASSERT_TRUE(shows("e2e-palette-cleared", empty));
  ASSERT_TRUE(app.offer_clipboard("tool")) << app.clipboard();
  app.keys("ctrl+v");
  EXPECT_TRUE(shows("e2e-palette-offered", typed)) << "another program's text pastes as typed";

  // And comes back whole when cut again: line breaks as spaces, the characters beyond ASCII (an
  // emoji is two units of Qt's strings) as they were.
  struct Offered {
    std::string text;
    std::string cut;
  };
  for (const Offered& offered :
       {Offered{"wi-fi\nscan", "wi-fi scan"}, Offered{"wi-fi\r\nscan", "wi-fi  scan"},
        Offered{"Grüße → ok 🦀", "Grüße → ok 🦀"}}) {
    SCOPED_TRACE(offered.cut);
    app.keys("ctrl+a");
    app.keys("BackSpace");
    ASSERT_TRUE(shows("e2e-palette-cleared", empty));
    ASSERT_TRUE(app.offer_clipboard(offered.text)) << app.clipboard();
    app.keys("ctrl+v");
    EXPECT_NE(typed_in("e2e-palette-offered"), empty) << "the text pastes";
    app.keys("ctrl+a");
    app.keys("ctrl+x");
    EXPECT_TRUE(shows("e2e-palette-cut", empty));
    EXPECT_EQ(app.clipboard(), offered.cut);
  }
}

}  // namespace

namespace {

// The palette's field as a Linux user edits: Ctrl+Backspace takes the word before the cursor,
// Ctrl+Left steps back a word, Ctrl+Delete takes the word after it, Home and End go to the ends.
// Each result, with the caret moved to the end, shows as the same text typed afresh. Alt+Left and Alt+Right
// then go back and forward between pages, as in a browser.
TEST(DesktopE2E, TextFieldsEditByWordAndAltArrowsGoBackAndForward) {
  Desktop app;
  ASSERT_TRUE(app.started());
  app.point_at(app.main_window(), 990, 400);
  const std::vector<std::string> field{app.area(270, 70, 480, 30)};
  const auto page = app.look("e2e-editing-page", field);
  app.keys("ctrl+k");
  const auto empty = app.look_settled("e2e-editing-empty", field, page)[0];
  ASSERT_NE(empty, page[0]) << "Ctrl+K opens the palette";
  const auto clear = [&] {
    app.keys("ctrl+a");
    app.keys("BackSpace");
    ASSERT_EQ(app.look_until("e2e-editing-cleared", field,
                             [&](const auto& p) { return p[0] == empty; })[0],
              empty);
  };
  // What `text` typed into the empty field shows.
  const auto typed = [&](const std::string& name, const std::string& text) {
    clear();
    app.type(text);
    return app.look_settled(name, field, {empty})[0];
  };
  const auto shows = [&](const std::string& name, const Patch& want) {
    return app.look_until(name, field, [&](const auto& p) { return p[0] == want; })[0] == want;
  };
  struct Step {
    const char* what;
    const char* start;  // typed first
    std::vector<const char*> keys;
    const char* then;  // typed after the keys
    const char* same_as;
  };
  const Step steps[] = {
      {"Ctrl+Backspace takes the last word", "go to toolchain", {"ctrl+BackSpace"}, "",
       "go to "},
      {"Ctrl+Left steps back one word", "go to toolchain", {"ctrl+Left"}, "x", "go to xtoolchain"},
      {"Ctrl+Delete takes the word after the cursor", "go to toolchain",
       {"ctrl+Left", "ctrl+Left", "ctrl+Delete"}, "", "go  toolchain"},
      {"Home goes to the start", "to toolchain", {"Home"}, "go ", "go to toolchain"},
      {"End goes back to the end", "go to", {"Home", "End"}, "x", "go tox"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto want = typed("e2e-editing-want", step.same_as);
    typed("e2e-editing-start", step.start);
    for (const char* k : step.keys) app.keys(k);
    if (*step.then) app.type(step.then);
    // The caret at the end, where typing afresh leaves it.
    app.keys("End");
    EXPECT_TRUE(shows("e2e-editing-edited", want)) << step.what;
  }
  app.keys("Escape");

  // Toolchain, then back to Home with Alt+Left and forward again with Alt+Right.
  const std::string crumbs = app.area(215, 25, 300, 30);
  const auto home = app.look_settled("e2e-history-home", {crumbs})[0];
  ASSERT_TRUE(app.palette_to_new_page("go to toolchain", crumbs));
  const auto toolchain = app.look_settled("e2e-history-toolchain", {crumbs})[0];
  app.keys("alt+Left");
  EXPECT_TRUE(app.look_until("e2e-history-back", {crumbs},
                             [&](const auto& p) { return p[0] == home; })[0] == home)
      << "Alt+Left goes back to Home";
  app.keys("alt+Right");
  EXPECT_TRUE(app.look_until("e2e-history-forward", {crumbs},
                             [&](const auto& p) { return p[0] == toolchain; })[0] == toolchain)
      << "Alt+Right goes forward to Toolchain";
  // The palette names the keys that go back.
  app.keys("ctrl+k");
  app.type("go back");
  app.look_settled("e2e-history-palette", {app.area(0, 0, 1000, 680)});
}

}  // namespace
