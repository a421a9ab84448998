/*
 * Keeps a picture of which agent clients start korl and carries out changes to it, with the
 * blocking work on background tasks and the entity's fields updated on the main thread. Scan::read
 * builds a picture, and take swaps it in and notifies when it differs. Two tasks feed take:
 * scan_loop, which re-arms itself through a timer, and refresh, which start calls after each
 * finished change. connect and disconnect hand start a planning function; start applies the plan,
 * and outcome turns the result into words. Continuations hold a weak handle, so a result that
 * arrives after the entity has gone is dropped.
 */
#include "desktop/store/connections.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "desktop/shell/wording/wording.hpp"

namespace korl_desktop::connections {
namespace {

namespace clients = korl_core::clients;
namespace fs = std::filesystem;
using korl_core::Result;

// Counted from when a scan is applied, not from when it began: a scan that takes 2 seconds puts 7
// seconds between two starts.
constexpr std::chrono::seconds kRescan{5};

// Cursor, VS Code and Claude Desktop read their settings only when they start; the command-line
// clients read them on every run.
std::string restart_hint(Client client) {
  switch (client) {
    case Client::Cursor:
    case Client::VsCode:
    case Client::ClaudeDesktop:
      return fmt::format(" Restart {} to load the change.", clients::display_name(client));
    case Client::ClaudeCode:
    case Client::Codex:
      break;
  }
  return {};
}

// A path's names without the empty and "." ones that repeated or trailing slashes make.
std::vector<fs::path> names_of(const fs::path& path) {
  // The root stays as a name of its own: /home/me/ gives /, home, me. A .. is kept too, since
  // nothing is resolved here.
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

// take drops a scan that compares equal, so a field of State left out here could change without
// the views hearing of it.
bool same_state(const clients::State& a, const clients::State& b) {
  return a.client == b.client && a.config == b.config && a.location == b.location &&
         a.installed == b.installed && a.server == b.server && a.problem == b.problem;
}

}  // namespace

bool Connection::operator==(const Connection& other) const {
  return same_state(state, other.state) && plan == other.plan;
}

Scan Scan::read(const Machine& machine) {
  // NotFound is the starting value, so the KorlNotFound error needs no branch of its own below.
  Scan scan{program::NotFound{}, {}};
  auto korl = machine.korl();
  if (korl) {
    scan.program = program::Found{*korl};
  } else if (korl.error().code() != korl_core::ErrorCode::KorlNotFound) {
    scan.program = program::Failed{wording::error(korl.error())};
  }
  const auto* found = std::get_if<program::Found>(&scan.program);
  for (auto& state : clients::states(machine, std::nullopt)) {
    Connection row{std::move(state), std::nullopt};
    // The plan holds the program's path, so without a found program no row gets one.
    if (found != nullptr && !row.state.server) {
      // A configuration that cannot be read is shown through the state's problem; the row
      // simply offers no connect.
      if (auto plan = clients::connect(machine, row.state.client, found->path, std::nullopt)) {
        row.plan = std::move(*plan);
      }
    }
    scan.rows.push_back(std::move(row));
  }
  return scan;
}

Connections::Connections(std::shared_ptr<const Machine> machine) : machine_(std::move(machine)) {}

korl_ui::Entity<Connections> Connections::create(korl_ui::App& app) {
  // One const machine is shared by the entity and its background tasks, which read it through
  // their own pointer even if the entity goes first.
  auto entity = app.make<Connections>(std::make_shared<const Machine>(Machine::current()));
  app.update(entity, [](Connections& self, Context& cx) { self.scan_loop(cx); });
  return entity;
}

void Connections::scan_loop(Context& cx) {
  auto weak = cx.weak();
  scan_task_ = cx.app().spawn_background<Scan>(
      [machine = machine_] { return Scan::read(*machine); },
      [weak](korl_ui::App& app, Scan scan) {
        auto entity = weak.upgrade();
        if (!entity) return;
        app.update(*entity, [&](Connections& self, Context& cx) {
          self.take(std::move(scan), cx);
          // The wait starts when the scan is applied, so a slow scan never piles up behind itself.
          self.scan_task_ = cx.app().after(kRescan, [weak](korl_ui::App& app) {
            if (auto entity = weak.upgrade()) {
              app.update(*entity, [](Connections& self, Context& cx) { self.scan_loop(cx); });
            }
          });
        });
      });
}

void Connections::refresh(Context& cx) {
  auto weak = cx.weak();
  // Replaces the handle of an older refresh but leaves scan_task_ alone, so the loop and its timer
  // go on.
  refresh_task_ = cx.app().spawn_background<Scan>(
      [machine = machine_] { return Scan::read(*machine); },
      [weak](korl_ui::App& app, Scan scan) {
        if (auto entity = weak.upgrade()) {
          app.update(*entity,
                     [&](Connections& self, Context& cx) { self.take(std::move(scan), cx); });
        }
      });
}

void Connections::take(Scan scan, Context& cx) {
  // Scans come every few seconds and mostly find what the last one found; views re-render only
  // for a difference.
  if (program_ && *program_ == scan.program && rows_ == scan.rows) return;
  program_ = std::move(scan.program);
  rows_ = std::move(scan.rows);
  cx.notify();
}

void Connections::connect(Client client, Context& cx) {
  if (!program_) return;
  if (const auto* found = std::get_if<program::Found>(&*program_)) {
    if (busy_.contains(client)) return;
    // The change is planned again from the files as they are when the task runs, since the row's
    // plan is as old as the last scan.
    start(
        client, Work::Connect,
        [machine = machine_, client, bin = found->path] {
          return clients::connect(*machine, client, bin, std::nullopt);
        },
        cx);
    return;
  }
  const auto* failure = std::get_if<program::Failed>(&*program_);
  std::string message =
      failure != nullptr ? failure->sentence : "Install the korl command-line tool first.";
  // Copied here because the event below takes the string itself. A refusal marks nothing busy and
  // sends no Started.
  failed_[client] = message;
  cx.emit(ConnectionsEvent{ConnectionsEvent::Finished{
      Outcome{fmt::format("Could not connect {}", clients::display_name(client)),
              std::move(message), Work::Connect, true, client}}});
  cx.notify();
}

void Connections::disconnect(Client client, Context& cx) {
  // The program is not consulted: a removal needs no path, so this works before the first scan and
  // without korl installed.
  if (busy_.contains(client)) return;
  start(
      client, Work::Disconnect,
      [machine = machine_, client] { return clients::disconnect(*machine, client, std::nullopt); },
      cx);
}

void Connections::start(Client client, Work work, std::function<Result<Change>()> plan,
                        Context& cx) {
  // Set before the task is spawned, so a second call in the same update already finds the client
  // busy.
  busy_[client] = work;
  cx.emit(ConnectionsEvent{ConnectionsEvent::Started{client, work}});
  cx.notify();
  auto weak = cx.weak();
  tasks_[client] = cx.app().spawn_background<Result<Change>>(
      [machine = machine_, plan = std::move(plan)]() -> Result<Change> {
        auto change = KORL_TRY(plan());
        KORL_CHECK(clients::apply(*machine, change));
        return change;
      },
      [weak, client, work](korl_ui::App& app, Result<Change> result) {
        auto entity = weak.upgrade();
        if (!entity) return;
        app.update(*entity, [&](Connections& self, Context& cx) {
          self.busy_.erase(client);
          // Has to come before the change is moved into applied_ below, because the words are
          // taken from it.
          Outcome outcome = self.outcome(client, work, result);
          if (result) {
            self.failed_.erase(client);
            self.applied_.insert_or_assign(client, Applied{std::move(*result), work});
          } else {
            // An earlier success stays in applied_, so a client can have an entry in both maps.
            self.failed_[client] = wording::error(result.error());
          }
          cx.emit(ConnectionsEvent{ConnectionsEvent::Finished{std::move(outcome)}});
          // The change's own state moved (no longer busy, a new last change or failure) even
          // when the rescan below finds the files as they were.
          cx.notify();
          self.refresh(cx);
        });
      });
}

Outcome Connections::outcome(Client client, Work work, const Result<Change>& result) const {
  const auto name = clients::display_name(client);
  const bool connecting = work == Work::Connect;
  Outcome out{{}, std::nullopt, work, false, client};
  if (!result) {
    // fmt checks literal format strings at compile time; one picked at run time has to be wrapped
    // in fmt::runtime.
    out.title = fmt::format(
        fmt::runtime(connecting ? "Could not connect {}" : "Could not disconnect {}"), name);
    out.detail = wording::error(result.error());
    out.failed = true;
    return out;
  }
  if (std::holds_alternative<clients::Unchanged>(*result)) {
    out.title = fmt::format(
        fmt::runtime(connecting ? "{} was already connected" : "{} was not connected"), name);
    return out;
  }
  out.title = fmt::format(fmt::runtime(connecting ? "Connected {}" : "Disconnected {}"), name);
  if (const auto* write = std::get_if<clients::Write>(&*result)) {
    // The hint brings its own leading space and follows the full stop: Wrote ~/.cursor/mcp.json.
    // Restart Cursor to load the change. For Codex it is empty.
    out.detail = fmt::format(fmt::runtime(connecting ? "Wrote {}.{}" : "Removed korl from {}.{}"),
                             tilde(write->path), restart_hint(client));
  } else {
    out.detail = "Ran " + describe(*result);
  }
  return out;
}

bool Connections::can_connect(const Connection& row) const {
  return row.state.installed && !row.state.server && row.plan && !busy_.contains(row.state.client);
}

std::vector<ConnectEntry> Connections::connectable() const {
  std::vector<ConnectEntry> entries;
  for (const auto& row : rows_) {
    if (can_connect(row)) {
      entries.push_back(
          {fmt::format("Connect {}", clients::display_name(row.state.client)), row.state.client});
    }
  }
  return entries;
}

std::vector<std::string> Connections::connected() const {
  std::vector<std::string> names;
  for (const auto& row : rows_) {
    if (row.state.server) names.emplace_back(clients::display_name(row.state.client));
  }
  return names;
}

std::string Connections::describe(const Change& change) const {
  if (const auto* command = std::get_if<clients::Command>(&change)) {
    return clients::shell_line(command->program, command->args);
  }
  if (const auto* write = std::get_if<clients::Write>(&change)) return tilde(write->path);
  return "nothing";
}

std::string Connections::tilde(const fs::path& path) const {
  const auto home = names_of(machine_->home);
  const auto names = names_of(path);
  // An empty home would match every path, and std::equal reads home.size() names from the other
  // list, so both sizes are checked first. Whole names are compared: /home/meow is not inside
  // /home/me.
  if (home.empty() || names.size() < home.size() ||
      !std::equal(home.begin(), home.end(), names.begin())) {
    return path.string();
  }
  fs::path rest;
  for (size_t i = home.size(); i < names.size(); ++i) rest /= names[i];
  return "~/" + rest.string();
}

}  // namespace korl_desktop::connections
