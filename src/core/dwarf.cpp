/*
 * Wraps libelf's version handshake, which must precede other libelf calls, and turns DWARF strings
 * into names and source paths.
 */
#include "core/dwarf.hpp"

#include <dwarf.h>
#include <libelf.h>

#include <mutex>

#include "core/text.hpp"

namespace korl_core::dwarf {

void init_libelf() {
  static std::once_flag once;
  std::call_once(once, [] { elf_version(EV_CURRENT); });
}

const char* attr_string(Dwarf_Die* die, unsigned int name) {
  Dwarf_Attribute attr;
  if (dwarf_attr_integrate(die, name, &attr) == nullptr) return nullptr;
  return dwarf_formstring(&attr);
}

std::string source_path(Dwarf_Die* cu, const char* file) {
  std::string path = text::lossy_utf8(file);
  if (path.empty() || path.front() == '/') return path;
  const char* dir = attr_string(cu, DW_AT_comp_dir);
  if (dir == nullptr || *dir == '\0') return path;
  std::string joined = text::lossy_utf8(dir);
  // Adds a slash only where needed: both `/work` and `/work/` with `src/main.rs` give
  // `/work/src/main.rs`.
  if (joined.back() != '/') joined.push_back('/');
  return joined + path;
}

}  // namespace korl_core::dwarf
