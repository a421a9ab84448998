// The main window's project pages: each project keeps one page, with its selected tab, while the
// window goes elsewhere and back.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "desktop/kit/fixed_line_test.hpp"
#include "desktop/kit/kit_test.hpp"
#include "desktop/pages/project.hpp"
#include "desktop/views/workspace.hpp"
#include "desktop/views/workspace_test.hpp"

namespace korl_desktop::views::workspace_testing {
namespace {

struct WorkspaceProject : WorkspaceTest {
  korl_ui::Window* window = nullptr;
  WorkspaceProject() {
    app.set_text_system(std::make_shared<ui::testing::FixedText>());
    window = app.window(app.windows().front());
  }
  void draw() { window->draw({1200, 800}); }
  bool rendered_ending(std::string_view suffix) const {
    for (const auto& n : window->nodes())
      if (n.has_id && n.element_id.ends_with(suffix)) return true;
    return false;
  }
  bool click(std::string_view suffix) {
    for (const auto& n : window->nodes()) {
      if (!n.has_id || !n.element_id.ends_with(suffix)) continue;
      ui::testing::click_at(*window, n.bounds.x + n.bounds.width / 2, n.bounds.y + n.bounds.height / 2);
      return true;
    }
    return false;
  }
};

TEST_F(WorkspaceProject, AProjectKeepsItsPageAcrossVisits) {
  const auto blinky = open("blinky");
  const auto sensor = open("sensor");
  workspace->navigate(page::Project{blinky});
  draw();
  EXPECT_TRUE(rendered_ending("/blank-run")) << "a project without output offers Run";
  ASSERT_TRUE(click("/tab-details"));
  draw();
  EXPECT_TRUE(rendered_ending("/copy-context"));

  // Another project's page is a page of its own, on its first tab.
  workspace->navigate(page::Project{sensor});
  draw();
  EXPECT_TRUE(rendered_ending("/blank-run"));
  EXPECT_FALSE(rendered_ending("/copy-context"));

  // Back on the first: its tab is where it was left.
  workspace->navigate(Page::Home);
  draw();
  workspace->navigate(page::Project{blinky});
  draw();
  EXPECT_TRUE(rendered_ending("/copy-context"));

  close(blinky);
  draw();
  EXPECT_EQ(workspace->page(), Page::Home);
}

}  // namespace
}  // namespace korl_desktop::views::workspace_testing
