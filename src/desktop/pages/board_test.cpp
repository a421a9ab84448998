#include "desktop/pages/board.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/text.hpp"
#include "core/catalog/boards.hpp"
#include "desktop/pages/board_page_test.hpp"
#include "desktop/pages/output.hpp"
#include "desktop/sessions/monitor.hpp"
#include "desktop/store/store.hpp"

namespace korl_desktop::views {
namespace {

using board::testing::click;
using board::testing::find_node;
using board::testing::texts;

// The key in the other letter case, so that a page found by it was found ignoring case.
std::string swap_case(std::string key) {
  for (auto& c : key) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
  }
  return key;
}

struct BoardPage : board::testing::BoardPageTest {
  std::string boards_toml() const {
    std::ifstream in(home.korl_home() / "boards.toml");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  void type(const korl_ui::Entity<ui::input::TextInput>& input, const std::string& text) {
    app.update(input, [&](ui::input::TextInput& i, ui::input::TextInput::Context& cx) {
      i.set_content(text, {text.size(), text.size()}, cx);
    });
  }
  void submit(const korl_ui::Entity<ui::input::TextInput>& input) {
    app.update(input, [&](ui::input::TextInput& i, ui::input::TextInput::Context& cx) {
      i.perform(ui::input::Submit{}, cx);
    });
  }
  bool watching_live() const {
    auto m = now().monitor(page().key());
    return m && std::holds_alternative<monitor::watching::Live>(m->read().watching());
  }
  bool monitor_idle() const {
    auto m = now().monitor(page().key());
    return m && std::holds_alternative<monitor::watching::Idle>(m->read().watching());
  }
  // A project in the home whose korl.toml reads `toml`, opened in the store.
  live::ProjectId open_with(const std::string& name, const std::string& toml) {
    home.dir().write(name + "/korl.toml", toml);
    return open(name);
  }
};

TEST_F(BoardPage, OverviewSaysWhatIsKnownOfABoardFoundByItsKeyInAnyLetterCase) {
  const auto id = board_id();
  show(swap_case(id));
  const auto all = texts(*window);
  for (const std::string& want :
       {"Board id|" + id, "Port|" + board.port().string(), std::string("USB|303A:1001 · native USB"),
        std::string("Manufacturer|—|Product|—"), std::string("Model|not identified from USB"),
        std::string("Name|—"), std::string("In use by|nothing right now"),
        std::string("Last boot|not seen yet; the monitor shows the next one"),
        std::string("native USB|·|connected"), std::string("Overview|Monitor")}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << "\nin " << all;
  }
  // No catalog board names the port.
  EXPECT_EQ(all.find("Pins"), std::string::npos);
  EXPECT_EQ(texts(*window, "board-info"), "Read board info");

  // Unplugged, the page stays with the board and says so; plugged in again, the same view shows
  // the board.
  const auto label = now().live.label(id);
  plug(false);
  ASSERT_TRUE(until([&] { return now().live.boards.empty(); }));
  draw();
  EXPECT_EQ(texts(*window), label + "|Rename|native USB|·|unplugged|Overview|Monitor|Unplugged. Plug "
                                    "the board back in to see it here.");
  plug(true);
  ASSERT_TRUE(until([&] { return !now().live.boards.empty(); }));
  draw();
  EXPECT_NE(texts(*window).find("Board id|" + id), std::string::npos);
}

// Which projects the overview lists as flashing the board, and what their agents may do to it:
// reset is allowed on every board an [agent] table lists, whatever its flash flag says.
TEST_F(BoardPage, BoundProjectsSayWhatTheirAgentsMayDoToTheBoard) {
  const auto id = board_id();
  struct Case {
    std::string name;
    std::string toml;
    std::string listed;  // the row's description; empty when the project is not listed
  };
  const std::vector<Case> cases = {
      {"flashoff",
       "[board]\nid = \"" + swap_case(id) + "\"\n\n[agent]\nboards = [\"" + id +
           "\"]\nflash = false\n",
       "Flashes here by default · agents may flash: not allowed, reset: allowed, erase: not "
       "allowed"},
      {"eraseon", "[board]\nid = \"" + id + "\"\n\n[agent]\nboards = [\"" + id + "\"]\nerase = true\n",
       "Flashes here by default · agents may flash: allowed, reset: allowed, erase: allowed"},
      {"unlisted", "[board]\nid = \"" + id + "\"\n\n[agent]\nboards = [\"OTHER\"]\n",
       "Flashes here by default · agents may flash: not allowed, reset: not allowed, erase: not "
       "allowed"},
      {"elsewhere", "[board]\nid = \"OTHER\"\n", ""},
      {"byport", "[board]\nid = \"" + board.port().string() + "\"\n",
       "Flashes here by default · agents may flash: not allowed, reset: not allowed, erase: not "
       "allowed"},
  };
  // The pins come from the first bound project that records a catalog board, in open order.
  home.dir().write("eraseon/AGENTS.md", "Board: `esp32-c3-devkitm-1`\n");
  home.dir().write("unlisted/README.md", "Board: `xiao-esp32c6`\n");
  std::vector<live::ProjectId> ids;
  for (const auto& c : cases) ids.push_back(open_with(c.name, c.toml));
  show(id);
  const auto* devkit = korl_core::boards::find("esp32-c3-devkitm-1").value();
  const auto* xiao = korl_core::boards::find("xiao-esp32c6").value();
  const auto all = texts(*window);
  EXPECT_NE(all.find("|Button|GPIO" + std::to_string(devkit->button) + " · BOOT, active-low|"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("Guide|" + std::string(devkit->link)), std::string::npos) << all;
  EXPECT_EQ(all.find(std::string(xiao->link)), std::string::npos) << all;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto row = "bound-" + std::to_string(ids[i].value);
    if (cases[i].listed.empty()) {
      EXPECT_EQ(find_node(*window, row), nullptr) << cases[i].name;
      continue;
    }
    EXPECT_EQ(texts(*window, row), cases[i].name + "|" + cases[i].listed + "|unknown chip")
        << cases[i].name;
  }
  ASSERT_TRUE(click(*window, "bound-" + std::to_string(ids[0].value)));
  EXPECT_EQ(dispatched,
            std::vector<std::string>{"korl::Navigate project " + std::to_string(ids[0].value)});
}

// The three task buttons follow the store's board task: any task disables all three, and only
// the running one says so.
TEST_F(BoardPage, TaskButtonsFollowTheBoardsTask) {
  const auto id = board_id();
  show(id);
  struct Case {
    std::optional<store::BoardTask> task;
    std::string reset, erase, info;
  };
  const Case cases[] = {
      {store::BoardTask::Reset, "Resetting…", "Erase flash…", "Read board info"},
      {store::BoardTask::Erase, "Reset", "Erasing…", "Read board info"},
      {store::BoardTask::ReadInfo, "Reset", "Erase flash…", "Reading…"},
      {std::nullopt, "Reset", "Erase flash…", "Read board info"},
  };
  for (const auto& c : cases) {
    act([&](store::Store& s, store::Store::Context&) {
      s.board_tasks.clear();
      if (c.task) s.board_tasks[id] = *c.task;
    });
    draw();
    EXPECT_EQ(texts(*window, "board-reset"), c.reset);
    EXPECT_EQ(texts(*window, "board-erase"), c.erase);
    EXPECT_EQ(texts(*window, "board-info"), c.info);
    dispatched.clear();
    for (const auto* button : {"board-reset", "board-erase", "board-info"}) {
      ASSERT_TRUE(click(*window, button));
    }
    if (c.task) {
      EXPECT_TRUE(dispatched.empty()) << dispatched.front();
    } else {
      EXPECT_EQ(dispatched, (std::vector<std::string>{"korl::ResetBoard " + id,
                                                      "korl::ConfirmErase " + id,
                                                      "korl::ReadBoardInfo " + id}));
    }
  }
  // A failed reading stays as a banner and the button offers to read again.
  act([&](store::Store& s, store::Store::Context&) {
    s.board_info[korl_core::text::to_lower_ascii(id)] =
        std::unexpected(std::string("The board did not answer."));
  });
  draw();
  EXPECT_EQ(texts(*window, "board-info"), "Read again");
  EXPECT_NE(texts(*window).find("The board did not answer."), std::string::npos);
}

TEST_F(BoardPage, RenameSavesATrimmedNewNameAndKeepsTheFieldOnAFailure) {
  const auto id = board_id();
  show(id);
  ASSERT_TRUE(click(*window, "rename-board"));
  ASSERT_TRUE(page().rename());
  const auto field = page().rename()->input;
  EXPECT_EQ(field.read().content(), "");
  EXPECT_EQ(field.read().placeholder(), "kitchen-c6");
  EXPECT_TRUE(field.read().focus_handle().is_focused(*window));

  // Only spaces: asked for a name, nothing written; an edit takes the sentence away.
  type(field, "   ");
  submit(field);
  draw();
  EXPECT_EQ(page().rename()->error, "Type a name, or press Escape to keep the current one.");
  EXPECT_NE(texts(*window).find("Type a name, or press Escape"), std::string::npos);
  type(field, "kitchen!");
  EXPECT_FALSE(page().rename()->error);

  // A name the core refuses comes back as its sentence; the text stays for another try.
  submit(field);
  ASSERT_TRUE(until([&] { return page().rename() && page().rename()->error; }));
  EXPECT_FALSE(page().rename()->is_saving());
  EXPECT_EQ(page().rename()->input.read().content(), "kitchen!");
  EXPECT_EQ(boards_toml(), "");

  // A name of letters outside ASCII is refused too, the hint says so, and the sentence keeps the
  // name's right-to-left direction to the name.
  EXPECT_NE(board::kRenameHint.find("ASCII letters"), std::string_view::npos);
  type(field, "\u0645\u0637\u0628\u062e");
  submit(field);
  ASSERT_TRUE(until([&] { return page().rename() && page().rename()->error; }));
  EXPECT_EQ(*page().rename()->error,
            "\u2068\u0645\u0637\u0628\u062e\u2069 cannot be a board name. Use ASCII letters, "
            "digits, -, _ and ., starting with a letter or digit.");
  EXPECT_EQ(boards_toml(), "");

  // Saved trimmed; while saving the button says so and a second Enter does nothing.
  type(field, "  kitchen  ");
  submit(field);
  draw();
  ASSERT_TRUE(page().rename() && page().rename()->is_saving());
  EXPECT_EQ(texts(*window, "rename-save"), "Saving…");
  submit(field);
  ASSERT_TRUE(until([&] { return !page().rename(); }));
  EXPECT_TRUE(page().focus_handle().is_focused(*window));
  EXPECT_NE(boards_toml().find("kitchen"), std::string::npos);
  draw();
  EXPECT_EQ(texts(*window, "board-title"), "kitchen");

  // The current name, spaces around it, closes at once without a save.
  on_view([&](board::BoardView& v, board::BoardView::Context& cx) { v.start_rename(*window, cx); });
  EXPECT_EQ(page().rename()->input.read().content(), "kitchen");
  EXPECT_EQ(page().rename()->input.read().selected_range(), (ui::input::ByteRange{0, 7}));
  type(page().rename()->input, " kitchen ");
  submit(page().rename()->input);
  EXPECT_FALSE(page().rename());
}

TEST_F(BoardPage, EscapeClosesTheRenameOnlyFromInsideIt) {
  const auto id = board_id();
  show(id);
  on_view([&](board::BoardView& v, board::BoardView::Context& cx) { v.start_rename(*window, cx); });
  draw();
  // Focus elsewhere on the page: escape there is not the rename's.
  window->focus(page().focus_handle());
  draw();
  EXPECT_FALSE(window->dispatch(CancelRename{}));
  EXPECT_TRUE(page().rename());
  window->focus(page().rename()->input.read().focus_handle());
  draw();
  EXPECT_TRUE(window->dispatch(CancelRename{}));
  EXPECT_FALSE(page().rename());
  EXPECT_TRUE(page().focus_handle().is_focused(*window));
  // Cancel also drops a save in flight: its answer, once the file is written, opens nothing.
  on_view([&](board::BoardView& v, board::BoardView::Context& cx) { v.start_rename(*window, cx); });
  type(page().rename()->input, "bench");
  submit(page().rename()->input);
  draw();
  ASSERT_TRUE(click(*window, "rename-cancel"));
  EXPECT_FALSE(page().rename());
  ASSERT_TRUE(until([&] { return boards_toml().find("bench") != std::string::npos; }));
  step();
  EXPECT_FALSE(page().rename());
  EXPECT_TRUE(page().focus_handle().is_focused(*window));
}

TEST_F(BoardPage, MonitorSendsTypedLinesOnlyWhileItWatches) {
  const auto id = board_id();
  show(id);
  ASSERT_TRUE(click(*window, "board-tab-monitor"));
  EXPECT_EQ(page().tab(), board::BoardTab::Monitor);
  ASSERT_TRUE(until([&] { return watching_live(); }));
  draw();
  const auto all = texts(*window);
  // The board has no name: mid-sentence it is "the board on" its port, in lower case.
  ASSERT_TRUE(now().live.label(id).starts_with("Board on ")) << now().live.label(id);
  EXPECT_NE(all.find("Watching the board on " + now().live.boards.front().port.path +
                     "|reading the port, no reset · since "),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("Watching Board on"), std::string::npos) << all;
  EXPECT_NE(all.find("connected|monitoring"), std::string::npos) << all;
  EXPECT_NE(find_node(*window, "monitor-stop"), nullptr);

  board.play_lines({"I (31) app: hello from the board"});
  ASSERT_TRUE(until([&] {
    draw();
    return texts(*window).find("hello from the board") != std::string::npos;
  })) << texts(*window);
  ASSERT_TRUE(page().output());
  const auto pane = page().output()->id();

  type(page().input(), "hi");
  submit(page().input());
  korl_test::PtyBoard::Deadline deadline(korl_test::kPatience);
  EXPECT_TRUE(board.wait_for_received("hi\n", deadline));
  EXPECT_EQ(page().input().read().content(), "");

  ASSERT_TRUE(click(*window, "monitor-stop"));
  ASSERT_TRUE(until([&] { return monitor_idle(); }));
  draw();
  // Stopped, the console stays on screen under the strip.
  EXPECT_NE(texts(*window).find("Not watching. Start the monitor to see what the board prints."),
            std::string::npos);
  EXPECT_NE(texts(*window).find("hello from the board"), std::string::npos);
  EXPECT_EQ(find_node(*window, "monitor-stop"), nullptr);
  board.clear_received();
  type(page().input(), "later");
  submit(page().input());
  EXPECT_EQ(page().input().read().content(), "later");
  step();
  EXPECT_EQ(board.received(), "");

  // Start again from the strip.
  ASSERT_TRUE(click(*window, "monitor-start"));
  EXPECT_TRUE(until([&] { return watching_live(); }));
  draw();
  EXPECT_EQ(page().output()->id(), pane);
}

}  // namespace
}  // namespace korl_desktop::views
