#include "mcp/wording.hpp"

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/firmware/undecoded.hpp"
#include "mcp/echo.hpp"

namespace korl_mcp {

namespace error = korl_core::error;

namespace {

// The endings of core sentences that reach this server as text only (from another process's
// hub), with the agent's wording.
constexpr std::pair<std::string_view, std::string_view> kTails[] = {
    {" Attach to the board again.", " Open one again with monitor_start."},
    {" Attach to it first.", " Open a monitor session on it with monitor_start first."},
};

// Commands of the core's sentences, wherever they reach this server from, as the tools that do
// the same.
constexpr std::pair<std::string_view, std::string_view> kCommands[] = {
    {"pick the port with `korl devices`", "pick the port with `port` from the devices tool"},
    {"pick another board from `korl devices`",
     "pick another board with `port` from the devices tool"},
    {"run `korl build` first", "build it with the build tool first"},
    {"Pick a board's port or id from `korl devices`",
     "Pick a board's port or id from the devices tool"},
    {"then run `korl setup`", "then run setup"},
    // A serving korl that is stopping takes no new write to a board.
    {"run this again once it has ended", "call the tool again once that korl has ended"},
};

// The decoder's warnings that say how to get defmt frames decoded, with the monitor_start
// argument and the tool that do it. The hints about a folder are read back whole (hint_of); these
// are the warnings of a decoder given no built firmware.
constexpr std::pair<std::string_view, std::string_view> kDecoderSteps[] = {
    {"; run `korl build` there.", "; build it with the build tool."},
    {"; run `korl build`, or pass --dir.",
     "; build it with the build tool, or pass the project's folder as `dir` to monitor_start."},
};

// The text with the first occurrence of each terminal step of `steps` said the agent's way.
template <std::size_t N>
std::string with_agent_steps(std::string text,
                             const std::pair<std::string_view, std::string_view> (&steps)[N]) {
  for (auto [cli, agent] : steps) {
    if (auto at = text.find(cli); at != std::string::npos) text.replace(at, cli.size(), agent);
  }
  return text;
}

// "Did you mean a or b? " for a name that came near some of the catalog's, else nothing.
std::string suggestion(const std::vector<std::string>& closest) {
  if (closest.empty()) return {};
  return fmt::format("Did you mean {}? ", korl_core::text::join_or(closest));
}

// Longer than any sentence of korl's own with its values cut, and what such a sentence keeps of
// its beginning and of its end.
constexpr std::size_t kLongestSentence = 10 * kEchoBytes;
constexpr std::size_t kSentenceEnds = 3 * kEchoBytes;

// The byte at or before `at` where a UTF-8 character begins.
std::size_t character_start(std::string_view text, std::size_t at) {
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// A sentence that holds a long value the cuts did not find (one with spaces, made elsewhere): its
// beginning and its end, which say what happened and how to go on, around "…".
std::string within_bounds(std::string sentence) {
  if (sentence.size() <= kLongestSentence) return sentence;
  std::size_t head = character_start(sentence, kSentenceEnds);
  std::size_t tail = character_start(sentence, sentence.size() - kSentenceEnds);
  return sentence.substr(0, head) + "…" + sentence.substr(tail);
}

// The sentence before values are cut.
std::string worded(const korl_core::Error& e) {
  if (const auto* x = e.get<error::NotProject>()) {
    return fmt::format(
        "{} has no Cargo.toml. Create a project with project_new, or pass `dir` naming the "
        "project's folder.",
        echoed_path(x->value));
  }
  if (const auto* x = e.get<error::XtensaToolchainMissing>()) {
    return fmt::format(
        "the {} needs the `esp` toolchain (Espressif's Rust fork for Xtensa chips) and rustup has "
        "no toolchain named `esp`. Run setup with chip `{}`.",
        x->chip, x->chip);
  }
  if (const auto* x = e.get<error::UnknownChip>()) {
    return fmt::format("unknown chip '{}'. {}The chips tool lists them.", echoed(x->value),
                       suggestion(x->closest));
  }
  if (const auto* x = e.get<error::UnknownBoard>()) {
    return fmt::format("unknown board '{}'. {}board_catalog lists them.", echoed(x->value),
                       suggestion(x->closest));
  }
  if (const auto* x = e.get<error::BoardChipMismatch>()) {
    return fmt::format(
        "board '{}' does not use chip '{}'; leave `chip` out or give the board's chip",
        echoed(x->board), echoed(x->chip));
  }
  if (const auto* x = e.get<error::ToolMissing>()) {
    // A copy on PATH would be taken for korl's own, and the agent would look for another fault.
    if (x->on_path) {
      return fmt::format(
          "`{}` is not installed where korl runs it: korl uses its own copy in {}, not {} on the "
          "PATH. Run setup.",
          x->value, echoed_path(x->korls_folder), echoed_path(*x->on_path));
    }
    return fmt::format("`{}` is not installed. Run setup.", x->value);
  }
  if (const auto* x = e.get<error::BadProjectName>()) {
    return fmt::format("`{}` cannot be a project name: {}. Pick another name.", echoed(x->name),
                       x->reason);
  }
  if (const auto* x = e.get<error::BadPattern>()) {
    // The library's reason quotes the pattern again, spaces and all.
    return fmt::format("invalid pattern `{}` (until, expect, reject or pattern): {}",
                       echoed(x->pattern), echoed(x->message));
  }
  if (const auto* x = e.get<error::Rejected>()) {
    return fmt::format("a line matched reject `{}`: {}", echoed(x->pattern), x->line);
  }
  if (const auto* x = e.get<error::NotAttached>()) {
    return fmt::format("nothing is monitoring {}. Open a monitor session on it with monitor_start "
                       "first.",
                       echoed(x->value));
  }
  if (const auto* x = e.get<error::SessionClosed>()) {
    return fmt::format("monitor session {} is closed. Open one again with monitor_start.",
                       x->value);
  }
  if (const auto* x = e.get<error::PortRequired>()) {
    if (x->ports.empty()) return "no board found. Connect one, or pass `port`.";
    return fmt::format(
        "several boards are connected ({}). Pass `port` (a board id from devices), or pin one in "
        "espflash_ports.toml.",
        fmt::join(x->ports, ", "));
  }
  if (const auto* x = e.get<error::BoardNotAttached>()) {
    return fmt::format(
        "board `{}` is not connected. {}Plug it in, or pick another with `port` from devices; a "
        "project's default board is `[board] id` in korl.toml.",
        echoed(x->value), suggestion(x->closest));
  }
  // Paths made of a request's value (a recording, a project folder) hold its spaces too, where
  // the cut by words does not reach them.
  if (const auto* x = e.get<error::Recording>()) {
    return korl_core::Error{error::Recording{echoed_path(x->path), echoed(x->detail)}}.message();
  }
  if (const auto* x = e.get<error::WriteFailed>()) {
    return korl_core::Error{error::WriteFailed{echoed_path(x->path), x->source}}.message();
  }
  if (const auto* x = e.get<error::DeleteFailed>()) {
    return korl_core::Error{error::DeleteFailed{echoed_path(x->path), x->source}}.message();
  }
  if (const auto* x = e.get<error::InstallFailed>()) {
    return korl_core::Error{error::InstallFailed{echoed_path(x->path), x->source}}.message();
  }
  if (const auto* x = e.get<error::Config>()) {
    return korl_core::Error{error::Config{echoed_path(x->path), x->message}}.message();
  }
  if (const auto* x = e.get<error::HubUnreachable>()) {
    return fmt::format(
        "lost the board hub on {}: {}. The korl process serving it (the desktop app, `korl mcp` "
        "or `korl monitor`) may have quit; call the tool again.",
        x->path, x->detail);
  }
  std::string sentence = e.message();
  if (e.is<error::Remote>()) {
    for (auto [cli, agent] : kTails) {
      if (sentence.ends_with(cli)) {
        sentence.replace(sentence.size() - cli.size(), cli.size(), agent);
        break;
      }
    }
  }
  return with_agent_steps(std::move(sentence), kCommands);
}

}  // namespace

std::string agent_warning(std::string_view message) {
  namespace decode = korl_core::decode;
  if (auto hint = decode::hint_of(message)) {
    const std::string prefix(decode::kHintPrefix);
    const std::string whose = "the project whose korl.toml names this board";
    const std::string pass = "pass that project's folder as `dir` to monitor_start";
    switch (hint->lacking) {
      case decode::Lacking::Folder:
        return fmt::format("{} of {}: {}", prefix, whose, pass);
      case decode::Lacking::Project:
        return fmt::format("{} of {}, and {} holds no project (it has no Cargo.toml): {}", prefix,
                           whose, hint->folder, pass);
      case decode::Lacking::Firmware:
        return fmt::format(
            "{} that sent them, and {} has no built firmware: build it with the build tool, or "
            "use {}",
            prefix, hint->folder, whose);
      case decode::Lacking::Defmt:
        break;
    }
    return std::string(message);
  }
  return with_agent_steps(std::string(message), kDecoderSteps);
}

std::string agent_sentence(const korl_core::Error& error) {
  std::string sentence = worded(error);
  // Sentences hold what the call named: a folder, a port, a pattern.
  if (sentence.size() > kEchoBytes) sentence = echoed_words(sentence);
  return within_bounds(std::move(sentence));
}

}  // namespace korl_mcp
