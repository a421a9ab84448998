/*
 * Measures a firmware's footprint and finds the partition it has to fit. read loads the ELF file,
 * hands its bytes to measure, and adds the result of app_partition. measure sums the allocated
 * sections into flash and RAM with the help of the chip's address windows. app_partition works
 * from espflash.toml, either through a CSV or binary partition table or by arithmetic on the flash
 * size. Measuring fails with a text, whereas trouble with the project's settings merely leads to a
 * default or to no partition.
 */
#include "core/model/size.hpp"

#include <gelf.h>
#include <libelf.h>

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/base/json_writer.hpp"
#include "core/base/text.hpp"
#include "core/base/toml_scan.hpp"
#include "core/sys/dwarf.hpp"

namespace korl_core::size {
namespace {

// An address range through which a chip executes or reads from flash: start included, end not.
struct Window {
  uint64_t start;
  uint64_t end;
};

struct MemoryMap {
  std::string_view target;
  std::array<Window, 2> windows;
  // How many windows in_flash looks at; a map with a single window fills the spare slot with
  // zeros.
  size_t count;
};

constexpr MemoryMap kMemoryMaps[] = {
    {"xtensa-esp32-none-elf", {{{0x3F400000, 0x3F800000}, {0x400C2000, 0x40C00000}}}, 2},
    {"xtensa-esp32s2-none-elf", {{{0x3F000000, 0x3FF80000}, {0x40080000, 0x40800000}}}, 2},
    {"xtensa-esp32s3-none-elf", {{{0x3C000000, 0x3E000000}, {0x42000000, 0x44000000}}}, 2},
    {"riscv32imc-unknown-none-elf", {{{0x3C000000, 0x3C800000}, {0x42000000, 0x42800000}}}, 2},
    {"riscv32imac-unknown-none-elf", {{{0x42000000, 0x44000000}, {0, 0}}}, 1},
};

// Without a partition table the app partition is the flash less the first 64 KiB (bootloader and
// table), but never more than the largest app partition the bootloader accepts; without a flash
// size, that of a 4 MB flash.
constexpr uint64_t kReserved = 0x10000;
constexpr uint64_t kLargestApp = 0xFA0000;
// 4 MiB less kReserved: 0x400000 - 0x10000, or 4128768 bytes.
constexpr uint64_t kDefaultApp = 0x3F0000;

constexpr size_t kEntrySize = 32;

// Lets the unique_ptr in measure release the handle on each of its many early returns.
struct ElfCloser {
  void operator()(Elf* elf) const { elf_end(elf); }
};

// Needs the exact triple. The pointer refers to the constant table, so it stays valid for the
// whole run.
const MemoryMap* memory_map(std::string_view target) {
  for (const MemoryMap& map : kMemoryMaps) {
    if (map.target == target) return &map;
  }
  return nullptr;
}

bool in_flash(const MemoryMap& map, uint64_t address) {
  for (size_t i = 0; i < map.count; ++i) {
    if (address >= map.windows[i].start && address < map.windows[i].end) return true;
  }
  return false;
}

// Digits of `base` with an optional leading plus sign, all of the text, within 64 bits.
std::optional<uint64_t> parse_unsigned(std::string_view digits, int base) {
  // std::from_chars does not accept a plus sign, so it is taken off here.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The error code covers a missing digit and overflow; the end check refuses trailing characters,
  // as in "12x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto content = files::read_all(path);
  if (!content || !text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

// The key in [idf_format_args], else in [idf]: espflash reads either table.
std::optional<std::string> idf_key(std::string_view config, std::string_view key) {
  // The fallback works key by key, so the table may come from one section and the wanted partition
  // from the other.
  auto value = cargo::toml_string(config, "idf_format_args", key);
  if (!value) value = cargo::toml_string(config, "idf", key);
  return value;
}

std::vector<Partition> read_table(const std::filesystem::path& path) {
  // Only the exact extension ".bin" selects the binary form. Those bytes are no text and skip the
  // UTF-8 check that read_text makes. A file that cannot be read gives an empty list, which
  // app_partition turns into no partition.
  if (path.extension() == ".bin") {
    auto bytes = files::read_all(path);
    if (!bytes) return {};
    return binary_table(*bytes);
  }
  auto content = read_text(path);
  if (!content) return {};
  return csv_table(*content);
}

}  // namespace

Measured<Size> read(const std::filesystem::path& firmware, std::string_view target,
                    const std::filesystem::path& project_dir) {
  auto bytes = files::read_all(firmware, files::kLargeLimit);
  if (!bytes) {
    return std::unexpected(
        fmt::format("could not read {}: {}", firmware.string(), bytes.error().message()));
  }
  auto measured = measure(std::move(*bytes), target);
  if (!measured) {
    return std::unexpected(
        fmt::format("could not size {}: {}", firmware.string(), measured.error()));
  }
  return Size{measured->first, measured->second, app_partition(project_dir)};
}

Measured<std::pair<uint64_t, uint64_t>> measure(std::string bytes, std::string_view target) {
  // Looked up before the bytes are touched, so an unknown triple is reported whatever the file
  // holds.
  const MemoryMap* map = memory_map(target);
  if (map == nullptr) return std::unexpected(fmt::format("no memory map for {}", target));

  // libelf refuses to open anything until its version has been agreed, so this must come before
  // elf_memory.
  dwarf::init_libelf();
  // libelf may convert a foreign byte order in place, so it gets the caller's copy to write to.
  std::unique_ptr<Elf, ElfCloser> elf(elf_memory(bytes.data(), bytes.size()));
  if (!elf) return std::unexpected(std::string(elf_errmsg(-1)));
  // A file of some other format would measure as nothing at all, which reads as a real size.
  if (elf_kind(elf.get()) != ELF_K_ELF) return std::unexpected(std::string("not an ELF file"));
  size_t count = 0;
  GElf_Ehdr header;
  // The gelf calls present 32-bit and 64-bit files through the same wide structures, so one loop
  // serves both.
  if (gelf_getehdr(elf.get(), &header) == nullptr || elf_getshdrnum(elf.get(), &count) != 0) {
    return std::unexpected(std::string(elf_errmsg(-1)));
  }
  // libelf quietly shows no sections when their headers lie past the end of a cut-off file, and
  // an empty image would pass for a real measurement.
  uint64_t table = uint64_t{header.e_shnum} * header.e_shentsize;
  // The offset is compared with the file size first, which keeps the subtraction after it from
  // wrapping below zero. Adding offset and table length instead could overflow. An offset of 0
  // means that the file declares no section table.
  if (header.e_shoff != 0 &&
      (count == 0 || header.e_shoff > bytes.size() || table > bytes.size() - header.e_shoff)) {
    return std::unexpected(std::string("the section headers lie beyond the end of the file"));
  }
  size_t names = 0;
  bool have_names = elf_getshdrstrndx(elf.get(), &names) == 0;

  uint64_t flash = 0;
  uint64_t ram = 0;
  // Section 0 is the null section of every ELF file.
  for (size_t index = 1; index < count; ++index) {
    Elf_Scn* scn = elf_getscn(elf.get(), index);
    GElf_Shdr shdr;
    if (scn == nullptr || gelf_getshdr(scn, &shdr) == nullptr) {
      return std::unexpected(std::string(elf_errmsg(-1)));
    }
    // Sections that are not loaded, such as debug information, take no room on the chip.
    if ((shdr.sh_flags & SHF_ALLOC) == 0 || shdr.sh_size == 0) continue;
    // Must come before the window check, since initialised data counts twice: it is stored in
    // flash and occupies RAM. With 0x100 of code in a flash window, 0x40 of data and 0x80 of
    // zeroed data in RAM, flash is 0x140 and RAM is 0xC0.
    if (shdr.sh_type != SHT_NOBITS) flash += shdr.sh_size;
    if (in_flash(*map, shdr.sh_addr)) continue;
    const char* name = have_names ? elf_strptr(elf.get(), names, shdr.sh_name) : nullptr;
    // The stack is reserved RAM, not the firmware's own; a name that cannot be read still counts.
    if (name != nullptr && std::string_view(name) == ".stack") continue;
    ram += shdr.sh_size;
  }
  return std::pair{flash, ram};
}

std::optional<uint64_t> app_partition(const std::filesystem::path& project_dir) {
  // A missing or unreadable file acts like an empty one: no key is found, and the default applies.
  std::string config = read_text(project_dir / "espflash.toml").value_or("");
  auto table = idf_key(config, "partition_table");
  auto wanted = idf_key(config, "target_app_partition");

  if (!table) {
    auto flash = cargo::toml_string(config, "flash", "size");
    std::optional<uint64_t> size = flash ? parse_size(*flash) : std::nullopt;
    if (!size) return kDefaultApp;
    // The comparison keeps the unsigned subtraction from wrapping for tiny sizes. 8 MiB gives
    // 8388608 - 65536 = 8323072, while 16 MiB would give 16711680 and is capped at 16384000.
    return std::min(*size < kReserved ? 0 : *size - kReserved, kLargestApp);
  }

  std::vector<Partition> partitions = read_table(project_dir / *table);
  const Partition* chosen = nullptr;
  // Returns a pointer into partitions, so the list must not change before the chosen size is read.
  auto first = [&](auto&& matches) -> const Partition* {
    for (const Partition& p : partitions) {
      if (matches(p)) return &p;
    }
    return nullptr;
  };
  // A wanted name that is absent gives no partition; there is no fallback to "factory".
  if (wanted) {
    chosen = first([&](const Partition& p) { return p.name == *wanted; });
  } else {
    // Without a wish, the name "factory" wins wherever it stands and whatever its type; after it
    // comes the first app entry in table order.
    chosen = first([](const Partition& p) { return p.name == "factory"; });
    if (chosen == nullptr) chosen = first([](const Partition& p) { return p.app; });
  }
  if (chosen == nullptr) return std::nullopt;
  return chosen->size;
}

std::vector<Partition> csv_table(std::string_view content) {
  std::vector<Partition> partitions;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find('\n', pos);
    // The last line may lack a line break; pos then moves past the end and stops the loop.
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = text::trim_unicode(content.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.starts_with('#')) continue;

    std::vector<std::string_view> fields;
    while (true) {
      size_t comma = line.find(',');
      fields.push_back(text::trim_unicode(line.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
    // The size is the fifth field, so flags may be left out. A trailing comma just adds an empty
    // sixth field.
    if (fields.size() < 5) continue;
    auto size = parse_size(fields[4]);
    if (!size) continue;
    partitions.push_back(Partition{std::string(fields[0]), *size, fields[1] == "app"});
  }
  return partitions;
}

std::vector<Partition> binary_table(std::string_view bytes) {
  std::vector<Partition> partitions;
  // Goes through uint8_t because char may be signed, and 0xAA would then compare as a negative
  // number.
  auto byte = [](std::string_view entry, size_t at) { return static_cast<uint8_t>(entry[at]); };
  for (size_t at = 0; at + kEntrySize <= bytes.size(); at += kEntrySize) {
    std::string_view entry = bytes.substr(at, kEntrySize);
    if (byte(entry, 0) != 0xAA || byte(entry, 1) != 0x50) break;
    uint64_t size = 0;
    // Little-endian: the bytes 00 00 10 00 give 0x100000. Each is widened before its shift so that
    // the top one cannot run into a sign bit.
    for (size_t i = 0; i < 4; ++i) size |= uint64_t{byte(entry, 8 + i)} << (8 * i);
    std::string_view name = entry.substr(12, 16);
    while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
    partitions.push_back(Partition{text::lossy_utf8(name), size, byte(entry, 2) == 0});
  }
  return partitions;
}

std::optional<uint64_t> parse_size(std::string_view text) {
  std::string_view s = text::trim_unicode(text);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  // Hex takes no unit, so it is settled before suffixes are looked at.
  if (s.starts_with("0x") || s.starts_with("0X")) return parse_unsigned(s.substr(2), 16);

  std::string upper(s);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view rest = upper;
  uint64_t unit = 1;
  for (auto [suffix, factor] : {std::pair<std::string_view, uint64_t>{"MB", 1 << 20},
                                {"M", 1 << 20},
                                {"KB", 1 << 10},
                                {"K", 1 << 10}}) {
    // At most one suffix is removed. "4 mb" becomes "4 MB", then "4 ", and after trimming 4 *
    // 1048576 = 4194304.
    if (rest.ends_with(suffix)) {
      rest.remove_suffix(suffix.size());
      unit = factor;
      break;
    }
  }
  auto number = parse_unsigned(text::trim_unicode(rest), 10);
  if (!number) return std::nullopt;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(*number, unit, &bytes)) return std::nullopt;
  return bytes;
}

void write_keys(json::Writer& w, const Size& s) {
  w.key("flash").unsigned_integer(s.flash);
  w.key("ram").unsigned_integer(s.ram);
  // An unknown partition is written as null, so the key is present either way.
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
