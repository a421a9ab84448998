/*
 * Speaks JSON-RPC to a `korl mcp` child over its pipes. The constructor finishes the handshake
 * before a test can send anything else. Each request takes a fresh id and answers are matched by
 * that id, so several may be outstanding and be collected in any order.
 */
#include "support/mcp_client.hpp"

#include <chrono>
#include <sstream>

#include "support/temp_home.hpp"

namespace korl_test {

namespace {
constexpr auto kAnswerWithin = std::chrono::seconds(60);
}

McpClient::McpClient(const std::filesystem::path& cwd, std::string_view client,
                     std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  RunOptions options;
  options.cwd = cwd;
  options.env = std::move(env);
  process_ = start_korl({"mcp"}, options);
  request("initialize", Json{{"protocolVersion", "2025-06-18"},
                             {"capabilities", Json::object()},
                             {"clientInfo", {{"name", client}, {"version", "1"}}}});
  process_->write_input(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                        "\n");
}

McpClient::Json McpClient::request(std::string_view method, Json params) {
  return answer(send(method, std::move(params)));
}

int McpClient::send(std::string_view method, Json params) {
  int id = next_id_++;
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  process_->write_input(message.dump() + "\n");
  return id;
}

McpClient::Json McpClient::answer(int id) {
  // With requests 1 and 2 sent, answer(2) may read 1 first and keeps it; answer(1) then finds it
  // here without reading.
  if (auto it = early_.find(id); it != early_.end()) {
    Json kept = std::move(it->second);
    early_.erase(it);
    return kept;
  }
  // The limit is for each line: a notification or another request's answer starts a new 60
  // seconds.
  while (auto line = process_->next_line(kAnswerWithin)) {
    Json answer = Json::parse(*line);
    if (!answer.contains("id") || !answer["id"].is_number_integer()) continue;
    int got = answer["id"];
    if (got == id) return answer;
    early_.emplace(got, std::move(answer));
  }
  return nullptr;
}

McpClient::Json McpClient::call(std::string_view tool, Json arguments) {
  Json answer = request("tools/call", Json{{"name", tool}, {"arguments", std::move(arguments)}});
  // An error answer has no result and is returned whole; a missing answer stays null.
  return answer.is_object() && answer.contains("result") ? answer["result"] : answer;
}

void McpClient::cancel(int id) {
  Json message{{"jsonrpc", "2.0"},
               {"method", "notifications/cancelled"},
               {"params", {{"requestId", id}, {"reason", "the user stopped it"}}}};
  process_->write_input(message.dump() + "\n");
}

std::optional<int> McpClient::finish() {
  // The end of its input tells the program to finish, so this must come before the wait.
  process_->close_input();
  return process_->wait(std::chrono::seconds(10));
}

std::vector<nlohmann::ordered_json> audit_lines(const std::filesystem::path& korl_home) {
  std::vector<nlohmann::ordered_json> lines;
  auto path = korl_home / "agent.log";
  if (!std::filesystem::exists(path)) return lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::ordered_json::parse(line));
  return lines;
}

}  // namespace korl_test
