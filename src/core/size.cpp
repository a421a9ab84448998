/*
 * Turns a Size into JSON keys and back; both directions spell the same three key names, so a key
 * renamed in one function must be renamed in the other.
 */
#include "core/size.hpp"

#include "core/json.hpp"
#include "core/json_writer.hpp"

namespace korl_core::size {

void write_keys(json::Writer& w, const Size& s) {
  w.key("flash").unsigned_integer(s.flash);
  w.key("ram").unsigned_integer(s.ram);
  w.key("app_partition").unsigned_or_null(s.app_partition);
}

Result<Size> read_size(const json::Json& j) {
  auto r = KORL_TRY(json::ObjectReader::of(j, "size"));
  Size s;
  s.flash = KORL_TRY(r.integer<uint64_t>("flash"));
  s.ram = KORL_TRY(r.integer<uint64_t>("ram"));
  s.app_partition = KORL_TRY(r.opt_integer<uint64_t>("app_partition"));
  return s;
}

}  // namespace korl_core::size
