// The agent clients as the desktop shows them: for each client korl can register its server with,
// whether it is on this computer, whether its user-wide settings already start `korl mcp`, and
// what connecting it would change. The picture is rescanned in the background every 5 seconds
// and at once after every change; connecting and disconnecting run in the background, one change
// per client at a time, and each change is reported as an event for the workspace's toasts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/agent/clients.hpp"
#include "core/agent/connect.hpp"
#include "core/base/error.hpp"
#include "desktop/ui/app.hpp"

namespace korl_desktop::connections {

using korl_core::clients::Change;
using korl_core::clients::Client;
using korl_core::clients::Machine;

enum class Work : std::uint8_t { Connect, Disconnect };

// The search for the korl command-line program that clients are to start.
namespace program {
struct Found {
  std::filesystem::path path;
  bool operator==(const Found&) const = default;
};
struct NotFound {
  bool operator==(const NotFound&) const = default;
};
// The search failed for another reason; the sentence says why.
struct Failed {
  std::string sentence;
  bool operator==(const Failed&) const = default;
};
}  // namespace program
using Program = std::variant<program::Found, program::NotFound, program::Failed>;

// One client's row.
struct Connection {
  korl_core::clients::State state;
  std::optional<Change> plan;  // what connecting would apply; none when it cannot be offered
  // Every field of the state and the plan's kind and contents.
  bool operator==(const Connection& other) const;
};

// The result of one background scan.
struct Scan {
  Program program;
  std::vector<Connection> rows;  // in the core's client order

  // Looks for the korl program, reads every client's user-wide settings and plans the connect
  // of each client that does not start korl yet. Blocks on the file system: background only.
  static Scan read(const Machine& machine);
};

// The last change of a client that succeeded.
struct Applied {
  Change change;
  Work work;
};

// What a finished (or refused) change tells the person.
struct Outcome {
  std::string title;
  std::optional<std::string> detail;
  Work work = Work::Connect;
  bool failed = false;
  Client client = Client::ClaudeCode;
};

struct ConnectionsEvent {
  // A change began.
  struct Started {
    Client client;
    Work work;
  };
  // A change ended, or a connect was refused.
  struct Finished {
    Outcome outcome;
  };
  std::variant<Started, Finished> event;
};

// An entry of the status bar's agent menu: "Connect Cursor" connects Cursor.
struct ConnectEntry {
  std::string label;
  Client client;
  bool operator==(const ConnectEntry&) const = default;
};

class Connections {
 public:
  using Context = korl_ui::EntityContext<Connections>;

  // The entity for the machine as it is now, with its scan loop started.
  static korl_ui::Entity<Connections> create(korl_ui::App& app);
  explicit Connections(std::shared_ptr<const Machine> machine);

  // Scans now and applies the result; replaces a refresh still running.
  void refresh(Context& cx);
  // Starts a change in the background; nothing happens while the client's last change runs, and
  // a connect waits for the first scan to know where korl is.
  void connect(Client client, Context& cx);
  void disconnect(Client client, Context& cx);

  // Whether Connect is offered for a row.
  bool can_connect(const Connection& row) const;
  std::vector<ConnectEntry> connectable() const;
  // The display names of the clients that start korl.
  std::vector<std::string> connected() const;
  // What a change runs or writes, in one line.
  std::string describe(const Change& change) const;
  // The path with "~/" for the home folder when it lies inside it.
  std::string tilde(const std::filesystem::path& path) const;
  // The words for a finished change of `client`.
  Outcome outcome(Client client, Work work, const korl_core::Result<Change>& result) const;

  // None until the first scan has been applied.
  const std::optional<Program>& program() const { return program_; }
  // Where korl is looked for.
  const Machine& machine() const { return *machine_; }
  const std::vector<Connection>& rows() const { return rows_; }
  const std::map<Client, Work>& busy() const { return busy_; }
  const std::map<Client, Applied>& applied() const { return applied_; }
  const std::map<Client, std::string>& failed() const { return failed_; }

 private:
  void scan_loop(Context& cx);
  void take(Scan scan, Context& cx);
  // Marks the client busy, plans and applies the change in the background, then reports it.
  void start(Client client, Work work, std::function<korl_core::Result<Change>()> plan,
             Context& cx);

  std::shared_ptr<const Machine> machine_;
  std::optional<Program> program_;
  std::vector<Connection> rows_;
  std::map<Client, Work> busy_;
  std::map<Client, Applied> applied_;
  std::map<Client, std::string> failed_;
  // Dropping the entity drops these and so cancels what they would still do.
  korl_ui::Task scan_task_;     // the loop: a scan in flight or the timer before the next
  korl_ui::Task refresh_task_;  // the newest scan asked for
  std::map<Client, korl_ui::Task> tasks_;  // each client's change in progress
};

}  // namespace korl_desktop::connections
