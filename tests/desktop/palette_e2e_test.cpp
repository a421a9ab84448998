// The palette's query as a person types it: the words typed show in the field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_e2e.hpp"

namespace {

using korl_e2e::Desktop;

TEST(DesktopE2E, PaletteShowsTheQueryTyped) {
  Desktop app;
  ASSERT_TRUE(app.started());
  // The query field along the palette's top, right of its search icon.
  const std::vector<std::string> areas{app.area(270, 70, 480, 30)};
  app.keys("ctrl+k");
  const auto empty = app.look("e2e-palette-empty", areas);
  app.type("tool");
  const auto typed = app.look_until("e2e-palette-typed", areas,
                                    [&](const auto& p) { return p[0] != empty[0]; });
  EXPECT_NE(typed[0], empty[0]) << "the field shows \"tool\"";
}

}  // namespace
