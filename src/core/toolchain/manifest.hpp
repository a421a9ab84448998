// The release service's plain-text answers: lines of a key, "=" and a value. The same lines make
// the update-check cache, so its readers use the same `field`. Also the version comparison that
// decides whether a release is newer than the running program.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/toolchain/fetch.hpp"

namespace korl_core::manifest {

// Calls visit(key, value) for each line that holds "=", in order, until it returns false. The line
// is split at its first "="; key and value lose their surrounding (Unicode) white space. A CR
// before a line break belongs to the break; a last line without a break counts.
void each_pair(std::string_view text,
               const std::function<bool(std::string_view, std::string_view)>& visit);

// The value of the first line whose key is `key`. A line counts only when it holds "="; it is
// split at its first "=", and key and value lose their surrounding (Unicode) white space. An
// empty value is present and empty.
std::optional<std::string> field(std::string_view text, std::string_view key);

// An unsigned decimal number as the service writes them: an optional "+", then one or more digits,
// within 64 bits; nothing otherwise.
std::optional<std::uint64_t> read_u64(std::string_view text);

// Succeeds unless the answer is a refusal (an `error` line, whose value is the Manifest text) or
// its `http_status` line says anything but 200.
Result<void> check_status(std::string_view text);

// The artifact of the keys prefix + file, url, sha256 (all three required), size and
// signature_url. A size that is no number is left out; it never hides the artifact.
std::optional<fetch::Artifact> artifact(std::string_view text, std::string_view prefix);

// The release answer: the latest version of a product and its build for this platform.
struct Release {
  std::string version;
  std::optional<std::string> notes_url;
  std::optional<fetch::Artifact> artifact;
  bool operator==(const Release&) const = default;
};
Result<Release> parse_release(std::string_view text);

// One tool of the tools manifest: its current version and its archive.
struct ToolRelease {
  std::string version;
  fetch::Artifact artifact;
  bool operator==(const ToolRelease&) const = default;
};
// Tool name to release, in byte order of the names.
using Tools = std::map<std::string, ToolRelease>;
// Lines "<tool>.version", "<tool>.file", "<tool>.url", ...; at least one tool, each with its
// artifact.
Result<Tools> parse_tools(std::string_view text);

struct SplitVersion {
  std::vector<std::uint64_t> numbers;
  bool suffix = false;  // a pre-release or build suffix followed the numbers ("-rc1", "+build")
  bool operator==(const SplitVersion&) const = default;
};
// Leading "v"s dropped, the suffix cut at the first "-" or "+", the rest split at "."; a part that
// is not a number counts as 0.
SplitVersion split_version(std::string_view version);

// Whether `candidate` is a later version than `current`: numbers compared position by position
// (a missing one counts as 0), then a release outranks a pre-release of the same numbers. A
// candidate that is not a well-formed version (dot-separated numbers, then optionally a "-" or "+"
// suffix of letters, digits, ".", "-" and "+") is never newer.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace korl_core::manifest
