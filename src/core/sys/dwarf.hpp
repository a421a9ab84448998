// Small pieces of ELF and DWARF reading that the crash and defmt decoders share.
#pragma once

#include <elfutils/libdw.h>
#include <gelf.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace korl_core::dwarf {

// Initialises libelf once per process; call before opening any ELF file.
void init_libelf();

// The section called `name`, or nullptr when there is none; fails with libelf's message when the
// section headers cannot be read.
std::expected<Elf_Scn*, std::string> find_section(Elf* elf, std::string_view name);

// Calls `visit` for every named entry of the symbol table, if there is one; fails with libelf's
// message when the table cannot be read.
std::expected<void, std::string> for_each_symbol(
    Elf* elf, const std::function<void(const GElf_Sym&, std::string_view)>& visit);

// A string attribute of a DIE, following DW_AT_abstract_origin and DW_AT_specification.
const char* attr_string(Dwarf_Die* die, unsigned int name);

// A source path as people want it: DWARF file names may be relative to the unit's compilation
// folder, so those are joined to it. Invalid UTF-8 is replaced.
std::string source_path(Dwarf_Die* cu, const char* file);

}  // namespace korl_core::dwarf
