/*
 * Answers the requests of an MCP client and runs the korl tools behind them. Korl::handle picks
 * the method; a tools/call goes on to run_tool, which begins an audit entry and takes one of three
 * ways: long tools become jobs, job_ tools act on a job already started, and the others run on the
 * request's thread. Jobs outlive the request, so wait_job ties the two together by forwarding
 * progress and ending on the job's finish, a cancel or the deadline. The functions at the end help
 * tool bodies settle their board, policy and monitor session, and connect_hub gets the hub they
 * share.
 */
#include "mcp/server.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/text.hpp"
#include "core/project/config/policy.hpp"
#include "core/sys/paths.hpp"
#include "mcp/catalog.hpp"
#include "mcp/echo.hpp"
#include "mcp/params.hpp"
#include "mcp/pool.hpp"
#include "mcp/replay.hpp"
#include "mcp/resources.hpp"
#include "mcp/wording.hpp"

namespace korl_mcp::server {

using korl_core::Error;
using korl_core::Result;
namespace error = korl_core::error;

// Sent to the client word for word by initialize. The tool and field names in it, such as
// job_wait, wait_s and needs_human, have to follow the real ones when those change.
const std::string_view kInstructions =
    "korl builds, flashes and watches bare-metal Rust (esp-hal) firmware on ESP32 boards "
    "attached to this machine. Work in a loop: build, flash (or run, which also watches the boot "
    "log), monitor_read, fix, repeat. Read context (or the project's AGENTS.md) before writing "
    "code, and take pins from board_catalog and API usage from the esp-hal examples context "
    "links to, at the project's exact esp-hal release. Long tools return {job, state: "
    "\"running\"} after wait_s; continue with job_wait. Panics come back symbolized, with the "
    "source lines around each frame in the project. Only ask a person for help when a result "
    "carries needs_human.";

namespace {

// The longest that job_cancel waits for the job to end before it answers with the state it has by
// then.
constexpr auto kCancelWait = std::chrono::seconds(5);
// One second, a quarter of the 4 s that connect_hub has to fit into.
constexpr auto kHandOver = std::chrono::milliseconds(1000);

// Tools named here run as jobs. A name added here also needs its own branch in long_body, whose
// last line takes whatever is left for `run`.
bool is_long_tool(std::string_view name) {
  return name == "setup" || name == "build" || name == "flash" || name == "erase" || name == "run";
}
// Goes by the prefix alone. call_tool has already turned away names the catalog lacks, and
// answer_job_tool treats a name other than job_wait and job_cancel as a question for the job's
// status.
bool is_job_tool(std::string_view name) {
  return name.size() >= 4 && name.starts_with("job_");
}
// Tools whose call may wait long: for a job, a job's cancel, or board output.
bool may_wait(std::string_view name) {
  return is_long_tool(name) || name == "job_wait" || name == "job_cancel" ||
         name == "monitor_read";
}

// A long tool's decoded record and its job body.
template <typename R>
using ToolBody = korl_core::Result<reply::Reply> (*)(tools::CallContext&, const R&, jobs::Job&);

// Decodes the arguments before there is a job, so bad ones come back at once as a finished reply.
// The wait goes out through `wait_s`, since the caller needs it after the record has moved into
// the body.
template <typename R>
std::expected<jobs::Body, reply::Reply> body_of(const std::string& tool, const Json& arguments,
                                                ToolBody<R> run,
                                                std::optional<std::uint64_t>& wait_s) {
  auto record = params::decode<R>(tool, arguments);
  if (!record) return std::unexpected(std::move(record).error());
  // Has to be read before the next statement moves the record away.
  wait_s = record->wait_s;
  // The closure owns the record, because the job can still run after the request and its arguments
  // are gone.
  return jobs::Body([run, r = std::move(*record)](tools::CallContext& context, jobs::Job& job) {
    return run(context, r, job);
  });
}

std::expected<jobs::Body, reply::Reply> long_body(const std::string& tool, const Json& arguments,
                                                  std::optional<std::uint64_t>& wait_s) {
  if (tool == "setup") return body_of<params::Setup>(tool, arguments, &tools::setup, wait_s);
  if (tool == "build") return body_of<params::Build>(tool, arguments, &tools::build, wait_s);
  if (tool == "flash") return body_of<params::Flash>(tool, arguments, &tools::flash, wait_s);
  if (tool == "erase") return body_of<params::Erase>(tool, arguments, &tools::erase, wait_s);
  return body_of<params::Run>(tool, arguments, &tools::run, wait_s);
}

// A tool run through a record decoded from the arguments.
template <typename R, typename F>
Outcome with_record(std::string_view name, const Json& arguments, F&& tool) {
  auto record = params::decode<R>(name, arguments);
  // A refused decode is already a whole reply, so it becomes the outcome's value and not its
  // Error.
  if (!record) return std::move(record).error();
  return std::forward<F>(tool)(*record);
}

// Shared by the whole process and atomic, since requests run on several threads at once.
std::atomic<std::uint64_t> task_numbers{0};

// A tool that throws must not take the server with it: it fails like a task that panicked.
template <typename T = reply::Reply, typename F>
Result<T> guarded(F&& run) {
  // Each guarded call takes a number, also one that succeeds, so the numbers in the messages can
  // have gaps. The first is 1.
  std::uint64_t task = ++task_numbers;
  try {
    return std::forward<F>(run)();
  } catch (const std::exception& e) {
    return korl_core::fail(Error{
        error::CommandFailed{fmt::format("task {} panicked with message {:?}", task, e.what())}});
  } catch (...) {
    return korl_core::fail(Error{error::CommandFailed{fmt::format("task {} panicked", task)}});
  }
}

// Every listing is answered in one page and names no next one, so any cursor is one korl never
// gave: the client would otherwise take the first page again for the page it asked for.
std::optional<protocol::RpcError> unknown_cursor(const std::string& method, const Json& params) {
  // On params that are no object, find gives end(), so a listing asked for without params passes.
  // A null cursor counts as none.
  auto cursor = params.find("cursor");
  if (cursor == params.end() || cursor->is_null()) return std::nullopt;
  // A cursor that is not a string is quoted as its JSON text, so the number 7 is named as `7`.
  std::string given = cursor->is_string() ? cursor->get<std::string>() : cursor->dump();
  return protocol::RpcError{
      protocol::kInvalidParams,
      fmt::format("unknown cursor `{}`: korl answers {} in one page, so start without a cursor",
                  echoed(given), method),
      {}};
}

// What holds a running job's write up where no cancel reaches it: the serving korl of another
// process's hub, stopped in its terminal, while the job's flash goes on there.
std::optional<std::string> held_up(const jobs::Job& job) {
  // The job's own state is asked first, so the hub's holder is looked up only for an unfinished
  // flash or run in a step that cannot be stopped.
  if (job.finished() || !job.unstoppable_step()) return std::nullopt;
  if (job.tool() != "flash" && job.tool() != "run") return std::nullopt;
  auto holder = korl_core::hub::serve::holder(korl_core::paths::hub_socket());
  // The sentence is about another korl, so this process being the holder gives nothing to report.
  if (!holder || !holder->stopped || holder->pid == ::getpid()) return std::nullopt;
  return fmt::format(
      "{} (process {}), which serves the boards, is stopped in its terminal; the flash goes on "
      "there and no cancel can stop it, and its progress shows again once that korl is continued "
      "(fg in its terminal)",
      holder->name, holder->pid);
}

}  // namespace

// The name under which the audit entries and jobs of this client are filed. It is returned
// untrimmed: " x " stays as it is, while a name of spaces only, one that is no string, or none at
// all gives "mcp".
std::string client_name(const protocol::Context& context) {
  if (context.client_info && context.client_info->is_object()) {
    auto it = context.client_info->find("name");
    if (it != context.client_info->end() && it->is_string()) {
      std::string name = *it;
      if (!korl_core::text::trim(name).empty()) return name;
    }
  }
  return "mcp";
}

// Returns the hub handle and, only when this process came to serve the hub itself, the server,
// which the caller then owns.
Result<std::pair<std::shared_ptr<tools::HubHandle>, std::optional<korl_core::hub::serve::Server>>>
connect_hub(std::shared_ptr<replay::Recordings> replays,
            const korl_core::hub::client::OnSilent& wait_for) {
  namespace serve = korl_core::hub::serve;
  auto socket = korl_core::paths::hub_socket();
  // Filled by the callback below and read after open_or_serve has failed, to name the process that
  // did not answer.
  std::optional<serve::Holder> silent;
  // Never an unserved hub of this process beside another process that serves: its flash again
  // after a server's death would write a port that the other one's reader opens.
  auto reached = korl_core::hub::client::open_or_serve(
      socket, tools::kClientName, std::move(replays), [&](const serve::Holder& holder) {
        // A stopped holder is named as stopped at once, whoever waits.
        if (holder.stopped) return false;
        // Noted before wait_for is asked, so the holder is known also when there is no wait_for or
        // it declines to wait.
        silent = holder;
        return wait_for && wait_for(holder);
      });
  // Given up on, a holder that runs is named: it is not gone, and the same call fails the same
  // way until it answers or ends.
  if (!reached && silent && reached.error().is<error::HubUnreachable>()) {
    // Only HubUnreachable is replaced by the sentence about the holder. Other errors say more
    // about their own cause and pass through unchanged.
    return korl_core::fail(serve::silent_holder(socket, *silent));
  }
  if (!reached) return korl_core::fail(std::move(reached).error());
  auto handle = std::move(reached->handle);
  // A write that waits for a serving process stopped in its terminal says so where the agent
  // host shows this server's words: nobody else could tell what it waits for.
  handle->say_waits([](const std::string& text) {
    std::fprintf(stderr, "=> %s\n", text.c_str());
  });
  std::optional<korl_core::hub::serve::Server> server;
  if (reached->server) {
    // The agent's host ends korl mcp by force 4 s after it closes its input: the readers of
    // other processes get what they can take well before that, and then go on elsewhere.
    reached->server->bound_hand_over(kHandOver);
    // The bound is set on the server before it moves out, so the caller receives it already
    // limited.
    server.emplace(std::move(*reached->server));
  }
  return std::pair{std::move(handle), std::move(server)};
}

// A missing or non-string protocolVersion reaches negotiate as an empty string instead of failing
// the handshake.
Json Korl::initialize(const Json& params) {
  std::string requested;
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) requested = *it;
  }
  // The empty capability objects say that prompts, resources and tools exist, without promising
  // extras such as change notifications or subscriptions.
  return Json{
      {"protocolVersion", protocol::negotiate(requested)},
      {"capabilities",
       {{"prompts", Json::object()}, {"resources", Json::object()}, {"tools", Json::object()}}},
      {"serverInfo", {{"name", "korl"}, {"version", "0.1.1"}}},
      {"instructions", kInstructions}};
}

Json Korl::list_tools() {
  return Json{{"tools", catalog::tools()}};
}

// Sorts a request by how long it may take, before it is handled. Only a tools/call of a tool that
// may_wait names, and that was not told to wait 0 seconds, gets the waiting lane. A malformed call
// goes to `soon`, as it has no tool to wait for.
protocol::Lane Korl::lane(const std::string& method, const Json& params) const {
  // The listings are built in memory, and ping is how a peer checks that the server answers.
  if (method == "ping" || method == "tools/list" || method == "prompts/list" ||
      method == "resources/list" || method == "resources/templates/list") {
    return protocol::Lane::at_once;
  }
  if (method != "tools/call" || !params.is_object()) return protocol::Lane::soon;
  auto name = params.find("name");
  if (name == params.end() || !name->is_string() || !may_wait(name->get<std::string>())) {
    return protocol::Lane::soon;
  }
  // A call told not to wait answers soon whatever its tool.
  auto arguments = params.find("arguments");
  if (arguments != params.end() && arguments->is_object()) {
    // The comparison is numeric, so 0 and 0.0 both count. A string "0" does not, and the call
    // stays in the waiting lane. This only peeks at the value; the decoding comes later.
    auto wait = arguments->find("wait_s");
    if (wait != arguments->end() && wait->is_number() && *wait == 0) return protocol::Lane::soon;
  }
  return protocol::Lane::waiting;
}

std::optional<protocol::Answer> Korl::handle(const std::string& method, const Json& params,
                                             protocol::Context& context) {
  if (method == "initialize") return initialize(params);
  if (method == "tools/list" || method == "resources/list" ||
      method == "resources/templates/list" || method == "prompts/list") {
    // Stands before the listings so that one check covers all four.
    if (auto refused = unknown_cursor(method, params)) return std::unexpected(std::move(*refused));
  }
  if (method == "tools/list") return list_tools();
  if (method == "tools/call") return call_tool(params, context);
  if (method == "resources/list") return Json{{"resources", resources()}};
  if (method == "resources/templates/list")
    return Json{{"resourceTemplates", resource_templates()}};
  if (method == "prompts/list") return Json{{"prompts", prompts()}};
  if (method == "prompts/get") return get_prompt(params);
  if (method == "resources/read") return read_resource(params);
  // Nothing here knows the method. The empty optional leaves the answer to the caller.
  return std::nullopt;
}

// A missing or non-string name stays empty and is refused by prompt_text like an unknown one.
// Arguments left out stay null, which suits a prompt without required arguments. Each refusal goes
// out as invalid params with prompt_text's own message.
protocol::Answer Korl::get_prompt(const Json& params) {
  std::string name;
  Json arguments;
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) name = *n;
    auto a = params.find("arguments");
    if (a != params.end()) arguments = *a;
  }
  auto text = prompt_text(name, arguments);
  if (!text) {
    return std::unexpected(
        protocol::RpcError{protocol::kInvalidParams, text.error().message(), {}});
  }
  return Json{{"messages", Json::array({Json{{"role", "user"},
                                             {"content", {{"type", "text"}, {"text", *text}}}}})}};
}

protocol::Answer Korl::read_resource(const Json& params) {
  auto u = params.find("uri");
  if (u == params.end() || !u->is_string()) {
    // Without a URI the request is malformed, not a resource that is not there.
    return std::unexpected(
        protocol::RpcError{protocol::kInvalidParams,
                           "resources/read needs `uri`, the resource's URI as a string", {}});
  }
  const std::string uri = u->get<std::string>();
  // A read that throws is turned into an Error and so ends in the same answer as a read that
  // fails.
  Result<Json> read = guarded<Json>([&] { return resources::read(server_, uri); });
  if (!read) {
    std::string sentence = agent_sentence(read.error());
    // The report copies the sentence first, because the RpcError below takes it by move.
    Json report = korl_core::ErrorReport{read.error().code(), sentence};
    // All failed reads share this one code. The client tells them apart by `error` in the data,
    // for example not_project or unknown_board.
    return std::unexpected(protocol::RpcError{protocol::kResourceNotFound, std::move(sentence),
                                              Json{{"uri", echoed(uri)}, {"error", report}}});
  }
  return Json{{"contents", Json::array({std::move(*read)})}};
}

// Arguments that are missing or null count as an empty object; anything else is passed on for the
// tool's decoder to judge. An unknown tool is a protocol error and leaves no audit entry, since
// run_tool is where one begins.
protocol::Answer Korl::call_tool(const Json& params, protocol::Context& context) {
  std::string name;
  Json arguments = Json::object();
  if (params.is_object()) {
    auto n = params.find("name");
    if (n != params.end() && n->is_string()) name = *n;
    auto a = params.find("arguments");
    if (a != params.end() && !a->is_null()) arguments = *a;
  }
  if (!catalog::find(name)) {
    return std::unexpected(
        protocol::RpcError{protocol::kInvalidParams,
                           fmt::format("unknown tool `{}`; tools/list has the korl tools", echoed(name)),
                           {}});
  }
  return run_tool(name, std::move(arguments), client_name(context), context).into_result();
}

// The entry begins before the tool runs and while the arguments are still whole, as the last path
// moves them. Whoever finishes the work finishes the entry: the job for a long tool, record() for
// the other two paths.
reply::Reply Korl::run_tool(const std::string& name, Json arguments, const std::string& client,
                            protocol::Context& context) {
  auto entry = korl_core::audit::Entry::begin(client, name, arguments);
  if (is_long_tool(name)) return call_long_tool(name, arguments, client, std::move(entry), context);
  if (is_job_tool(name)) {
    reply::Reply reply = answer_job_tool(name, arguments, context);
    // Job tools are recorded without a board or project, since they name only a job.
    record(std::move(entry), std::nullopt, std::nullopt, reply);
    return reply;
  }
  Blocking done = run_blocking(server_, name, std::move(arguments), client, context);
  // Has to come before the return, which moves the reply out of the outcome.
  record(std::move(entry), done.board, done.project, done.outcome);
  if (done.outcome) return std::move(*done.outcome);
  return reply::Reply::from(std::move(done.outcome).error());
}

// Starts the job and waits for it for as long as the call allows. When that time runs out the job
// goes on, and job_wait can pick it up by its id.
reply::Reply Korl::call_long_tool(const std::string& name, const Json& arguments,
                                  const std::string& client, korl_core::audit::Entry entry,
                                  protocol::Context& context) {
  std::optional<std::uint64_t> wait_s;
  auto body = long_body(name, arguments, wait_s);
  if (!body) return std::move(body).error();  // the entry goes unwritten: no job ran
  auto job = jobs::start(server_, name, client, std::move(entry), std::move(*body));
  // This request started the job, so cancelling the request cancels the job too.
  return wait_job(job, wait_s, server_, context, OnCancel::cancel_job);
}

// Handles job_wait, job_cancel and the plain status question. The arguments are decoded and the
// job looked up before anything is done to it, so an unknown id changes nothing.
reply::Reply Korl::answer_job_tool(const std::string& name, const Json& arguments,
                                   protocol::Context& context) {
  if (name == "job_wait") {
    auto record = params::decode<params::JobWait>(name, arguments);
    if (!record) return std::move(record).error();
    auto job = server_->jobs.find(record->job);
    if (!job) return reply::Reply::from(std::move(job).error());
    // Cancelling a job_wait ends only the waiting. The job belongs to an earlier request and runs
    // on.
    return wait_job(*job, record->wait_s, server_, context, OnCancel::end_wait);
  }
  auto record = params::decode<params::Job>(name, arguments);
  if (!record) return std::move(record).error();
  auto job = server_->jobs.find(record->job);
  if (!job) return reply::Reply::from(std::move(job).error());
  if (name == "job_cancel") {
    // A job that already finished keeps its state: cancelling it changes nothing.
    (*job)->request_cancel();
    auto deadline = jobs::Clock::now() + kCancelWait;
    // Taken before finished() is checked, so a change that falls between the check and the wait is
    // still noticed.
    auto seen = (*job)->changes();
    while (!(*job)->finished() && jobs::Clock::now() < deadline) {
      seen = (*job)->wait_change(seen, deadline);
    }
  }
  // After a job_cancel that hit its limit this can still show a running job; held_up then adds the
  // reason when it knows one.
  return (*job)->status(held_up(**job));
}

// Runs a tool that is neither long nor a job tool. Each branch decodes its own record type first,
// so bad arguments are refused before the tool does anything. A new tool of this kind needs a
// branch here as well as its catalog entry.
Outcome run_direct(std::string_view name, const Json& arguments, tools::CallContext& context,
                   const std::shared_ptr<std::atomic<bool>>& cancel) {
  if (name == "chips") {
    // A tool without arguments still goes through the decoder, so what was sent is checked by the
    // same code as for the others.
    return with_record<params::Nothing>(name, arguments,
                                        [](auto&) { return Outcome(tools::chips()); });
  }
  if (name == "board_catalog") {
    // Like chips and doctor, this tool gets no call context, so its audit entry carries no board
    // or project.
    return with_record<params::BoardCatalog>(name, arguments,
                                             [](const auto& r) { return tools::board_catalog(r); });
  }
  if (name == "doctor") {
    return with_record<params::Nothing>(name, arguments,
                                        [](auto&) { return Outcome(tools::doctor()); });
  }
  if (name == "devices") {
    return with_record<params::Nothing>(name, arguments,
                                        [&](auto&) { return tools::devices(context); });
  }
  if (name == "board_info") {
    return with_record<params::Board>(name, arguments,
                                      [&](const auto& r) { return tools::board_info(context, r); });
  }
  if (name == "reset") {
    return with_record<params::Board>(name, arguments,
                                      [&](const auto& r) { return tools::reset(context, r); });
  }
  if (name == "project_new") {
    return with_record<params::New>(name, arguments,
                                    [&](const auto& r) { return tools::project_new(context, r); });
  }
  if (name == "project_info") {
    return with_record<params::Dir>(name, arguments,
                                    [&](const auto& r) { return tools::project_info(context, r); });
  }
  if (name == "deps") {
    return with_record<params::Dir>(name, arguments,
                                    [&](const auto& r) { return tools::deps(context, r); });
  }
  if (name == "context") {
    return with_record<params::Context>(name, arguments,
                                        [&](const auto& r) { return tools::context(context, r); });
  }
  if (name == "monitor_start") {
    return with_record<params::MonitorStart>(
        name, arguments, [&](const auto& r) { return tools::monitor_start(context, r); });
  }
  if (name == "monitor_read") {
    // The only tool here that is handed the cancel flag. The others run to their end, and
    // run_blocking then drops what they return.
    return with_record<params::MonitorRead>(
        name, arguments, [&](const auto& r) { return tools::monitor_read(context, r, cancel); });
  }
  if (name == "monitor_write") {
    return with_record<params::MonitorWrite>(
        name, arguments, [&](const auto& r) { return tools::monitor_write(context, r); });
  }
  if (name == "monitor_stop") {
    return with_record<params::MonitorStop>(
        name, arguments, [&](const auto& r) { return tools::monitor_stop(context, r); });
  }
  // Reached only by a name that the catalog lists and no branch above handles.
  return params::invalid_arguments(name, "no such tool");
}

Blocking run_blocking(const std::shared_ptr<tools::Shared>& server, std::string name,
                      Json arguments, std::string client, protocol::Context& context) {
  // The tool runs on the request's own thread. Handing it to another pool thread and waiting for
  // that one could wait forever once the pool is full of requests doing the same. The peer gets
  // no answer to a request it cancelled, so nothing needs to outrun the tool: its flag tells it
  // to stop, and the call is recorded as interrupted.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The callback shares ownership of the flag, so it does not depend on this function's locals.
  auto registration = context.cancel->on_cancel([cancel] { cancel->store(true); });
  tools::CallContext call{std::move(client), std::nullopt, std::nullopt, server, context.arrived};
  // A tool fills in call.board and call.project as it learns them, which is why they are read only
  // after it has returned.
  Outcome outcome = guarded([&] { return run_direct(name, arguments, call, cancel); });
  context.cancel->forget(registration);
  // Looked at after the callback is gone, so the flag can no longer change. A cancel wins even
  // over a tool that succeeded: its reply, board and project are dropped.
  if (cancel->load()) {
    return Blocking{korl_core::fail(Error{error::Interrupted{}}), std::nullopt, std::nullopt};
  }
  return Blocking{std::move(outcome), std::move(call.board), std::move(call.project)};
}

// Completes the audit entry and appends it. There are three cases: a good reply, a reply that
// reports an error, and an Error with no reply. The result of the append is ignored, so the call
// is answered even when its entry could not be written.
void record(korl_core::audit::Entry entry, const std::optional<std::string>& board,
            const std::optional<std::filesystem::path>& project, const Outcome& outcome) {
  if (board) entry.set_board(*board);
  if (project) entry.set_project(*project);
  if (outcome) {
    const reply::Reply& reply = *outcome;
    // Looked for in good replies as well as failed ones. A value that cannot be read back is left
    // out of the entry.
    auto human = reply.data().find("needs_human");
    if (human != reply.data().end()) {
      if (auto needs = korl_core::recover::needs_human_from_json(*human)) {
        entry.set_needs_human(std::move(*needs));
      }
    }
    if (reply.is_error()) {
      std::optional<korl_core::ErrorReport> report;
      auto e = reply.data().find("error");
      if (e != reply.data().end()) {
        if (auto r = korl_core::report_from_json(*e)) report = std::move(*r);
      }
      // An error reply without a readable `error` object is still recorded as failed, with its
      // summary as the message.
      if (!report)
        report = korl_core::ErrorReport{korl_core::ErrorCode::CommandFailed, reply.summary()};
      entry.finish_failed(std::move(*report));
    } else {
      entry.finish_with(outcome);
    }
  } else {
    // Comes here for instance with the Interrupted of a cancelled call, or with a tool's exception
    // that guarded turned into an Error.
    entry.finish_error(outcome.error());
  }
  (void)korl_core::audit::append(entry);
}

// Waits for the job on the request's thread and returns its result when it finishes, its status
// when the request is cancelled, or its reply so far at the deadline. Only a client that sent a
// progress token gets progress notifications meanwhile.
reply::Reply wait_job(const std::shared_ptr<jobs::Job>& job, std::optional<std::uint64_t> wait_s,
                      const std::shared_ptr<tools::Shared>& server, protocol::Context& context,
                      OnCancel on_cancel) {
  // Works from the time the request arrived, so time spent queued comes off the wait.
  auto deadline = jobs::wait_deadline(wait_s, context.arrived);
  std::optional<korl_core::Sender<jobs::Progress>> forward;
  std::future<void> forwarded;
  if (auto token = context.progress_token()) {
    auto [sender, receiver] = korl_core::channel<jobs::Progress>();
    forward.emplace(std::move(sender));
    // Tells this function when the last notification has been handed to the peer.
    auto done = std::make_shared<std::promise<void>>();
    forwarded = done->get_future();
    auto peer = context.peer;
    // The pool's tasks are copyable functions: the receiver travels in a shared box.
    auto box = std::make_shared<korl_core::Receiver<jobs::Progress>>(std::move(receiver));
    // Sending runs on a pool thread, so a slow peer does not keep this loop from seeing a finish
    // or a cancel. The task holds copies of the peer and the token and needs nothing from
    // `context`.
    server->pool->spawn([peer, token = *token, box, done] {
      progress_task(peer, token, std::move(*box));
      done->set_value();
    });
  }
  auto registration = context.cancel->on_cancel([job, on_cancel] {
    // The flag is set at once, not when this wait next looks: a build stops as soon as it can,
    // and a flash that has not begun writing never begins.
    if (on_cancel == OnCancel::cancel_job) {
      job->request_cancel();
    } else {
      // Ends the current wait_change, so that the loop gets to its check for a cancel without
      // waiting for the job's next change.
      job->wake();
    }
  });
  std::optional<jobs::Progress> last;
  std::optional<reply::Reply> answer;
  // Read before the first look at the job, so a change during the checks makes the next wait
  // return at once.
  auto seen = job->changes();
  for (;;) {
    // Checked before the cancel and the deadline, so a job that ends just as time runs out still
    // gives its result.
    if (job->finished()) {
      answer = job->reply();
      break;
    }
    auto progress = job->latest_progress();
    // Only the newest progress is kept, so quick steps between two looks can be skipped, and a
    // wake without news sends nothing twice.
    if (progress && progress != last) {
      if (forward) forward->send(*progress);
      last = progress;
    }
    if (context.cancel->cancelled()) {
      answer = job->status(held_up(*job));
      break;
    }
    if (jobs::Clock::now() >= deadline) {
      answer = job->reply(held_up(*job));
      break;
    }
    // Returns on a change, on a wake or at the deadline, without saying which. The loop therefore
    // checks everything again.
    seen = job->wait_change(seen, deadline);
  }
  // From here on a late cancel of this request no longer reaches the job, which may run on after
  // the answer.
  context.cancel->forget(registration);
  if (forward) {
    // Dropping the sender closes the channel, which ends progress_task and fulfils the promise;
    // without it the wait below would never end. Waiting keeps notifications from following the
    // answer they belong to.
    forward.reset();
    forwarded.wait();
  }
  return std::move(*answer);
}

// Runs until the sender is gone and the queue is drained. The token goes back exactly as the
// client sent it, since that is how the client matches notifications to its request.
void progress_task(const std::shared_ptr<protocol::Peer>& peer, const Json& token,
                   korl_core::Receiver<jobs::Progress> receiver) {
  while (auto progress = receiver.recv()) {
    Json params = {{"progressToken", token}, {"progress", static_cast<double>(progress->step)}};
    // Left out when the number of steps is unknown, so the client does not show a false share.
    if (progress->total) params["total"] = static_cast<double>(*progress->total);
    params["message"] = progress->message;
    peer->notify("notifications/progress", std::move(params));
  }
}

// Settles which board a call is for and notes it, with the project, in the context, where
// run_blocking picks both up for the audit entry. When the board cannot be resolved, both stay
// unset.
Result<korl_core::config::ChosenBoard> resolve_target(tools::CallContext& context,
                                                      const std::filesystem::path& project,
                                                      const std::optional<std::string>& port) {
  korl_core::config::ChosenBoard target;
  if (port && port->starts_with(replay::kPrefix)) {
    // A replay is named by its port text, which serves as the id too. The project's configuration
    // is not consulted, as no real board is involved.
    target = korl_core::config::ChosenBoard{*port, *port, std::nullopt,
                                            korl_core::config::ChoiceSource::Given};
  } else {
    target = KORL_TRY(korl_core::config::resolve_board(
        project, port ? std::optional<std::string_view>(*port) : std::nullopt));
  }
  context.board = target.id;
  context.project = project;
  return target;
}

// Asks the project's policy whether an agent may do this to the board. Replay targets pass without
// one. A policy that cannot be loaded stops the call with its error instead of counting as
// permission.
Result<void> check_policy(korl_core::config::Action action,
                          const korl_core::config::ChosenBoard& target,
                          const std::filesystem::path& project) {
  if (target.port.starts_with(replay::kPrefix)) return {};
  // A folder that is not there has no policy to refuse with: the call named the wrong folder.
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined gives false and no exception, so
  // it too ends as NotProject.
  if (!std::filesystem::is_directory(project, ec)) {
    return korl_core::fail(korl_core::Error{korl_core::error::NotProject{project.string()}});
  }
  auto policy = KORL_TRY(korl_core::config::AgentPolicy::load(project));
  return policy.check(action, target.id);
}

// Finds a session by board id, by full port or by the port's last part: "cu.usbmodem1101" finds
// the one on /dev/cu.usbmodem1101. The first match in the given order wins. The list is taken by
// value so that the match can be moved out of it.
std::optional<tools::SessionEntry> session_on_board(std::vector<tools::SessionEntry> sessions,
                                                    std::string_view board) {
  for (auto& entry : sessions) {
    if (entry.meta.board == board || entry.meta.port == board ||
        std::filesystem::path(entry.meta.port).filename() == board) {
      return std::move(entry);
    }
  }
  return std::nullopt;
}

}  // namespace korl_mcp::server
