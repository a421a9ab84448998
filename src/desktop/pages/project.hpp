// The page of one open project: a status strip saying what its job does, the tabs Output,
// Problems and Details, and the selected tab's content. Everything shown is read from the store
// and the project's run session at each render; the page's own state is the tab, the output view
// it reuses and what the Details tab gathered. Jobs start only through the workspace's actions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/kit/icon.hpp"
#include "desktop/sessions/run_session.hpp"
#include "desktop/pages/output.hpp"
#include "desktop/store/live.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::context {
struct Context;
}
namespace korl_desktop::store {
class Store;
}

namespace korl_desktop::views::project {

enum class ProjectTab : std::uint8_t { Output, Problems, Details };

// The agent context the Details tab gathered.
namespace facts {
struct Loading {};
struct Ready {
  std::shared_ptr<const korl_core::context::Context> context;
};
struct Failed {
  std::string sentence;
};
}  // namespace facts
using Facts = std::variant<facts::Loading, facts::Ready, facts::Failed>;

// The "Copy agent context" button's state.
namespace copy {
struct Idle {};
struct Copying {};
struct Copied {};
struct Failed {
  std::string sentence;
};
}  // namespace copy
using Copy = std::variant<copy::Idle, copy::Copying, copy::Copied, copy::Failed>;

// The board a Run of the project would flash, as the idle strip names it: the one its korl.toml
// binds, else the one board plugged in. A Run refuses a bound board that is not plugged in, and
// several boards when none is bound, so those are said rather than a board it would not flash.
struct RunBoard {
  enum class Kind : std::uint8_t { None, Plugged, Away, Several } kind = Kind::None;
  std::string label;  // of the plugged-in or the bound board
  bool operator==(const RunBoard&) const = default;
};
RunBoard run_board(const live::Opened& project, const live::Live& live);

// What the status strip says for a phase. `board` names the job's board, `idle` the board a Run
// would flash; `board_gone`: the job's board is unplugged now.
struct Status {
  std::string title;
  std::optional<std::string> detail;
  enum class Lead : std::uint8_t { Dot, SuccessDot, Spinner, Done, Failed } lead = Lead::Dot;
  // None, success or error.
  enum class Tone : std::uint8_t { Neutral, Success, Error } tone = Tone::Neutral;
  // The button that starts the job again: its element id and label.
  std::optional<std::pair<std::string, std::string>> again;
  bool operator==(const Status&) const = default;
};
Status status_of(session::Job job, const session::Phase& phase, const std::string& project_name,
                 const std::string& board, const RunBoard& idle,
                 const live::Now& now, bool board_gone = false);

// The Details tab's label and value rows, and the crates section's description.
std::vector<std::pair<std::string, std::string>> detail_rows(const live::Opened& project,
                                                             const live::Live& live);
std::string crates_description(const std::optional<Facts>& facts);

class ProjectView {
 public:
  using Context = korl_ui::EntityContext<ProjectView>;

  // The page of the project, redrawn whenever the store changes.
  static korl_ui::Entity<ProjectView> create(korl_ui::App& app, korl_ui::Entity<store::Store> store,
                                             live::ProjectId project);
  ProjectView(korl_ui::Entity<store::Store> store, live::ProjectId project);

  // The page as an element filling the page area.
  static ui::Element page(const korl_ui::Entity<ProjectView>& view);

  // Gathers the project's agent context in the background for the Details tab.
  void gather(Context& cx);
  // Builds the agent context's Markdown in the background and puts it on the clipboard.
  void copy_context(Context& cx);
  void select(ProjectTab tab, Context& cx);

  live::ProjectId project() const { return project_; }
  ProjectTab tab() const { return tab_; }
  const std::optional<Facts>& facts() const { return facts_; }
  const Copy& copying() const { return copy_; }
  const std::optional<korl_ui::Entity<OutputView>>& output() const { return output_; }

 private:
  void render(korl_ui::Frame& f, Context& cx);
  ui::Element tabs(const session::RunSession* session, korl_ui::WeakEntity<ProjectView> self);
  ui::Element problems(const session::RunSession* session);
  ui::Element details(const live::Opened& project, korl_ui::WeakEntity<ProjectView> self);

  std::vector<korl_ui::Task> tasks_;
  std::optional<Facts> facts_;
  Copy copy_ = copy::Idle{};
  korl_ui::Entity<store::Store> store_;
  live::ProjectId project_;
  std::optional<korl_ui::Entity<OutputView>> output_;
  ProjectTab tab_ = ProjectTab::Output;
  // Where the Problems and Details tabs were scrolled to, kept while another tab is shown.
  korl_ui::ScrollHandle problems_scroll_, details_scroll_;
  korl_ui::Subscription watch_;
};

// The Output tab before anything was printed: Run and Build.
ui::Element blank_output();

}  // namespace korl_desktop::views::project

namespace korl_desktop::views {
using project::ProjectView;
}
