// The AI agents page: whether the korl command-line tool that agent clients start is there, each
// agent client with its connection and the change Connect makes, what agents may do to the boards
// of each open project, and what agents have done lately, with a way to allow a call the policy
// denied. Built afresh from the store, its client scan and the updater at every render; the
// changes leave it as store operations, client-scan calls, actions for the workspace or
// clipboard writes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/kit/icon.hpp"
#include "desktop/store/live.hpp"
#include "desktop/ui/app.hpp"

namespace korl_core::clients {
enum class Client;
}

namespace korl_desktop::connections {
struct Connection;
class Connections;
}  // namespace korl_desktop::connections

namespace korl_desktop::store {
class Store;
}

namespace korl_desktop::views {

class AgentsPage {
 public:
  explicit AgentsPage(korl_ui::Entity<store::Store> store) : store_(std::move(store)) {}
  void render(korl_ui::Frame& f) const;

 private:
  korl_ui::Entity<store::Store> store_;
};

namespace agents {

// "claude-code", "codex", "cursor", "vscode", "claude-desktop": the client as korl's command
// line names it.
std::string_view command_name(korl_core::clients::Client client);
// What a person can paste to connect the client by hand: the planned command, else korl's own.
std::string command_text(const connections::Connection& row);
// The state tag of a client row: its text and whether it is busy, connected or neither.
ui::Element connection_tag(const connections::Connection& row,
                           const connections::Connections& connections);
ui::Element client_item(std::size_t index, const connections::Connection& row,
                        const connections::Connections& connections);

// ---- a project's permissions

// A board the boards select offers: present, or listed by the policy while unplugged.
struct Candidate {
  std::string id;
  std::string label;
  bool operator==(const Candidate&) const = default;
};
// The label of the present board with this id (ASCII case ignored), else the entry itself.
std::string board_label(const std::string& entry, const std::vector<live::Board>& boards);
// The boards select's trigger text.
std::string boards_summary(const korl_core::config::AgentConfig& agent,
                           const std::optional<std::string>& bound,
                           const std::vector<live::Board>& boards);
// The choice that follows the project's bound board, as the select says it closed and open.
std::string bound_choice(const std::optional<std::string>& bound,
                         const std::vector<live::Board>& boards);
// Every present board, then each board of the effective list that is not plugged in.
std::vector<Candidate> candidates(const std::vector<std::string>& effective,
                                  const std::vector<live::Board>& boards);
// The explicit list after choosing the candidate `id`: without it, with it added; with it, with
// every entry that stands for it removed, whether written as its id, as the name of the present
// board or as the name by which the policy found it.
std::vector<std::string> toggled(const std::string& id,
                                 const std::optional<std::vector<std::string>>& explicit_list,
                                 const std::vector<std::string>& effective,
                                 const std::vector<live::Board>& boards);

// ---- agent activity

// A collapsed group shows this many of its calls.
inline constexpr std::size_t kCollapsed = 5;

}  // namespace agents
}  // namespace korl_desktop::views
