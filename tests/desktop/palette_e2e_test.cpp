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
