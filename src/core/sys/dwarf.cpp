/*
 * Looks up sections and symbols through libelf, and strings and source paths through libdw. The
 * two section walks return failures as text, while the DWARF helpers fall back to nullptr or the
 * path as given.
 */
#include "core/sys/dwarf.hpp"

#include <dwarf.h>
#include <libelf.h>

#include <cstring>
#include <mutex>

#include "core/base/text.hpp"

namespace korl_core::dwarf {

void init_libelf() {
  static std::once_flag once;
  std::call_once(once, [] { elf_version(EV_CURRENT); });
}

std::expected<Elf_Scn*, std::string> find_section(Elf* elf, std::string_view name) {
  size_t names = 0;
  // Section headers store names as offsets into this string table, so its index is needed before
  // any comparison.
  if (elf_getshdrstrndx(elf, &names) != 0) return std::unexpected(elf_errmsg(-1));
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return std::unexpected(elf_errmsg(-1));
    const char* section = elf_strptr(elf, names, shdr.sh_name);
    if (section != nullptr && name == section) return scn;
  }
  return nullptr;
}

std::expected<void, std::string> for_each_symbol(
    Elf* elf, const std::function<void(const GElf_Sym&, std::string_view)>& visit) {
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return std::unexpected(elf_errmsg(-1));
    // Dynamic symbols (SHT_DYNSYM) are passed over too; a stripped file succeeds without a visit.
    if (shdr.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr) return std::unexpected(elf_errmsg(-1));
    if (shdr.sh_entsize == 0) return std::unexpected("the symbol table has no entry size");
    // For example, 240 bytes of 24-byte entries give 10 symbols.
    size_t count = shdr.sh_size / shdr.sh_entsize;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      const char* name = elf_strptr(elf, shdr.sh_link, sym.st_name);
      if (name == nullptr || *name == '\0') continue;
      // The name points into the ELF's string table, so a visitor must copy it to keep it after
      // the file is closed.
      visit(sym, name);
    }
  }
  return {};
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
  // "/work/app" and "src/main.c" give "/work/app/src/main.c"; the slash is added only when
  // missing.
  std::string joined = text::lossy_utf8(dir);
  if (joined.back() != '/') joined.push_back('/');
  return joined + path;
}

}  // namespace korl_core::dwarf
