// The quit question painted offscreen in light and dark, at the smallest window and at the size
// the app opens at, while another process writes a board on a port this app lends (which
// quitting does not stop), and while two writes run at once.
#include "desktop/views/lender_test.hpp"
#include "desktop/views/main_window_painted_test.hpp"

namespace korl_desktop::views {
namespace {

using painted::MainWindow;

// Each write goes on until the test writes the file `go` in the home. The question's title and
// description are asked for whole, at each size and in each theme.
TEST(WorkspacePainted, TheQuitQuestionNamesALoanAndTwoWritesInLightAndDark) {
  MainWindow m(/*with_fakes=*/true);
  ASSERT_TRUE(m.workspace);
  korl_test::PtyBoard second{"ttyACM6"};
  auto ports = nlohmann::ordered_json::array();
  for (const auto& [port, serial] : {std::pair{m.board.port(), std::string("C3PAINT")},
                                     std::pair{second.port(), std::string("C3SECOND")}}) {
    ports.push_back({{"path", port.string()},
                     {"usb", {{"vid", 0x303A}, {"pid", 0x1001}, {"serial_number", serial}}},
                     {"description", "USB JTAG/serial debug unit"}});
  }
  m.ports_dir.write("ports.json", ports.dump());
  korl_test::FakePrograms::install_into(m.home.korl_home() / "bin", {"espflash"});
  ASSERT_TRUE(m.h.run_until([&] {
    return m.store().live.boards.size() == 2 && m.store().server != nullptr;
  }));
  const std::string id = m.store().live.boards[0].id, other = m.store().live.boards[1].id;
  const auto go = m.home.root() / "go";
  m.fakes->script("espflash", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n");
  const std::string agent = "korl mcp (codex, process " + std::to_string(::getpid()) + ")";

  struct Case {
    const char* stem;
    std::function<void(std::optional<Lender>&)> start;
  };
  const Case cases[] = {
      {"workspace-quit-loan", [&](auto& lender) { lender.emplace("korl erase", id, go); }},
      {"workspace-quit-two-writes",
       [&](auto& lender) {
         m.h.app.update(m.workspace->store(),
                        [&](store::Store& s, store::Store::Context& cx) { s.erase_board(id, cx); });
         lender.emplace(agent, other, go);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    std::filesystem::remove(go);
    std::optional<Lender> lender;
    c.start(lender);
    ASSERT_TRUE(m.h.run_until([&] {
      const auto question = m.store().quit_question();
      return question && question->writes.size() == (lender && m.store().board_tasks.empty() ? 1u : 2u);
    }));
    const auto question = *m.store().quit_question();
    EXPECT_FALSE(m.workspace->may_quit());
    for (const korl_ui::Size size : {korl_ui::Size{720, 480}, korl_ui::Size{1000, 680}}) {
      m.save_light_and_dark(c.stem, size, [&](bool) {
        EXPECT_TRUE(m.shows(question.title)) << question.title;
        EXPECT_TRUE(m.shows(question.description)) << question.description;
      });
    }
    m.home.dir().write("go", "");
    const auto& lent = lender->join();
    EXPECT_TRUE(lent) << lent.error().debug();
    ASSERT_TRUE(m.h.run_until([&] { return !m.store().quit_question(); }));
    m.workspace->set_dialog(std::nullopt);
  }
}

}  // namespace
}  // namespace korl_desktop::views
