/*
 * Classifies a compiler message, formats the place it points at, and carries it to and from JSON;
 * the writer and the reader share the same seven keys, so a key renamed in one must be renamed in
 * the other.
 */
#include "core/model/diagnostic.hpp"

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/json_writer.hpp"

namespace korl_core::cargo {

bool Diagnostic::is_summary() const {
  // A message that points at a file counts as a problem in the code, whatever its words.
  if (file) return false;
  return message.ends_with("emitted") || message.starts_with("aborting due to");
}

std::optional<std::string> Diagnostic::place() const {
  if (!file) return std::nullopt;
  if (line && column) return fmt::format("{}:{}:{}", *file, *line, *column);
  if (line) return fmt::format("{}:{}", *file, *line);
  // A column without a line is dropped: file a.rs with column 5 gives just a.rs.
  return *file;
}

void write_keys(json::Writer& w, const Diagnostic& d) {
  w.key("level").string(d.level);
  w.key("code").string_or_null(d.code);
  w.key("message").string(d.message);
  w.key("file").string_or_null(d.file);
  w.key("line").unsigned_or_null(d.line);
  w.key("column").unsigned_or_null(d.column);
  w.key("rendered").string_or_null(d.rendered);
}

Result<Diagnostic> read_diagnostic(const json::Json& j) {
  auto r = KORL_TRY(json::ObjectReader::of(j, "diagnostic"));
  Diagnostic d;
  d.level = KORL_TRY(r.text("level"));
  d.code = KORL_TRY(r.opt_text("code"));
  d.message = KORL_TRY(r.text("message"));
  d.file = KORL_TRY(r.opt_text("file"));
  d.line = KORL_TRY(r.opt_integer<uint32_t>("line"));
  d.column = KORL_TRY(r.opt_integer<uint32_t>("column"));
  d.rendered = KORL_TRY(r.opt_text("rendered"));
  return d;
}

}  // namespace korl_core::cargo
