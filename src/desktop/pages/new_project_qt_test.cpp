// The new-project dialog painted offscreen: empty, with an error under the name, and while it
// creates, in light and dark.
#include "desktop/pages/new_project.hpp"

#include "desktop/pages/board_painted_test.hpp"
#include "desktop/sessions/creation.hpp"
#include "desktop/sessions/monitor.hpp"

namespace korl_desktop::views {
namespace {

using board::painted::kPage;
using board::painted::near;
using board::painted::rgb;
using board::painted::Shots;
using StoreT = korl_desktop::store::Store;

// One dialog serves every picture, so the order matters: the empty form is shot before anything is
// typed, and the creation comes last, when both shades of the idle form are done.
TEST(NewProjectDialogPainted, EmptyWithAnErrorAndCreatingInLightAndDark) {
  Shots s;
  auto dialog = new_project::NewProjectDialog::open(*s.store, s.h.app);
  s.open([dialog](korl_ui::Frame& f) {
    f.begin();
    f.style().width = f.style().height = korl_ui::Length::percent(100);
    new_project::render(f, dialog);
    f.end();
  });
  auto type = [&](const korl_ui::Entity<ui::input::TextInput>& input, const std::string& text) {
    s.h.app.update(input, [&](ui::input::TextInput& i, ui::input::TextInput::Context& cx) {
      i.set_content(text, {text.size(), text.size()}, cx);
    });
  };
  for (bool dark : {false, true}) {
    ui::testing::set_dark(s.h.app, dark);
    const std::string shade = dark ? "dark" : "light";
    const auto& t = ui::active_theme(s.h.app);
    QImage empty = s.shoot("dialog-new-project-" + shade);
    const auto modal = s.find("modal");
    ASSERT_TRUE(modal) << shade;
    EXPECT_EQ(modal->width, 480) << "the wide form";
    // Compares the form's centre with the page's: at 480 wide its left edge has to lie 240 left of
    // the middle, give or take one.
    EXPECT_NEAR(modal->x + modal->width / 2, kPage.width / 2, 1) << shade;
    // The scrim darkens the page around the form.
    EXPECT_FALSE(near(empty.pixel(4, 4), rgb(ui::to_ui(t.surface)), 2)) << shade;
    const auto cancel = s.find("new-project-cancel");
    const auto create = s.find("new-project-create");
    ASSERT_TRUE(cancel && create) << shade;
    EXPECT_EQ(cancel->y, create->y);
    EXPECT_GT(create->x, cancel->x);

    // A name that starts with a digit is refused, which brings up the error sentence measured
    // below.
    type(dialog.read().name(), "9lives");
    s.shoot("dialog-new-project-error-" + shade);
    // Sentences that wrap beside an icon or a switch hold all their lines: what follows them
    // starts below, never over their last line.
    auto text_box = [&](std::string_view starts) -> std::optional<korl_ui::Rect> {
      // Takes the first drawn text with this beginning. A missing one gives nullopt and stops at
      // the ASSERT below, before its bounds are used.
      for (const auto& n : s.window->nodes())
        if (n.text && n.text->starts_with(starts)) return n.bounds;
      return std::nullopt;
    };
    const auto error = text_box("9lives cannot be a project name");
    const auto location = text_box("Location");
    const auto backtraces = text_box("esp-backtrace prints");
    const auto defmt = text_box("defmt logging");
    ASSERT_TRUE(error && location && backtraces && defmt) << shade;
    // The next check proves something about wrapping only if the sentence really wraps, so its
    // height is checked first.
    EXPECT_GT(error->height, 20) << "the error takes two lines";
    EXPECT_LE(error->y + error->height, location->y) << shade;
    EXPECT_LE(backtraces->y + backtraces->height, defmt->y) << shade;
    // Clears the name so that the dark pass starts from the empty form again.
    type(dialog.read().name(), "");
  }

  ui::testing::set_dark(s.h.app, false);
  // One line of output and then a long sleep keep the creation in its Creating phase while both
  // shades are shot.
  s.fakes.script("esp-generate", "echo 'Generating project lamp'\nsleep 30\n");
  type(dialog.read().name(), "lamp");
  s.h.app.update(dialog, [](new_project::NewProjectDialog& d, new_project::NewProjectDialog::Context& cx) {
    d.create(cx);
  });
  // Waits for the first output line as well as the phase, so that the pictures show progress text.
  // In any other phase get_if gives null and the wait goes on.
  ASSERT_TRUE(s.h.run_until([&] {
    const auto* c = std::get_if<creation::Creating>(&dialog.read().creation().read().phase());
    return c && c->line;
  }));
  for (bool dark : {false, true}) {
    ui::testing::set_dark(s.h.app, dark);
    s.shoot(std::string("dialog-new-project-creating-") + (dark ? "dark" : "light"));
  }
  s.h.app.update(dialog, [](new_project::NewProjectDialog& d, new_project::NewProjectDialog::Context& cx) {
    d.cancel(cx);
  });
  // Ten seconds is shorter than the script's sleep of thirty, so the creation has to end through
  // the cancel and not by running out.
  EXPECT_TRUE(s.h.run_until([&] { return !dialog.read().running(); }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace korl_desktop::views
