// Feeds arbitrary korl.toml texts and policies to the [agent] table editor. An edit either fails
// (a file that does not read, or one whose policy the line editor cannot reach) or reads back as
// the policy it set, and a file korl has edited can always be edited again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/project/config/policy.hpp"

namespace {

using korl_core::config::AgentConfig;

// Board ids and names as people write them, with the characters TOML must escape.
constexpr std::string_view kBoards[] = {"esp32c3-1",   "lab-bench", "AA:BB:CC:DD:EE:FF",
                                        "say \"hi\"",  "tab\there", "\xC3\xBCnicode",
                                        "back\\slash", ""};

// One policy from the front of the input: a flags byte, then one byte per listed board.
AgentConfig policy(std::string_view& input) {
  AgentConfig agent;
  if (input.empty()) return agent;
  uint8_t flags = static_cast<uint8_t>(input.front());
  input.remove_prefix(1);
  agent.flash = flags & 1;
  agent.erase = flags & 2;
  if (flags & 4) {
    std::vector<std::string> boards;
    for (size_t n = (flags >> 3) & 7; n > 0 && !input.empty(); --n) {
      boards.emplace_back(kBoards[static_cast<uint8_t>(input.front()) % std::size(kBoards)]);
      input.remove_prefix(1);
    }
    agent.boards = std::move(boards);
  }
  return agent;
}

[[noreturn]] void fail(const char* what, const std::string& text) {
  fprintf(stderr, "%s:\n%s\n", what, text.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  AgentConfig first = policy(input);
  AgentConfig second = policy(input);
  const std::string_view text = input;
  auto edited = korl_core::config::edit_agent(text, "korl.toml", first);
  if (!edited) {
    auto code = edited.error().code();
    if (code != korl_core::ErrorCode::Config && code != korl_core::ErrorCode::PolicyNotEditable) {
      fail("an edit failed in an unexpected way", edited.error().message());
    }
    return 0;
  }
  if (edited->config.agent != first) fail("the edit does not read back", edited->text);
  auto again = korl_core::config::edit_agent(edited->text, "korl.toml", second);
  if (!again) fail("korl cannot edit a file it wrote", edited->text);
  if (again->config.agent != second || again->config.board != edited->config.board) {
    fail("the second edit does not read back", again->text);
  }
  return 0;
}
