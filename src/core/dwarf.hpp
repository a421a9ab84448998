// Small pieces of ELF and DWARF reading that the crash and defmt decoders share.
#pragma once

#include <elfutils/libdw.h>

#include <string>

namespace korl_core::dwarf {

// Initialises libelf once per process; call before opening any ELF file.
void init_libelf();

// A string attribute of a DIE, following DW_AT_abstract_origin and DW_AT_specification.
const char* attr_string(Dwarf_Die* die, unsigned int name);

// A source path as people want it: DWARF file names may be relative to the unit's compilation
// folder, so those are joined to it. Invalid UTF-8 is replaced.
std::string source_path(Dwarf_Die* cu, const char* file);

}  // namespace korl_core::dwarf
