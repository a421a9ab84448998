// The release service's plain-text answers: lines of a key, "=" and a value. The same lines make
// the update-check cache, so its readers use the same `field`. Also the version comparison that
// decides whether a release is newer than the running program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korl_core::manifest {

// The value of the first line whose key is `key`. A line counts only when it holds "="; it is
// split at its first "=", and key and value lose their surrounding (Unicode) white space. An
// empty value is present and empty.
std::optional<std::string> field(std::string_view text, std::string_view key);

// An unsigned decimal number as the service writes them: an optional "+", then one or more digits,
// within 64 bits; nothing otherwise.
std::optional<std::uint64_t> read_u64(std::string_view text);

struct SplitVersion {
  std::vector<std::uint64_t> numbers;
  bool suffix = false;  // a pre-release or build suffix followed the numbers ("-rc1", "+build")
  bool operator==(const SplitVersion&) const = default;
};
// Leading "v"s dropped, the suffix cut at the first "-" or "+", the rest split at "."; a part that
// is not a number counts as 0.
SplitVersion split_version(std::string_view version);

// Whether `candidate` is a later version than `current`: numbers compared position by position
// (a missing one counts as 0), then a release outranks a pre-release of the same numbers.
bool is_newer(std::string_view candidate, std::string_view current);

}  // namespace korl_core::manifest
