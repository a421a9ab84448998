// The server state every request and tool reaches, and the tool bodies built on it.
//
// Locks of Shared, outermost first: hub_mutex (reader-writer) before hub_server_mutex, and
// hub_mutex before sessions_mutex (only while a reconnection drops the gone hub's sessions); the
// job table before one job's own lock. sessions_mutex is never held across a hub call.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/hub/client.hpp"
#include "core/hub/espflash.hpp"
#include "core/hub/serve.hpp"
#include "mcp/jobs.hpp"
#include "mcp/params.hpp"
#include "mcp/reply.hpp"

namespace korl_mcp::pool {
class Pool;
}
namespace korl_mcp::replay {
class Recordings;
}

namespace korl_mcp::tools {

using korl_core::hub::client::HubHandle;

// The name the server gives the hub, and serves its own hub under.
inline constexpr std::string_view kClientName = "korl mcp";
// Where the private hub for recordings numbers its sessions from.
inline constexpr std::uint64_t kReplaySessions = 1'000'001;

// One monitor session this server opened and has not closed.
struct Meta {
  std::string board;  // for a recording, its "replay:" port path
  std::string port;
  std::optional<std::string> root;  // the project whose sources replies quote
  std::uint64_t cursor = 0;         // where the next read starts by default
  bool operator==(const Meta&) const = default;
};
struct SessionEntry {
  std::uint64_t session = 0;
  Meta meta;
};

class Shared {
 public:
  // Connects to the hub on hub.sock, else opens one in this process and tries to serve it; never
  // fails. `pool` runs the short tools and the job bodies.
  static std::shared_ptr<Shared> create(std::filesystem::path dir,
                                        std::shared_ptr<pool::Pool> pool);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // A handle that answered as alive. A hub of another process that has gone is replaced: by a
  // connection to whoever serves hub.sock now, else a hub of this process, served when it can
  // be. The server's sessions of the gone hub are dropped with it.
  std::shared_ptr<HubHandle> hub();
  // The hub that holds a board, port or session text: the private recordings hub for "replay:"
  // texts when there is one, else hub().
  std::shared_ptr<HubHandle> hub_for(std::string_view board);
  // The working folder joined with the call's dir, canonical when it can be.
  std::filesystem::path project_dir(const std::optional<std::string>& dir) const;
  // The open sessions, by session id.
  std::vector<SessionEntry> session_list() const;
  // Cancels unfinished jobs, detaches the open sessions (smallest id first) and stops serving
  // hub.sock.
  void shutdown();
  // Whether this process serves the hub on hub.sock now.
  bool serving() const;

  const std::filesystem::path dir;
  const std::shared_ptr<replay::Recordings> replays;
  const std::shared_ptr<pool::Pool> pool;
  // Present only when the first hub was another process's.
  std::shared_ptr<HubHandle> replay_hub;

  jobs::Jobs jobs;
  std::atomic<std::uint64_t> job_counter{0};

  mutable std::mutex sessions_mutex;  // guards sessions
  std::map<std::uint64_t, Meta> sessions;

 private:
  Shared(std::filesystem::path dir, std::shared_ptr<replay::Recordings> replays,
         std::shared_ptr<pool::Pool> pool);

  mutable std::shared_mutex hub_mutex_;  // guards hub_
  std::shared_ptr<HubHandle> hub_;
  mutable std::mutex hub_server_mutex_;  // guards hub_server_
  std::optional<korl_core::hub::serve::Server> hub_server_;
};

// The context of one tool call: who called, what the audit line names, and the server.
struct CallContext {
  std::string client;
  std::optional<std::string> board;
  std::optional<std::filesystem::path> project;
  std::shared_ptr<Shared> server;
};

// The catalog tools.
reply::Reply chips();
std::vector<std::string> stable_chip_ids();
korl_core::Result<reply::Reply> board_catalog(const params::BoardCatalog& record);

// Output sinks of the long tools. A line whose text starts with one of cargo's or espflash's
// step words becomes the job's progress; every line goes to the job and to the step's own list.
void feed_line(jobs::Job& job, std::vector<std::string>& lines, std::string line);
// A flash run's output: write progress becomes the job's progress, text goes to feed_line.
void feed_flash_output(jobs::Job& job, std::vector<std::string>& lines,
                       const korl_core::espflash::FlashOutput& output);

}  // namespace korl_mcp::tools
