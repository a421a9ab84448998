// The workspace's board pages and new-project layer: the board actions reach the page of their
// board, and the dialog opens once, closes when it asks to, and outlives an escape while it
// creates.
#include <gtest/gtest.h>

#include "desktop/pages/board.hpp"
#include "desktop/pages/new_project.hpp"
#include "desktop/sessions/creation.hpp"
#include "desktop/sessions/monitor.hpp"
#include "core/base/text.hpp"
#include "desktop/views/workspace_test.hpp"
#include "support/fake_programs.hpp"

namespace korl_desktop::views {
namespace {

struct BoardLayers : korl_test::WithFakePrograms, workspace_testing::WorkspaceTest {
  korl_ui::Window& window() { return *app.window(app.windows().front()); }
  void draw() { window().draw({1200, 800}); }
  bool dispatch(const korl_ui::Action& action) {
    draw();
    return window().dispatch(action);
  }
};

TEST_F(BoardLayers, MonitorAndRenameActionsReachTheBoardsPage) {
  plug(true);
  ASSERT_TRUE(until([&] { return !store().live.boards.empty(); }));
  const auto id = store().live.boards.front().id;

  ASSERT_TRUE(dispatch(OpenMonitor{id}));
  EXPECT_EQ(workspace->page(), Page(page::Board{id}));
  const auto view = workspace->board_view(id);
  EXPECT_EQ(view.read().tab(), board::BoardTab::Monitor);
  ASSERT_TRUE(until([&] {
    auto m = store().monitor(id);
    return m && std::holds_alternative<monitor::watching::Live>(m->read().watching());
  }));

  // The same view under the key in another letter case, and its rename takes the focus.
  ASSERT_TRUE(dispatch(RenameBoard{korl_core::text::to_lower_ascii(id)}));
  EXPECT_EQ(workspace->board_view(korl_core::text::to_lower_ascii(id)), view);
  ASSERT_TRUE(view.read().rename());
  EXPECT_TRUE(view.read().rename()->input.read().focus_handle().is_focused(window()));
  draw();
  bool shown = false;
  for (const auto& n : window().nodes()) shown = shown || n.element_id.ends_with("/rename-save");
  EXPECT_TRUE(shown) << "the page shows the rename";

  app.update(workspace->store(), [&](store::Store& s, store::Store::Context& cx) {
    s.stop_monitor(id, cx);
  });
  ASSERT_TRUE(until([&] { return !store().monitor(id)->read().alive(); }));
}

TEST_F(BoardLayers, TheNewProjectDialogOpensOnceAndClosesWhenItAsks) {
  korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"esp-generate"});
  ASSERT_TRUE(dispatch(NewProject{}));
  ASSERT_TRUE(workspace->new_project());
  const auto dialog = *workspace->new_project();
  const auto name = dialog.read().name();
  EXPECT_TRUE(name.read().focus_handle().is_focused(window()));

  // Again: the same dialog, its name focused once more.
  window().focus(workspace->focus_handle());
  ASSERT_TRUE(dispatch(NewProject{}));
  EXPECT_EQ(*workspace->new_project(), dialog);
  EXPECT_TRUE(name.read().focus_handle().is_focused(window()));

  // Escape while it creates leaves it; its own Stop ends the creation, then escape closes it.
  fakes.script("esp-generate", "echo working\nsleep 30\n");
  app.update(name, [](ui::input::TextInput& i, ui::input::TextInput::Context& cx) {
    i.set_content("lamp", {4, 4}, cx);
  });
  app.update(dialog, [](new_project::NewProjectDialog& d, new_project::NewProjectDialog::Context& cx) {
    d.create(cx);
  });
  ASSERT_TRUE(dialog.read().running());
  ASSERT_TRUE(dispatch(Dismiss{}));
  EXPECT_TRUE(workspace->new_project());
  app.update(dialog, [](new_project::NewProjectDialog& d, new_project::NewProjectDialog::Context& cx) {
    d.cancel(cx);
  });
  ASSERT_TRUE(until([&] { return !dialog.read().running(); }));
  ASSERT_TRUE(dispatch(Dismiss{}));
  EXPECT_FALSE(workspace->new_project());
  EXPECT_TRUE(workspace->focus_handle().is_focused(window()));

  // Cancel asks to close, and the workspace closes it.
  ASSERT_TRUE(dispatch(NewProject{}));
  const auto second = *workspace->new_project();
  app.update(second, [](new_project::NewProjectDialog& d, new_project::NewProjectDialog::Context& cx) {
    d.cancel(cx);
  });
  app.foreground().run_until_idle();
  EXPECT_FALSE(workspace->new_project());
}

}  // namespace
}  // namespace korl_desktop::views
