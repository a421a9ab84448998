// The protocol handler of korl mcp: identity, instructions and listings, and every tools/call
// from the name check through the audit line to the tool result; the dispatcher of the short
// tools; the job waits; and the board and policy services the board tools share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/agent/audit.hpp"
#include "core/base/channel.hpp"
#include "core/base/error.hpp"
#include "core/hub/client.hpp"
#include "core/hub/serve.hpp"
#include "core/project/config/choice.hpp"
#include "core/project/config/config.hpp"
#include "mcp/jobs.hpp"
#include "mcp/protocol.hpp"
#include "mcp/reply.hpp"
#include "mcp/tools.hpp"

namespace korl_mcp::replay {
class Recordings;
}

namespace korl_mcp::server {

using Json = nlohmann::ordered_json;
using Outcome = korl_core::Result<reply::Reply>;

// The paragraph an agent gets on initialize.
extern const std::string_view kInstructions;

class Korl : public protocol::Handler {
 public:
  explicit Korl(std::shared_ptr<tools::Shared> server) : server_(std::move(server)) {}

  std::optional<protocol::Answer> handle(const std::string& method, const Json& params,
                                         protocol::Context& context) override;
  // Ping and the listings at once, the tools that may wait in the waiting lane.
  protocol::Lane lane(const std::string& method, const Json& params) const override;

  static Json initialize(const Json& params);
  static Json list_tools();
  protocol::Answer call_tool(const Json& params, protocol::Context& context);
  protocol::Answer get_prompt(const Json& params);
  // Runs on the request's own thread, which is a pool thread: a slow read holds up nothing else.
  protocol::Answer read_resource(const Json& params);
  reply::Reply run_tool(const std::string& name, Json arguments, const std::string& client,
                        protocol::Context& context);

 private:
  reply::Reply call_long_tool(const std::string& name, const Json& arguments,
                              const std::string& client, korl_core::audit::Entry entry,
                              protocol::Context& context);
  reply::Reply answer_job_tool(const std::string& name, const Json& arguments,
                               protocol::Context& context);

  std::shared_ptr<tools::Shared> server_;
};

// The peer's client name from initialize, or "mcp" when it sent none or only white space.
std::string client_name(const protocol::Context& context);

// Connects to the hub on hub.sock as "korl mcp", else opens a hub of this process on `replays`
// and tries to serve it there. Fails as HubHandle::open_at does; a process that holds the hub,
// runs and does not answer is waited for while `wait_for` says so after each quiet spell, and
// without it given up on after one, so that the agent is answered rather than kept waiting:
// HubServed naming it.
korl_core::Result<
    std::pair<std::shared_ptr<tools::HubHandle>, std::optional<korl_core::hub::serve::Server>>>
connect_hub(std::shared_ptr<replay::Recordings> replays,
            const korl_core::hub::client::OnSilent& wait_for = {});

// Runs a short tool by name: decodes its record and calls it.
Outcome run_direct(std::string_view name, const Json& arguments, tools::CallContext& context,
                   const std::shared_ptr<std::atomic<bool>>& cancel);

// The outcome of a short tool, run on the request's own thread, with the board and project its
// audit line names; a call cancelled meanwhile is "interrupted".
struct Blocking {
  Outcome outcome;
  std::optional<std::string> board;
  std::optional<std::filesystem::path> project;
};
Blocking run_blocking(const std::shared_ptr<tools::Shared>& server, std::string name,
                      Json arguments, std::string client, protocol::Context& context);

// Closes the call's audit entry from its outcome and appends it to agent.log; never fails.
void record(korl_core::audit::Entry entry, const std::optional<std::string>& board,
            const std::optional<std::filesystem::path>& project, const Outcome& outcome);

// What a cancelled request that waits on a job does to the job.
enum class OnCancel {
  // The call that started the job: the agent has no job id yet, so giving up on the call is its
  // only way to stop the job.
  cancel_job,
  // job_wait: the agent holds the job's id, and a client that gives up on a wait at its own time
  // limit has not asked for the job to end; job_cancel ends it.
  end_wait,
};

// Waits up to `wait_s` (25 when absent) for the job, forwarding its progress when the request
// asked for it. A cancelled request ends the wait with the job's status, cancelling the job
// first when `on_cancel` says so.
reply::Reply wait_job(const std::shared_ptr<jobs::Job>& job, std::optional<std::uint64_t> wait_s,
                      const std::shared_ptr<tools::Shared>& server, protocol::Context& context,
                      OnCancel on_cancel);

// Forwards progress reports to the peer as notifications/progress until the channel closes.
void progress_task(const std::shared_ptr<protocol::Peer>& peer, const Json& token,
                   korl_core::Receiver<jobs::Progress> receiver);

// The board a tool acts on: a "replay:" port as it is, else the core's board choice. Notes the
// board and the project for the audit line.
korl_core::Result<korl_core::config::ChosenBoard> resolve_target(
    tools::CallContext& context, const std::filesystem::path& project,
    const std::optional<std::string>& port);
// Whether the project's agent policy allows the action on the target; recordings always are.
korl_core::Result<void> check_policy(korl_core::config::Action action,
                                     const korl_core::config::ChosenBoard& target,
                                     const std::filesystem::path& project);
// The first session whose board, port or port file name is the text.
std::optional<tools::SessionEntry> session_on_board(std::vector<tools::SessionEntry> sessions,
                                                    std::string_view board);

}  // namespace korl_mcp::server
