// Fuzzes the defmt stream splitter and frame decoder with a table that exercises every kind of
// argument. The table lives in a small ELF file written at start-up with libelf, so the target
// needs no cross toolchain.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/firmware/defmt.hpp"
#include "core/sys/dwarf.hpp"

namespace {

// A line of the table to be written. Both strings go into the JSON that names the entry's symbol;
// tag goes in unescaped, so it must hold no quote or backslash.
struct TableEntry {
  const char* tag;
  const char* format;
};

// An entry's place decides its index, which is its position plus one: "interned" is fifth and gets
// 5. Moving or inserting entries changes what saved inputs decode to.
const TableEntry kEntries[] = {
    {"defmt_info", "x={=u8} y={=i16:x} s={=str} b={=bool}"},
    {"defmt_derived", "Point {{ x: {=i32}, y: {=i32} }}"},
    {"defmt_derived", "None|Some({=?})"},
    {"defmt_warn", "{=[?]} {=[u8]:a} {=u64:tms} {=f32} {=f64}"},
    {"defmt_str", "interned"},
    {"defmt_error", "{=istr} {=char} {=__internal_Display} {=str:?}"},
    {"defmt_info", "{0=0..4} {0=4..12:b} {=u128:#x} {=i128} {=u32:iso8601ms}"},
    {"defmt_derived", "{=__internal_FormatSequence}"},
    {"defmt_println", "{=[?; 3]} {=[u8; 4]:#04x} {=usize} {=isize:08} {=u16:o}"},
    {"defmt_trace", "{=?} and {=?:a}"},
    {"defmt_timestamp", "{=u8:us}"},
};

std::string json_escaped(const char* s) {
  std::string out;
  for (; *s != '\0'; ++s) {
    // Quotes and backslashes are the only characters escaped, so a format must not contain control
    // characters.
    if (*s == '"' || *s == '\\') out.push_back('\\');
    out.push_back(*s);
  }
  return out;
}

// Writes a 32-bit little-endian ELF with a .defmt section and one symbol per table entry.
bool write_table_elf(const char* path) {
  // libelf must be initialised before elf_begin, which otherwise fails.
  korl_core::dwarf::init_libelf();
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  Elf* elf = elf_begin(fd, ELF_C_WRITE, nullptr);
  if (elf == nullptr) return false;
  Elf32_Ehdr* eh = elf32_newehdr(elf);
  eh->e_ident[EI_DATA] = ELFDATA2LSB;
  eh->e_type = ET_EXEC;
  eh->e_machine = EM_RISCV;
  eh->e_version = EV_CURRENT;

  // The length is given because the text begins with a NUL. Section names are found by offset:
  // .defmt at 1, .symtab at 8, .strtab at 16 and .shstrtab at 24.
  static std::string shstr = std::string("\0.defmt\0.symtab\0.strtab\0.shstrtab\0", 35);
  static std::string strtab(1, '\0');
  // A symbol table starts with a null symbol, as a string table starts with a NUL.
  static std::vector<Elf32_Sym> syms(1);
  static std::vector<uint8_t> defmt_bytes;
  auto add_symbol = [&](const std::string& name, uint32_t value, uint16_t shndx) {
    Elf32_Sym s{};
    // Taken before the name is appended, so it is the offset where the name starts; the first is
    // 1.
    s.st_name = static_cast<uint32_t>(strtab.size());
    s.st_value = value;
    s.st_size = 1;
    s.st_info = ELF32_ST_INFO(STB_GLOBAL, STT_OBJECT);
    s.st_shndx = shndx;
    strtab += name;
    strtab.push_back('\0');
    syms.push_back(s);
  };
  const uint16_t defmt_index = 1;
  size_t count = sizeof(kEntries) / sizeof(kEntries[0]);
  // One byte more than there are entries, since their values start at 1 and the last must still
  // fall inside the section.
  defmt_bytes.assign(count + 1, 0);
  for (size_t i = 0; i < count; ++i) {
    std::string name = std::string("{\"package\":\"fuzz\",\"tag\":\"") + kEntries[i].tag +
                       "\",\"data\":\"" + json_escaped(kEntries[i].format) +
                       "\",\"disambiguator\":\"" + std::to_string(i) +
                       "\",\"crate_name\":\"fuzz\"}";
    add_symbol(name, static_cast<uint32_t>(i + 1), defmt_index);
  }
  // Absolute symbols, outside .defmt, so the value 1 here is not the first entry's index.
  add_symbol("_defmt_version_ = 4", 1, SHN_ABS);
  add_symbol("_defmt_encoding_ = rzcobs", 1, SHN_ABS);

  auto section = [&](uint32_t name, uint32_t type, void* buf, size_t size, uint32_t entsize) {
    Elf_Scn* scn = elf_newscn(elf);
    Elf_Data* data = elf_newdata(scn);
    data->d_buf = buf;
    data->d_size = size;
    // ELF_T_SYM lets libelf convert the symbols to the file's byte order; the other sections are
    // written as they are.
    data->d_type = type == SHT_SYMTAB ? ELF_T_SYM : ELF_T_BYTE;
    data->d_align = type == SHT_SYMTAB ? 4 : 1;
    Elf32_Shdr* sh = elf32_getshdr(scn);
    sh->sh_name = name;
    sh->sh_type = type;
    sh->sh_entsize = entsize;
    return sh;
  };
  // Sections are numbered in the order they are added, from 1, and defmt_index, sh_link and
  // e_shstrndx rely on it. The buffers must be complete by now, as growing one could move its
  // data.
  section(1, SHT_PROGBITS, defmt_bytes.data(), defmt_bytes.size(), 0);
  Elf32_Shdr* symtab =
      section(8, SHT_SYMTAB, syms.data(), syms.size() * sizeof(Elf32_Sym), sizeof(Elf32_Sym));
  symtab->sh_link = 3;
  // The index of the first global symbol, just after the null one.
  symtab->sh_info = 1;
  section(16, SHT_STRTAB, strtab.data(), strtab.size(), 0);
  section(24, SHT_STRTAB, shstr.data(), shstr.size(), 0);
  eh->e_shstrndx = 4;
  bool ok = elf_update(elf, ELF_C_WRITE) >= 0;
  elf_end(elf);
  close(fd);
  return ok;
}

// Loaded once before the first input and shared by all of them.
std::unique_ptr<korl_core::defmt::Frames> frames;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char path[] = "/tmp/korl-defmt-fuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  if (!write_table_elf(path)) std::abort();
  auto loaded = korl_core::defmt::Frames::load(path);
  // Removed before the result is checked, so a failed load leaves no file behind.
  unlink(path);
  if (!loaded) {
    fprintf(stderr, "%s\n", loaded.error().c_str());
    std::abort();
  }
  frames = std::make_unique<korl_core::defmt::Frames>(std::move(*loaded));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  const std::optional<std::filesystem::path> root = std::filesystem::path("/project");
  // The input as one frame's bytes, then as a stream cut into pieces of a size it chooses.
  (void)frames->decode(input, root);
  // From 1 to 17 bytes: a first byte of 20 gives 4, so 10 bytes arrive as 4, 4 and 2. That byte
  // stays part of the stream.
  size_t chunk = size > 0 ? (data[0] % 17) + 1 : 1;
  korl_core::defmt::Delimiter delimiter;
  size_t text = 0;
  for (size_t at = 0; at < size; at += chunk) {
    delimiter.feed(input.subspan(at, std::min(chunk, size - at)),
                   [&](bool frame, std::span<const uint8_t> bytes) {
                     if (frame) {
                       (void)frames->decode(bytes, root);
                     } else {
                       text += bytes.size();
                     }
                   });
  }
  // Text handed out and bytes still held can't exceed the input. They may be fewer, as frame bytes
  // are not counted.
  if (text + delimiter.take_pending().size() > size) std::abort();
  return 0;
}
