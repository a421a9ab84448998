// One compiler message of a build, as the `diagnostic` event carries it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/base/error.hpp"

namespace korl_core::json {
class Writer;
}

namespace korl_core::cargo {

struct Diagnostic {
  std::string level;  // the compiler's own word ("error", "warning", ...); empty when it gave none
  std::optional<std::string> code;
  std::string message;
  std::optional<std::string> file;  // of the primary span
  std::optional<uint32_t> line;
  std::optional<uint32_t> column;
  std::optional<std::string> rendered;  // the compiler's rendering, colours included if asked for

  // The compiler's closing summary ("aborting due to ...", "... warnings emitted") rather than a
  // problem in the code.
  bool is_summary() const;
  // Where it points: "file:line:column", "file:line" or "file"; nothing without a file.
  std::optional<std::string> place() const;

  bool operator==(const Diagnostic&) const = default;
};

// Writes the seven keys, in order and absent values as null, into an open object (they follow an
// event's tag rather than forming an object of their own).
void write_keys(json::Writer& w, const Diagnostic& d);
// Reads them from an object: `level` and `message` required, the rest may be missing or null,
// other keys ignored.
Result<Diagnostic> read_diagnostic(const nlohmann::ordered_json& j);

}  // namespace korl_core::cargo
