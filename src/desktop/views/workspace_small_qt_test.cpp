// The main window at its smallest, 720 by 480, painted offscreen in light and dark while it asks
// the person something: the quit question while this app writes a board, over a tall notice, and
// a board's rename refused.
#include "desktop/kit/text_input.hpp"
#include "desktop/views/main_window_painted_test.hpp"

namespace korl_desktop::views {
namespace {

using painted::MainWindow;

constexpr korl_ui::Size kSmallest{720, 480};

// This app erases the board, and the erase runs until the test writes the file `go` in its home;
// the board's id, or empty when no board came.
std::string erase_slowly(MainWindow& m, korl_test::FakePrograms& fakes) {
  korl_test::FakePrograms::install_into(m.home.korl_home() / "bin", {"espflash"});
  if (!m.h.run_until([&] { return !m.store().live.boards.empty(); })) return "";
  const std::string id = m.store().live.boards.front().id;
  const auto go = m.home.root() / "go";
  fakes.script("espflash", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n");
  m.h.app.update(m.workspace->store(),
                 [&](store::Store& s, store::Store::Context& cx) { s.erase_board(id, cx); });
  return m.h.run_until([&] { return !m.store().board_tasks.empty(); }) ? id : "";
}

// Lets the erase of erase_slowly end.
bool end_erase(MainWindow& m) {
  m.home.dir().write("go", "");
  return m.h.run_until([&] { return m.store().board_tasks.empty(); });
}

// The quit question drawn at the smallest window while this app erases its board, and again once
// the erase has ended with the question still up: it then says that nothing is written.
TEST(WorkspacePainted, TheQuitQuestionSaysWhatWritesNowInLightAndDark) {
  MainWindow m(/*with_fakes=*/true);
  ASSERT_TRUE(m.workspace);
  const std::string id = erase_slowly(m, *m.fakes);
  ASSERT_FALSE(id.empty());
  // Named as the sidebar names it, inside the sentence.
  const std::string label = m.store().live.in_sentence(id);
  EXPECT_FALSE(m.workspace->may_quit());
  const korl_ui::Size smallest = kSmallest;
  const std::string asked = "An erase of " + label + " is running. Quit anyway?";
  m.save_light_and_dark("workspace-quit-erasing", smallest,
                        [&](bool) { EXPECT_TRUE(m.shows(asked)) << asked; });

  ASSERT_TRUE(end_erase(m));
  m.save_light_and_dark("workspace-quit-written", smallest, [&](bool) {
    EXPECT_FALSE(m.shows(asked)) << "the question outlived the erase";
    EXPECT_TRUE(m.shows("Nothing is being written to a board now. Quit?"));
  });
}

// A notice many lines tall that comes while a question is up lies beneath the question, at the
// smallest window: every button of the question takes the press all over, and the notice is
// still there, whole, once the question has gone.
TEST(WorkspacePainted, AQuestionStaysWholeAndReachableAboveATallNotice) {
  const korl_ui::Size smallest = kSmallest;
  const std::string title = "Could not open the recording of lab-c6";
  std::string sentence =
      "The recording could not be read: its line 4,812 is cut short and every line after it is "
      "lost, so korl shows what came before it.";
  for (int i = 0; i < 4; ++i)
    sentence +=
        " The file stays as it is on this computer; open it again once the board that "
        "recorded it has written its last line.";
  struct Question {
    const char* name;
    std::function<void(MainWindow&)> ask;
    std::vector<const char*> buttons;  // the last one closes the question
    std::function<bool(MainWindow&)> up;
  };
  const std::vector<Question> questions = {
      {"quit",
       [](MainWindow& m) { EXPECT_FALSE(m.workspace->may_quit()); },
       {"quit-anyway", "quit-wait"},
       [](MainWindow& m) { return m.workspace->dialog().has_value(); }},
      {"new-project",
       [](MainWindow& m) { m.workspace->open_new_project(); },
       {"new-project-create", "new-project-cancel"},
       [](MainWindow& m) { return m.workspace->new_project().has_value(); }},
  };
  for (const auto& q : questions) {
    SCOPED_TRACE(q.name);
    MainWindow m(/*with_fakes=*/true);
    ASSERT_TRUE(m.workspace);
    // This app erases its board, so that quitting asks.
    ASSERT_FALSE(erase_slowly(m, *m.fakes).empty());
    // Whether every point of the element, inset from its edges, takes the press.
    const auto reachable = [&](std::string_view element) {
      const auto* n = m.node(element);
      if (!n) return false;
      const auto b = n->bounds;
      const float inset = 3;
      for (const float x : {b.x + inset, b.x + b.width / 2, b.x + b.width - inset})
        for (const float y : {b.y + inset, b.y + b.height / 2, b.y + b.height - inset}) {
          const auto at = m.window->element_at(x, y);
          if (!at || !at->starts_with(n->element_id)) return false;
        }
      return true;
    };

    q.ask(m);
    ui::toast::show_in(
        m.h.app, m.window->id(),
        ui::toast::Toast(title).kind(ui::toast::ToastKind::Error).description(sentence));
    m.window->draw(smallest);
    ASSERT_TRUE(q.up(m));
    // The notice is tall enough to reach the question's buttons.
    const auto* card = m.node("toasts");
    const auto* last = m.node(q.buttons.back());
    ASSERT_TRUE(card && last);
    ASSERT_LT(card->bounds.y, last->bounds.y + last->bounds.height);
    m.save_light_and_dark(fmt::format("workspace-{}-over-notice", q.name), smallest, [&](bool) {
      for (const char* button : q.buttons) EXPECT_TRUE(reachable(button)) << button;
    });
    ASSERT_TRUE(ui::testing::click(*m.window, m.node(q.buttons.back())->element_id));
    m.window->draw(smallest);
    EXPECT_FALSE(q.up(m)) << "the question's last button did not close it";
    // The notice waited beneath, whole, and is there to be read.
    m.save_light_and_dark(fmt::format("workspace-{}-notice-after", q.name), smallest, [&](bool) {
      EXPECT_TRUE(m.shows(title));
      EXPECT_TRUE(m.shows(sentence));
    });
    // And it goes by its own close button, as a notice does.
    const korl_ui::Window::Node* close = nullptr;
    for (const auto& n : m.window->nodes()) {
      if (n.text && *n.text == title) close = m.node(n.element_id + "/toast-close");
    }
    ASSERT_TRUE(close) << "no close button on the notice";
    ASSERT_TRUE(ui::testing::click(*m.window, close->element_id));
    EXPECT_TRUE(m.h.run_until([&] {
      m.window->draw(smallest);
      return !m.shows(title);
    })) << "the notice did not close by its button";
    ASSERT_TRUE(end_erase(m));
  }
}

// A board renamed in Arabic, which a board name cannot be, at the smallest window: the name as
// typed in the field, then the refusal under it. The refusal reads left to right with the name
// kept to itself at its start, its full stop ends its last line on the right, and no word is cut
// or broken.
TEST(WorkspacePainted, AnArabicBoardNameIsTypedAndRefusedInLightAndDark) {
  MainWindow m;
  ASSERT_TRUE(m.workspace);
  ASSERT_TRUE(m.h.run_until([&] { return !m.store().live.boards.empty(); }));
  const std::string id = m.store().live.boards.front().id;
  const korl_ui::Size smallest = kSmallest;
  m.workspace->navigate(page::Board{id});
  auto view = m.workspace->board_view(id);
  m.h.app.update(view, [&](board::BoardView& v, board::BoardView::Context& cx) {
    v.start_rename(*m.window, cx);
  });
  ASSERT_TRUE(view.read().rename());
  const std::string name = "\u0645\u0637\u0628\u062e-\u0627\u0644\u0645\u062e\u062a\u0628\u0631";
  const auto input = view.read().rename()->input;
  m.h.app.update(input, [&](ui::input::TextInput& i, ui::input::TextInput::Context& cx) {
    i.set_content(name, {name.size(), name.size()}, cx);
  });
  m.save_light_and_dark("workspace-rename-arabic-typed", smallest,
                        [&](bool) { EXPECT_TRUE(m.shows(std::string(board::kRenameHint))); });

  m.h.app.update(input, [&](ui::input::TextInput& i, ui::input::TextInput::Context& cx) {
    i.perform(ui::input::Submit{}, cx);
  });
  ASSERT_TRUE(m.h.run_until([&] {
    const auto& rename = view.read().rename();
    return rename && rename->error;
  }));
  const std::string refusal = *view.read().rename()->error;
  ASSERT_TRUE(refusal.starts_with("\u2068" + name + "\u2069 ")) << refusal;
  ASSERT_TRUE(refusal.ends_with(".")) << refusal;
  m.save_light_and_dark("workspace-rename-arabic-refused", smallest, [&](bool dark) {
    const std::string shade = dark ? "dark" : "light";
    const korl_ui::Window::Node* shown = nullptr;
    for (const auto& n : m.window->nodes())
      if (n.text && *n.text == refusal) shown = &n;
    ASSERT_TRUE(shown) << shade;
    EXPECT_LE(shown->bounds.x + shown->bounds.width, smallest.width - 0.5f) << shade;
    EXPECT_FALSE(painted::breaks_a_word(m.h.app, *m.window, refusal)) << shade;
    const auto lines = m.h.app.text_system()->shape(*shown->text, shown->runs, shown->resolved,
                                                    shown->bounds.width);
    ASSERT_GE(lines->line_count(), 1u);
    const float line = lines->size().height / float(lines->line_count());
    // The first glyph on the left is the name's; the last on the right of the last line, the
    // full stop.
    const auto first = lines->index_for_point(0.5f, line / 2);
    ASSERT_TRUE(first) << shade;
    EXPECT_LT(*first, std::string("\u2068").size() + name.size()) << shade;
    const size_t last_line = lines->line_count() - 1;
    const auto end = lines->index_for_point(lines->line_width(last_line) - 0.5f,
                                            line * (float(last_line) + 0.5f));
    ASSERT_TRUE(end) << shade;
    EXPECT_EQ(*end, refusal.size() - 1) << shade;
  });
}

}  // namespace
}  // namespace korl_desktop::views
