// korl mcp driven the way an agent's client application drives it: the built program with its
// standard input and output as pipes, one JSON-RPC message per line.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace korl_test {

class McpClient {
 public:
  using Json = nlohmann::ordered_json;

  // Starts `korl mcp` in `cwd` and completes the handshake as `client`; `env` changes its
  // environment as RunOptions::env does.
  explicit McpClient(
      const std::filesystem::path& cwd, std::string_view client = "test-agent",
      std::vector<std::pair<std::string, std::optional<std::string>>> env = {});

  // The whole answer to one request ({"jsonrpc", "id", "result" or "error"}); null when none
  // came in time. Notifications that arrive before it are skipped.
  Json request(std::string_view method, Json params = Json::object());
  // Sends a request without waiting for its answer; gives its id.
  int send(std::string_view method, Json params = Json::object());
  // The whole answer to the request with that id; answers to other requests that arrive first
  // are kept for their own turn.
  Json answer(int id);
  // The result of a tools/call: {"content", "structuredContent", "isError"}.
  Json call(std::string_view tool, Json arguments = Json::object());
  // Gives up on the request with that id, as a client's abort signal does
  // (notifications/cancelled).
  void cancel(int id);
  // Closes the input and gives the exit status.
  std::optional<int> finish();
  Running& process() { return *process_; }

 private:
  std::unique_ptr<Running> process_;
  int next_id_ = 1;
  std::map<int, Json> early_;  // answers read while waiting for another
};

// The agent log's lines in `korl_home`, oldest first; none when there is no log.
std::vector<nlohmann::ordered_json> audit_lines(const std::filesystem::path& korl_home);

}  // namespace korl_test
