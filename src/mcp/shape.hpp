// A board's events as an agent reads them: compact, bounded and readable. Repeated log lines
// collapse into one, terminal escapes and control characters go, crash frames in the project get
// the source lines around them, and every shown event gets a line or two of plain text in the
// manner of a terminal monitor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/hub/ring.hpp"
#include "core/model/boot.hpp"

namespace korl_mcp::shape {

using Json = nlohmann::ordered_json;

// Shown events by kind; a collapsed run counts once.
struct Counts {
  std::uint64_t lines = 0;
  std::uint64_t boots = 0;
  std::uint64_t exceptions = 0;
  std::uint64_t panics = 0;
  std::uint64_t resets = 0;
  std::uint64_t warnings = 0;
  std::uint64_t others = 0;
  bool operator==(const Counts&) const = default;
};

struct Shaped {
  std::vector<Json> events;  // the shown events, in order
  std::string text;          // their text lines, each ending in a line feed
  std::size_t consumed = 0;  // input events the shown ones cover
  Counts counts;
  bool truncated = false;  // a limit stopped the shaping before the end of the batch
};

// The largest source file a snippet is read from.
inline constexpr std::uint64_t kMaxSourceBytes = 4u << 20;

// Shapes the batch, showing at most `max_events` runs and stopping before a run whose text would
// take the text past `max_bytes` (the first run is always shown). Snippets are read only from
// regular files inside `root`.
Shaped shape_events(const std::vector<korl_core::hub::ring::Sequenced>& batch,
                    const std::optional<std::filesystem::path>& root, std::size_t max_events,
                    std::size_t max_bytes);

// "1 line, 2 panics"; "nothing" when every count is zero.
std::string summarize(const Counts& counts);
// Appends the text form of the object's "frames": a line per frame, equal frames without source
// collapsed (" ×N"), and the snippet under a frame that has one.
void write_frames(const Json& object, std::string& text);
// The text without terminal escape sequences and control characters; tabs stay.
std::string clean_text(std::string_view text);
// The boot reasons of the boot events among the shown objects, in order.
std::vector<korl_core::boot::BootReason> boot_reasons(const std::vector<Json>& objects);
std::optional<korl_core::boot::BootReason> boot_reason(const Json& object);

}  // namespace korl_mcp::shape
