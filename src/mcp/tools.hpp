// The server state every request and tool reaches, and the tool bodies built on it.
//
// Locks of Shared, outermost first: hub_mutex (reader-writer) before hub_server_mutex, and
// hub_mutex before sessions_mutex (only while a reconnection drops the gone hub's sessions); the
// job table before one job's own lock. sessions_mutex is never held across a hub call, and
// first_mutex is held alone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/device/recover.hpp"
#include "core/hub/client.hpp"
#include "core/hub/espflash.hpp"
#include "core/hub/serve.hpp"
#include "core/hub/wire.hpp"
#include "core/model/diagnostic.hpp"
#include "core/model/event.hpp"
#include "core/model/size.hpp"
#include "core/monitor/watch.hpp"
#include "core/project/config/names.hpp"
#include "core/toolchain/setup.hpp"
#include "mcp/board_work.hpp"
#include "mcp/jobs.hpp"
#include "mcp/params.hpp"
#include "mcp/reply.hpp"

namespace korl_core::cargo {
struct Project;
}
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
  // Starts connecting to the hub on hub.sock, else opening one in this process and serving it,
  // on a thread of its own, and returns at once: the agent's handshake needs nothing of the hub.
  // Never fails: when the process that serves hub.sock is stopped, the hub is looked for again at
  // the first call; one that runs and does not answer is waited for until it answers or ends.
  // `pool` runs the short tools and the job bodies.
  static std::shared_ptr<Shared> create(std::filesystem::path dir,
                                        std::shared_ptr<pool::Pool> pool);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared();

  // A handle whose hub is alive. A hub of another process that has gone (its lock free) is
  // replaced: by a connection to whoever serves hub.sock now, else a hub of this process, served
  // when it can be. The server's sessions of the gone hub are dropped with it. HubServed naming
  // the process that holds hub.sock's lock when it is stopped and no connection to it is left,
  // and naming one that runs but has not answered the first connection, rather than keep the
  // call waiting for it.
  korl_core::Result<std::shared_ptr<HubHandle>> hub();
  // The hub that holds a board, port or session text: the private recordings hub for "replay:"
  // texts when there is one, else hub().
  korl_core::Result<std::shared_ptr<HubHandle>> hub_for(std::string_view board);
  // The working folder joined with the call's dir, canonical when it can be.
  std::filesystem::path project_dir(const std::optional<std::string>& dir) const;
  // The open sessions, by session id.
  std::vector<SessionEntry> session_list() const;
  // Cancels unfinished jobs, stops the flashes under way (no flashing tool outlives the server
  // with a port), detaches the open sessions (smallest id first) and stops serving hub.sock.
  // The writes this process's hub runs for other processes are theirs: the hub takes no new one,
  // and `finish_others` is given them to wait for before the rest (a silent wait without one).
  using FinishOthers = std::function<void(korl_core::hub::serve::Works&)>;
  void shutdown(const FinishOthers& finish_others = {});
  // Whether this process serves the hub on hub.sock now.
  bool serving() const;
  // The private hub for recordings: present only when the first hub was another process's, or
  // that process does not answer.
  std::shared_ptr<HubHandle> replay_hub() const;

  const std::filesystem::path dir;
  const std::shared_ptr<replay::Recordings> replays;
  const std::shared_ptr<pool::Pool> pool;

  jobs::Jobs jobs;
  std::atomic<std::uint64_t> job_counter{0};
  // The stop flag of every flash: raised only when the server shuts down. Cancelling a job
  // lets a flash under way finish.
  const std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  // The boards this server's jobs are writing or erasing, and the calls under way on boards.
  board_work::Boards boards;
  // Where the server tells the person who runs it (standard error) what its end cut; set once,
  // before the first call.
  std::function<void(const std::string&)> say;

  mutable std::mutex sessions_mutex;  // guards sessions and opened
  std::map<std::uint64_t, Meta> sessions;
  // Every session number this server was given, closed ones too: a number it never had is the
  // agent's mistake, not a session that went away.
  std::set<std::uint64_t> opened;
  // The sessions that ended with the hub that held them (its serving process went), until their
  // number is given again.
  std::set<std::uint64_t> went_with_hub;

 private:
  Shared(std::filesystem::path dir, std::shared_ptr<replay::Recordings> replays,
         std::shared_ptr<pool::Pool> pool);

  // The first connection to the hub, on the thread `first_`.
  void connect_first();
  // Waits until the first connection is made (or failed) or has found its holder silent; that
  // holder while the connection still waits for it.
  std::optional<korl_core::hub::serve::Holder> first_known() const;
  // Stops waiting for a silent holder and ends the first connection's thread.
  void end_first();

  mutable std::mutex first_mutex_;  // guards settled_, silent_ and replay_hub_
  mutable std::condition_variable first_changed_;
  bool settled_ = false;
  std::optional<korl_core::hub::serve::Holder> silent_;
  std::shared_ptr<HubHandle> replay_hub_;  // set once, before settled_ or silent_
  std::thread first_;

  mutable std::shared_mutex hub_mutex_;  // guards hub_
  std::shared_ptr<HubHandle> hub_;       // none while the process that serves hub.sock is stopped
  mutable std::mutex hub_server_mutex_;  // guards hub_server_
  std::optional<korl_core::hub::serve::Server> hub_server_;
};

// The context of one tool call: who called, what the audit line names, and the server.
struct CallContext {
  std::string client;
  std::optional<std::string> board;
  std::optional<std::filesystem::path> project;
  std::shared_ptr<Shared> server;
  // When the call arrived, where a wait it asks for counts from.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::now();
  // Why the call's flash was made again from the start through another server, when it was.
  std::optional<std::string> reflashed = std::nullopt;
  // Whether the call's flashing tool wrote a block to the board: a flash that fails after that
  // leaves the board half-written.
  bool wrote = false;
};

// A call's reset of the board on `port` through `hub`, refused at once while a job of this server
// holds the board or a korl flashes it outside the hub.
korl_core::Result<void> reset_board(Shared& server, HubHandle& hub, const std::string& board,
                                    std::string_view port, const std::string& holder,
                                    std::string_view tool);

// The lease holder the board tools give the hub: "korl mcp (<client>, process <id>)". Each
// server is a holder of its own: two sessions of one client must not share a board.
std::string holder(const CallContext& context);

// Session reading: the watch of a call's until, expect and reject; the watched read of a
// session; and the reply made of what it read.
struct Collected {
  struct Rejection {
    std::string pattern;
    std::string line;
  };
  std::vector<korl_core::hub::ring::Sequenced> events;
  std::vector<std::string> matched;  // expected patterns matched so far, in order
  std::optional<std::string> last;   // the last expected pattern, once every one matched
  std::optional<Rejection> rejected;
  std::uint64_t next = 0;
  std::uint64_t dropped = 0;
  bool more = false;  // stopped at the event budget
};
struct ReadRequest {
  std::uint64_t session = 0;
  std::uint64_t cursor = 0;
  std::size_t max_events = 1;
  korl_core::hub::wire::Filtering filter;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::uint64_t wait_s = 0;
  // Where wait_s counts from: when the call arrived, which may be before it got a thread.
  std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now();
};
struct ReadContext {
  Meta meta;  // its cursor is set to where the next read starts
  std::string port;
  std::uint64_t session = 0;
  bool since_boot = false;
  std::uint64_t wait_s = 0;
  std::size_t max_events = 200;
  std::size_t max_bytes = 16384;
};
// The most events a read collects: 200 unless asked, at least 1 and at most 2,000.
std::size_t event_limit(std::optional<std::size_t> asked);
korl_core::Result<korl_core::watch::Watch> watch_for(const std::optional<std::string>& until,
                                                     const std::vector<std::string>& expect,
                                                     const std::vector<std::string>& reject);
korl_core::Result<Collected> collect_events(HubHandle& hub, const ReadRequest& request,
                                            const korl_core::watch::Watch& watch);
reply::Reply read_session(ReadContext& context, const korl_core::watch::Watch& watch,
                          const Collected& collected);

// The board tools.
struct Boot {
  korl_core::boot::BootReason reason = korl_core::boot::BootReason::unknown;
  std::string raw;  // the ROM banner line
};
// {"id", "port", "connected", "lease", "session"}.
nlohmann::ordered_json board_state_json(const korl_core::hub::BoardState& state);
// The main hub's boards, then the recordings the private recordings hub plays. Fails when the
// hub cannot say (its serving process is stopped, say): an empty list would tell the agent that
// no board is plugged in.
korl_core::Result<std::vector<korl_core::hub::BoardState>> list_boards(Shared& server);
// Each board's state with "name" (from boards.toml) and "interface" (the USB bridge) added.
nlohmann::ordered_json board_entries(const std::vector<korl_core::hub::BoardState>& states,
                                     const korl_core::config::Names& names);
korl_core::Result<reply::Reply> devices(CallContext& context);
// The first boot the session shows after `cursor`, waiting at most 3 seconds.
std::optional<Boot> wait_for_boot(HubHandle& hub, std::uint64_t session, std::uint64_t cursor);
// What became of the reset that the hub made of the session's board after `cursor`: done, or the
// reason it failed (pseudo-terminals and some adapters have no modem lines). Waits at most 3
// seconds for the reader to say; nothing when it did not.
std::optional<korl_core::Result<void>> reset_outcome(HubHandle& hub, std::uint64_t session,
                                                     std::uint64_t cursor);
// {"reason", "raw"}, or null.
nlohmann::ordered_json boot_json(const std::optional<Boot>& boot);
korl_core::Result<reply::Reply> reset(CallContext& context, const params::Board& record);
// espflash's chip facts of the board, read on the port the hub lends to the server's holder.
korl_core::Result<reply::Reply> board_info(CallContext& context, const params::Board& record);
// Erases the board's whole flash where the project's agent policy allows it; espflash's lines
// are the job's.
korl_core::Result<reply::Reply> erase(CallContext& context, const params::Erase& record,
                                      jobs::Job& job);

// The build step, shared by build, flash and run.
struct BuildFacts {                                       // what a build's events told
  std::vector<korl_core::cargo::Diagnostic> diagnostics;  // summary messages left out
  std::optional<korl_core::size::Size> size;              // the last size event
};
struct Built {
  std::optional<korl_core::size::Size> size;
  std::vector<korl_core::cargo::Diagnostic> diagnostics;
  std::uint64_t elapsed_ms = 0;
};
// "flash 12 KiB of the 1.0 MiB app partition (1%), RAM 8 KiB".
std::string size_text(const korl_core::size::Size& size);
// " with 3 errors. First: E0308 mismatched types at src/main.rs:4:5."
std::string diagnostics_summary(std::string_view word, std::size_t count,
                                const korl_core::cargo::Diagnostic& first);
// The compiler's renderings of at most 10 diagnostics, stopping before 12,288 bytes.
std::string rendered_text(const std::vector<korl_core::cargo::Diagnostic>& diagnostics);
std::vector<std::string> last_lines(const std::vector<std::string>& lines);
void feed_build_event(jobs::Job& job, BuildFacts& facts, korl_core::event::Event e);
// The release build: its facts, or the failure reply of a failed compile or a too-large image,
// or the error of anything else (Interrupted when the job was cancelled).
korl_core::Result<std::variant<Built, reply::Reply>> build_step(
    const korl_core::cargo::Project& project, const std::vector<std::string>& extra,
    jobs::Job& job);
korl_core::Result<reply::Reply> build(CallContext& context, const params::Build& record,
                                      jobs::Job& job);

// The flash and run tools.
// One flash through the hub as the server's holder, its output lines going to `lines`.
korl_core::Result<void> flash_once(CallContext& context, const std::string& board,
                                   const korl_core::cargo::Project& project,
                                   const std::vector<std::string>& extra,
                                   std::optional<std::uint32_t> baud, jobs::Job& job,
                                   std::vector<std::string>& lines);
// The error reply of a failed flash with its last lines, whether it ran at 115200 baud and what
// a person must do, and, when its tool had written a block to the board (`wrote`), that the board
// may be half-written; Interrupted stays an error.
korl_core::Result<reply::Reply> flash_failure(const korl_core::Error& error,
                                              const korl_core::recover::Flashed& flashed,
                                              std::string_view port, bool wrote);
korl_core::Result<reply::Reply> flash(CallContext& context, const params::Flash& record,
                                      jobs::Job& job);
korl_core::Result<reply::Reply> run(CallContext& context, const params::Run& record,
                                    jobs::Job& job);

// The project tools.
korl_core::Result<reply::Reply> project_new(CallContext& context, const params::New& record);
korl_core::Result<reply::Reply> project_info(CallContext& context, const params::Dir& record);
korl_core::Result<reply::Reply> deps(CallContext& context, const params::Dir& record);
korl_core::Result<reply::Reply> context(CallContext& call, const params::Context& record);

// Monitor sessions.
struct Opened {
  std::optional<std::filesystem::path> elf;  // what the session decodes with
  std::uint64_t session = 0;
  std::uint64_t start = 0;
  bool joined = false;   // the hub session was already open
  bool resumed = false;  // this server already followed this session on the board
  bool defmt = false;
};
// Opening a board that a job of this server is writing is refused naming that job, with `tool`
// as the call to make again once it ends.
korl_core::Result<Opened> open_session(Shared& server, const std::string& board,
                                       const std::string& port,
                                       const std::optional<std::string>& root,
                                       const korl_core::hub::MonitorOptions& options,
                                       std::string_view tool);
// The session a call means: the given one, else the only one open.
korl_core::Result<SessionEntry> pick_session(Shared& server, std::optional<std::uint64_t> session);
void remember_cursor(Shared& server, std::uint64_t session, std::uint64_t cursor);
korl_core::Result<reply::Reply> monitor_start(CallContext& context,
                                              const params::MonitorStart& record);
korl_core::Result<reply::Reply> monitor_read(CallContext& context,
                                             const params::MonitorRead& record,
                                             const std::shared_ptr<std::atomic<bool>>& cancel);
korl_core::Result<reply::Reply> monitor_write(CallContext& context,
                                              const params::MonitorWrite& record);
korl_core::Result<reply::Reply> monitor_stop(CallContext& context,
                                             const params::MonitorStop& record);

// The toolchain tools.
reply::Reply doctor();
// The progress line of one setup report.
std::string setup_line(const korl_core::setup::Progress& report);
// Each setup report becomes a line of the job and its progress; the summary report is kept.
void feed_setup_progress(jobs::Job& job, std::optional<korl_core::setup::progress::Ready>& summary,
                         const korl_core::setup::Progress& report);
korl_core::Result<reply::Reply> setup(CallContext& context, const params::Setup& record,
                                      jobs::Job& job);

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
