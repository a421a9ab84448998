/*
 * Exercises the new-project form from its defaults to an opened project, with a scripted
 * esp-generate in place of the real one. The fixture opens the dialog in a test window; tests
 * change it through entity updates, clicks and dispatched actions, then read its state or the
 * texts on screen. Those texts come from a drawn frame, so a change is followed by draw() before
 * they are read. A creation runs in the background: its script is set before it starts, and its
 * end is awaited with until().
 */
#include "desktop/pages/new_project.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/catalog/boards.hpp"
#include "core/catalog/chips.hpp"
#include "desktop/pages/actions.hpp"
#include "desktop/kit/text_field.hpp"
#include "desktop/pages/board_page_test.hpp"
#include "desktop/sessions/creation.hpp"
#include "desktop/store/store.hpp"

namespace korl_desktop::views {
namespace {

namespace fs = std::filesystem;
using new_project::NewProjectDialog;
using board::testing::click;
using board::testing::find_node;
using board::testing::texts;

struct NewProjectForm : board::testing::PageTest {
  // Optional because the dialog is opened in the constructor's body, after the fake program is
  // installed, and let go at a chosen point in the destructor.
  std::optional<korl_ui::Entity<NewProjectDialog>> dialog;
  korl_ui::Subscription dismissals;
  int dismissed = 0;
  // A tab stop outside the dialog, which focus must never reach from inside it.
  korl_ui::Entity<ui::input::TextInput> behind = app.make<ui::input::TextInput>("behind");

  NewProjectForm() {
    korl_test::FakePrograms::install_into(home.korl_home() / "bin", {"esp-generate"});
    dialog = NewProjectDialog::open(*store, app);
    // The subscription lives as long as this member, so it is kept in the fixture: every Dismissed
    // the dialog emits then adds one to the count.
    dismissals = app.subscribe<new_project::Dismissed>(
        *dialog, [this](korl_ui::App&, const new_project::Dismissed&) { ++dismissed; });
    // The closure holds its own handle to the dialog, and draws the outside field beside it in the
    // same window, so that focus has somewhere wrong to go.
    open_window([this, shown = *dialog](korl_ui::Frame& f) {
      f.begin();
      f.style().width = f.style().height = korl_ui::Length::percent(100);
      ui::input::InputField(behind).render(f);
      new_project::render(f, shown);
      f.end();
    });
  }
  ~NewProjectForm() override {
    // No generator outlives the test.
    act_on([](NewProjectDialog& d, NewProjectDialog::Context& cx) { d.cancel(cx); });
    EXPECT_TRUE(until([&] { return !form().running(); }));
    // The window's closure holds both a dialog handle and this fixture, so windows are closed
    // before the subscription and the fixture's own handle are dropped.
    for (const auto id : app.windows()) app.window_closed(id);
    dismissals = {};
    dialog.reset();
  }
  const NewProjectDialog& form() const { return dialog->read(); }
  template <typename F>
  void act_on(F&& f) {
    app.update(*dialog, [&](NewProjectDialog& d, NewProjectDialog::Context& cx) { f(d, cx); });
  }
  void type(const korl_ui::Entity<ui::input::TextInput>& input, const std::string& text) {
    app.update(input, [&](ui::input::TextInput& i, ui::input::TextInput::Context& cx) {
      // Replaces the whole content and puts an empty range at its end, {6, 6} for "blinky", as if
      // the text had just been typed.
      i.set_content(text, {text.size(), text.size()}, cx);
    });
  }
  void enter(const korl_ui::Entity<ui::input::TextInput>& input) {
    app.update(input, [&](ui::input::TextInput& i, ui::input::TextInput::Context& cx) {
      // Performs the field's submit action directly, so the field needs no focus for it.
      i.perform(ui::input::Submit{}, cx);
    });
  }
  const creation::Phase& phase() const { return form().creation().read().phase(); }
  bool idle() const { return std::holds_alternative<creation::Idle>(phase()); }
  // Null in any other phase. The pointer looks into the creation's current phase, so fetch it
  // again after anything that may change that phase.
  const creation::Failed* failed() const { return std::get_if<creation::Failed>(&phase()); }
  // Draws first, so the labels match the present state, and joins the two buttons into one string
  // such as "Stop|Create project".
  std::string footer() {
    draw();
    return texts(*window, "new-project-cancel") + "|" + texts(*window, "new-project-create");
  }
};

TEST_F(NewProjectForm, OpensWithDefaultsAndCreatesNothingUntilNamed) {
  const auto all = texts(*window);
  // The bar after ESP32-C6 is the separator between texts; with it the label has to end there, so
  // "ESP32-C61 (preview)" would not match.
  for (const auto* want : {"New project", "ESP32-C6|", "None", "Don't bind", "Panic backtraces"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\nin " << all;
  }
  EXPECT_EQ(form().location().read().content(), "~/code");
  EXPECT_FALSE(form().name_error());
  EXPECT_FALSE(form().location_error());
  // One flag for each option row, in the order set_option counts them: only row 0, the panic
  // backtraces, starts switched on.
  EXPECT_EQ(form().options(), (std::vector<bool>{true, false, false, false}));
  EXPECT_FALSE(form().can_create());
  ASSERT_TRUE(click(*window, "new-project-create"));
  EXPECT_TRUE(idle());

  // Enter in the Location field with no name asks for one and starts nothing.
  enter(form().location());
  EXPECT_EQ(form().name_error(), "Give the project a name.");
  EXPECT_TRUE(idle());
  EXPECT_TRUE(fakes.calls("esp-generate").empty());
}

// What the two fields say for what is typed in them: the location's own sentences, the name's,
// and a folder already there under the name, which is the name's problem.
TEST_F(NewProjectForm, FieldsSayWhatIsWrongWithWhatIsTyped) {
  // A folder at ~/code/taken clashes with the name "taken", while a plain file at ~/afile cannot
  // serve as a location.
  fs::create_directories(home.home() / "code" / "taken");
  std::ofstream(home.home() / "afile").put('\n');
  struct Case {
    std::string name, location;
    std::optional<std::string> name_error, location_error;
  };
  const std::string full = "Use a full path, like ~/code.";
  // A tilde stands for the home folder only alone or before a slash: "~" and "~/x" pass, "~x"
  // counts as no full path. A folder that does not exist yet is accepted.
  const std::vector<Case> cases = {
      {"blinky", "~", {}, {}},
      {"blinky", "~/x", {}, {}},
      {"blinky", "~/not/yet/there", {}, {}},
      {"blinky", "~x", {}, full},
      {"blinky", "code", {}, full},
      {"blinky", "   ", {}, "Choose a folder to create the project in."},
      {"taken", "~/code", "*", {}},
      {"blinky", "~/afile", {}, "*"},
      // With a bad name the folder is not looked at: only the location's own sentences show.
      {"9lives", "~/afile", "*", {}},
      {"9lives", "code", "*", full},
      {"", "~/afile", {}, {}},
  };
  for (const auto& c : cases) {
    type(form().name(), c.name);
    type(form().location(), c.location);
    // A wanted "*" accepts any sentence that is not empty, for errors whose wording is not fixed
    // here. No value demands that there is no error at all.
    auto same = [](const std::optional<std::string>& got, const std::optional<std::string>& want) {
      return want && *want == "*" ? got.has_value() && !got->empty() : got == want;
    };
    EXPECT_TRUE(same(form().name_error(), c.name_error))
        << c.name << " in " << c.location << ": " << form().name_error().value_or("none");
    EXPECT_TRUE(same(form().location_error(), c.location_error))
        << c.name << " in " << c.location << ": " << form().location_error().value_or("none");
    draw();
    // The preview of the path shows only for a usable name and location.
    const bool usable = !c.name.empty() && !c.name_error && !c.location_error;
    // The preview is the last text before the footer, so for "blinky" in "~/x" the window has to
    // contain "~/x/blinky|Cancel".
    EXPECT_EQ(texts(*window).find(new_project::path_preview(c.location, c.name) + "|Cancel") !=
                  std::string::npos,
              usable)
        << c.name << " in " << c.location;
  }
}

TEST(NewProjectWords, PathPreviewAndLabels) {
  EXPECT_EQ(new_project::path_preview("~/code//", "blinky"), "~/code/blinky");
  // Trimming leaves "/", dropping trailing slashes leaves nothing, and the joining slash makes
  // "/blinky", so the root does not come out with two slashes.
  EXPECT_EQ(new_project::path_preview(" /", "blinky"), "/blinky");
  std::vector<std::string> labels;
  for (const auto& chip : korl_core::chips::catalog()) labels.push_back(new_project::chip_label(chip));
  // Compares the whole catalog in its order, so adding a chip or changing whether its support is
  // stable means updating this list.
  EXPECT_EQ(labels, (std::vector<std::string>{"ESP32", "ESP32-C2", "ESP32-C3", "ESP32-C5 (preview)",
                                              "ESP32-C6", "ESP32-C61 (preview)", "ESP32-H2",
                                              "ESP32-S2", "ESP32-S3"}));
}

TEST_F(NewProjectForm, ABoardSetsItsChipAndAnotherChipClearsTheBoard) {
  const auto* s3 = korl_core::boards::find("esp32-s3-devkitc-1-v1.1").value();
  act_on([&](NewProjectDialog& d, NewProjectDialog::Context& cx) { d.choose_board(s3, cx); });
  EXPECT_EQ(form().chip()->id, "esp32s3");
  act_on([&](NewProjectDialog& d, NewProjectDialog::Context& cx) {
    d.choose_chip(korl_core::chips::find("esp32c3"), cx);
  });
  EXPECT_EQ(form().board(), nullptr);
  act_on([&](NewProjectDialog& d, NewProjectDialog::Context& cx) {
    // Going back to the board's own chip does not bring the board back: the choice was cleared,
    // not put aside.
    d.choose_chip(korl_core::chips::find("esp32s3"), cx);
  });
  EXPECT_EQ(form().board(), nullptr);

  // An Xtensa chip: the toolchain's fork is asked for until a check found it installed.
  draw();
  EXPECT_NE(texts(*window).find("The ESP32-S3 is an Xtensa chip and needs Espressif's Rust fork."),
            std::string::npos);
  // Writes a passed check straight into the store, so the installed wording is tested without a
  // toolchain on the machine.
  act([](store::Store& s, store::Store::Context&) {
    korl_core::doctor::Check esp{"esp toolchain", korl_core::doctor::status::Ok{"installed"}, true, ""};
    s.toolchain = store::Toolchain{{esp}};
  });
  draw();
  EXPECT_NE(texts(*window).find("The ESP32-S3 is an Xtensa chip. It builds with Espressif's Rust "
                                "fork, which is installed."),
            std::string::npos);
  act_on([&](NewProjectDialog& d, NewProjectDialog::Context& cx) {
    // The ESP32-C3 is a RISC-V chip, so the whole Xtensa notice has to go, in either wording.
    d.choose_chip(korl_core::chips::find("esp32c3"), cx);
  });
  draw();
  EXPECT_EQ(texts(*window).find("Xtensa"), std::string::npos);
}

// A folder chooser opened before Create answers while the project is being made: the Location
// must keep naming the folder the project goes into.
TEST_F(NewProjectForm, AChooserAnsweringDuringACreationLeavesTheLocation) {
  fakes.script("esp-generate", "echo working\nsleep 30\n");
  type(form().name(), "blinky");
  platform.answer = std::vector<std::string>{(home.home() / "elsewhere").string()};
  draw();
  // The answer is ready beforehand but is delivered only when the foreground queue runs below.
  // Clicking Create in between makes the creation start first.
  ASSERT_TRUE(click(*window, "new-project-choose"));
  ASSERT_TRUE(click(*window, "new-project-create"));
  ASSERT_TRUE(form().running());
  app.foreground().run_until_idle();
  EXPECT_EQ(form().location().read().content(), "~/code");
  // The late answer is dropped, yet the pending request still ends; otherwise the form would go on
  // counting as choosing.
  EXPECT_FALSE(form().choosing());

  // While it runs: Stop instead of Cancel, nothing to edit, and a press beside the form keeps it.
  EXPECT_EQ(footer(), "Stop|Create project");
  EXPECT_TRUE(form().name().read().disabled());
  // This point lies on the scrim, outside the form.
  ui::testing::click_at(*window, 4, 4);
  EXPECT_EQ(dismissed, 0);
  ASSERT_TRUE(click(*window, "new-project-cancel"));
  draw();
  EXPECT_NE(texts(*window).find("Stopping esp-generate"), std::string::npos);
  // Stop only asks: the form says it is stopping until the program has ended, and only then is it
  // idle, with no project folder left behind.
  ASSERT_TRUE(until([&] { return idle(); }));
  EXPECT_FALSE(fs::exists(home.home() / "code" / "blinky"));
  EXPECT_EQ(footer(), "Cancel|Create project");
  EXPECT_EQ(texts(*window).find("Stopping esp-generate"), std::string::npos);

  // Idle again, the chooser's answer becomes the Location.
  draw();
  ASSERT_TRUE(click(*window, "new-project-choose"));
  app.foreground().run_until_idle();
  // The platform answered with an absolute path; the field shows it with the home folder shortened
  // to "~".
  EXPECT_EQ(form().location().read().content(), "~/elsewhere");
  EXPECT_EQ(platform.asked->prompt, "Choose");
  EXPECT_TRUE(platform.asked->directories);
  EXPECT_FALSE(platform.asked->files);
}

TEST_F(NewProjectForm, AFailureShowsUntilNameOrLocationIsEdited) {
  fakes.script("esp-generate", "echo 'no such template' >&2\nexit 3\n");
  type(form().name(), "blinky");
  enter(form().name());
  ASSERT_TRUE(until([&] { return failed() != nullptr; }));
  draw();
  EXPECT_NE(texts(*window).find(failed()->sentence), std::string::npos);
  // Options have no part in clearing a failure, so switching one leaves the sentence standing;
  // editing the name below returns the creation to idle.
  act_on([](NewProjectDialog& d, NewProjectDialog::Context& cx) { d.set_option(1, true, cx); });
  EXPECT_NE(failed(), nullptr);
  type(form().name(), "blinky2");
  EXPECT_TRUE(idle());
}

TEST_F(NewProjectForm, ACreatedProjectOpensAndTheDialogAsksToClose) {
  type(form().name(), "blinky");
  act_on([](NewProjectDialog& d, NewProjectDialog::Context& cx) { d.set_option(3, true, cx); });
  draw();
  ASSERT_TRUE(click(*window, "new-project-create"));
  // The request to close and the project's arrival in the store are awaited separately, so the
  // test does not depend on which comes first.
  ASSERT_TRUE(until([&] { return dismissed == 1; }));
  ASSERT_TRUE(until([&] { return !now().projects.empty(); }));
  EXPECT_EQ(now().projects.front().project.dir, home.home() / "code" / "blinky");
  const auto calls = fakes.calls("esp-generate");
  // One click has to run the generator once; asserting it also guards the access to calls[0].
  ASSERT_EQ(calls.size(), 1u);
  // Joined into one string, the arguments can be searched whatever their order: row 0 was on from
  // the start, row 3 adds alloc, and the untouched defmt row must add nothing.
  std::string args;
  for (const auto& a : calls[0].args) args += a + " ";
  EXPECT_NE(args.find("esp-backtrace"), std::string::npos) << args;
  EXPECT_NE(args.find("alloc"), std::string::npos) << args;
  EXPECT_EQ(args.find("defmt"), std::string::npos) << args;
}

// Tab and shift-tab stay inside the dialog; with nothing there to take focus, the Name field
// gets it.
TEST_F(NewProjectForm, FocusCyclesInsideTheDialog) {
  window->focus(form().location().read().focus_handle());
  draw();
  for (int i = 0; i < 6; ++i) {
    // Even steps go forward and odd ones back, so both directions are checked after each redraw.
    if (i % 2 == 0) {
      ASSERT_TRUE(window->dispatch(new_project::FocusNext{}));
    } else {
      ASSERT_TRUE(window->dispatch(new_project::FocusPrevious{}));
    }
    draw();
    EXPECT_TRUE(form().focus_handle().contains_focused(*window)) << i;
    EXPECT_FALSE(behind.read().focus_handle().is_focused(*window)) << i;
  }
  // While a creation runs its fields take no focus; its buttons still do, and Tab stays with
  // them.
  fakes.script("esp-generate", "echo working\nsleep 30\n");
  type(form().name(), "blinky");
  enter(form().name());
  ASSERT_TRUE(form().running());
  // Focus is put on the dialog itself and not on a control, so the next step has to find a stop
  // that still takes focus while the fields are disabled.
  window->focus(form().focus_handle());
  draw();
  ASSERT_TRUE(window->dispatch(new_project::FocusNext{}));
  draw();
  EXPECT_TRUE(form().focus_handle().contains_focused(*window));
  EXPECT_FALSE(form().name().read().focus_handle().is_focused(*window));
  EXPECT_FALSE(behind.read().focus_handle().is_focused(*window));
}

}  // namespace
}  // namespace korl_desktop::views
