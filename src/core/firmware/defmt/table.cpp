/*
 * Builds the lookup table for log frames from an ELF image held in memory. Load_table scans the
 * symbols for the version, the encoding and the entries in the .defmt section, parses entry names
 * as JSON, and maps symbol addresses to positions in the entry vector. Only then does
 * LocationReader walk the DWARF data, because it filters against the symbols of the finished
 * entries and its results are joined to them by address. Problems in the table data end the load
 * with a message, while missing debug information just leaves the locations empty.
 */
#include "core/firmware/defmt/table.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/sys/dwarf.hpp"

namespace korl_core::defmt {
namespace {

// Maps the tag text of a symbol to its enum value. Unknown text becomes custom, which load_table
// skips instead of rejecting.
Tag tag_named(std::string_view s) {
  static const std::unordered_map<std::string_view, Tag> kTags = {
      {"defmt_prim", Tag::prim},
      {"defmt_derived", Tag::derived},
      {"defmt_bitflags", Tag::bitflags},
      {"defmt_write", Tag::write},
      {"defmt_str", Tag::str},
      {"defmt_timestamp", Tag::timestamp},
      {"defmt_bitflags_value", Tag::bitflags_value},
      {"defmt_println", Tag::println},
      {"defmt_trace", Tag::trace},
      {"defmt_debug", Tag::debug},
      {"defmt_info", Tag::info},
      {"defmt_warn", Tag::warn},
      {"defmt_error", Tag::error},
  };
  auto it = kTags.find(s);
  return it == kTags.end() ? Tag::custom : it->second;
}

// Parses the data as one format and, if it contains bars, also as separate variants. "A|B|C" has
// two separators and yields three variants; an empty part between bars still takes a position, so
// variant numbers stay aligned.
Entry make_entry(Tag tag, std::string raw_symbol, std::string_view data) {
  Entry e;
  e.tag = tag;
  e.raw_symbol = std::move(raw_symbol);
  e.format = parse_format(data);
  e.separators = static_cast<size_t>(std::count(data.begin(), data.end(), '|'));
  if (e.separators > 0) {
    size_t start = 0;
    while (true) {
      size_t bar = data.find('|', start);
      // On the last part bar is npos, and substr clamps the oversized length to the end of the
      // data.
      e.variants.push_back(parse_format(data.substr(start, bar - start)));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
  }
  return e;
}

std::string_view trim_quotes(std::string_view s) {
  while (s.ends_with('"')) s.remove_suffix(1);
  return s;
}

// Reads the value from a name of the form key = value, with or without surrounding quotes:
// "_defmt_version_ = 4" gives 4. The result is a view into name, so a caller that keeps it must
// copy it.
std::optional<std::string_view> after_prefix(std::string_view name, std::string_view key) {
  for (std::string_view quote : {"\"", ""}) {
    std::string prefix = std::string(quote) + std::string(key) + " = ";
    if (name.starts_with(prefix)) return trim_quotes(name.substr(prefix.size()));
  }
  return std::nullopt;
}

// Walks every compilation unit for the variables that mark log statements: each is named
// DEFMT_LOG_STATEMENT, its linkage name is the table symbol, its address is the frame index, and
// its enclosing namespaces are the module path.
class LocationReader {
 public:
  // Both arguments are borrowed. The set and the strings its views point to must outlive the
  // reader.
  LocationReader(Dwarf* dwarf, const std::unordered_set<std::string_view>& symbols)
      : dwarf_(dwarf), symbols_(symbols) {}

  // Fills out with locations keyed by address. False means a unit's root entry could not be
  // loaded, and out may then hold results from earlier units.
  bool read(std::unordered_map<uint64_t, Location>& out) {
    Dwarf_Off off = 0;
    Dwarf_Off next = 0;
    size_t header = 0;
    while (dwarf_nextcu(dwarf_, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
      Dwarf_Die cu;
      if (dwarf_offdie(dwarf_, off + header, &cu) == nullptr) return false;
      modules_.clear();
      std::vector<std::string> path;
      walk(&cu, path, 0);
      // Definitions are resolved after the whole unit is walked, since the declaration that
      // supplies the module may come later in the tree than the definition.
      for (Dwarf_Die& def : definitions_) record(&cu, &def, out);
      definitions_.clear();
      off = next;
    }
    return true;
  }

 private:
  void walk(Dwarf_Die* parent, std::vector<std::string>& path, int depth) {
    // Bounds the recursion on deeply nested or damaged debug data; entries below this depth are
    // ignored.
    if (depth > 64) return;
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) return;
    do {
      int tag = dwarf_tag(&child);
      if (tag == DW_TAG_namespace) {
        const char* name = dwarf_diename(&child);
        path.emplace_back(name != nullptr ? name : "");
        walk(&child, path, depth + 1);
        path.pop_back();
      } else if (tag == DW_TAG_variable) {
        const char* name = dwarf_diename(&child);
        if (name != nullptr && std::strcmp(name, "DEFMT_LOG_STATEMENT") == 0) {
          // Keyed by the entry's offset, which is how record finds the module again from a
          // definition or the declaration it refers to.
          modules_[dwarf_dieoffset(&child)] = join(path);
        }
        // Variables are queued whatever their name; record drops those whose declaration was not
        // noted in modules_.
        if (dwarf_hasattr(&child, DW_AT_location)) definitions_.push_back(child);
      } else if (dwarf_haschildren(&child)) {
        // Functions, types and other scopes are searched too but add nothing to path, so a
        // statement inside a function gets just its namespaces.
        walk(&child, path, depth + 1);
      }
    } while (dwarf_siblingof(&child, &child) == 0);
  }

  static std::string join(const std::vector<std::string>& path) {
    std::string out;
    for (const std::string& p : path) {
      if (!out.empty()) out += "::";
      out += p;
    }
    return out;
  }

  // A variable with an address. C++ producers put the name in a declaration it points back to
  // (DW_AT_specification); the declaration's namespaces give the module.
  void record(Dwarf_Die* cu, Dwarf_Die* die, std::unordered_map<uint64_t, Location>& out) {
    Dwarf_Die decl = *die;
    Dwarf_Attribute attr;
    if (dwarf_attr(die, DW_AT_specification, &attr) != nullptr) {
      if (dwarf_formref_die(&attr, &decl) == nullptr) return;
    }
    auto module = modules_.find(dwarf_dieoffset(&decl));
    if (module == modules_.end()) return;
    const char* linkage = nullptr;
    // The integrating lookup also follows the reference to the declaration, where the linkage name
    // may be stored.
    if (dwarf_attr_integrate(die, DW_AT_linkage_name, &attr) != nullptr) {
      linkage = dwarf_formstring(&attr);
    }
    // A statement the linker dropped keeps its debug record; only table symbols count.
    if (linkage == nullptr || !symbols_.contains(linkage)) return;
    const char* file = dwarf_decl_file(die);
    int line = 0;
    if (file == nullptr || dwarf_decl_line(die, &line) != 0) return;
    if (dwarf_attr(die, DW_AT_location, &attr) == nullptr) return;
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    if (dwarf_getlocation(&attr, &ops, &count) != 0) return;
    for (size_t i = 0; i < count; ++i) {
      // The operand of the first address operation is the variable's address, the same number the
      // symbol table gives for the entry. That shared number lets load_table match the two.
      if (ops[i].atom == DW_OP_addr) {
        out[ops[i].number] =
            Location{module->second, dwarf::source_path(cu, file), static_cast<uint64_t>(line)};
        break;
      }
    }
    return;
  }

  Dwarf* dwarf_;
  const std::unordered_set<std::string_view>& symbols_;
  std::unordered_map<Dwarf_Off, std::string> modules_;
  std::vector<Dwarf_Die> definitions_;
};

struct ElfHandle {
  Elf* elf = nullptr;
  Dwarf* dwarf = nullptr;
  ~ElfHandle() {
    // The DWARF handle is built on the ELF handle, so it has to be released first.
    if (dwarf != nullptr) dwarf_end(dwarf);
    if (elf != nullptr) elf_end(elf);
  }
};

}  // namespace

// Tags that are not log levels, println among them, have no level and give an empty result.
std::optional<event::Level> level_of(Tag tag) {
  switch (tag) {
    case Tag::trace:
      return event::Level::trace;
    case Tag::debug:
      return event::Level::debug;
    case Tag::info:
      return event::Level::info;
    case Tag::warn:
      return event::Level::warn;
    case Tag::error:
      return event::Level::error;
    default:
      return std::nullopt;
  }
}

std::expected<Table, std::string> load_table(const std::filesystem::path& elf_path) {
  const std::string shown = elf_path.string();
  auto bad_table = [&](std::string_view reason) {
    return std::unexpected(fmt::format("could not read the defmt data in {}: {}", shown, reason));
  };
  Result<std::string> content = files::read_all(elf_path, files::kLargeLimit);
  if (!content) {
    return std::unexpected(fmt::format("could not read {}: {}", shown, content.error().message()));
  }
  dwarf::init_libelf();
  ElfHandle h;
  // The ELF handle reads straight from content's buffer. Content is declared before h, so it is
  // destroyed after it and stays valid for the handle's whole life.
  h.elf = elf_memory(content->data(), content->size());
  if (h.elf == nullptr) return bad_table(elf_errmsg(-1));
  if (elf_kind(h.elf) != ELF_K_ELF) return bad_table("not an ELF file");
  auto section = dwarf::find_section(h.elf, ".defmt");
  if (!section) return bad_table(section.error());
  std::optional<size_t> defmt_section;
  // Symbols refer to their section by index, so the index is kept for comparison with st_shndx. It
  // stays empty when there is no such section, which is judged later together with the version.
  if (*section != nullptr) defmt_section = elf_ndxscn(*section);

  struct Raw {
    std::string name;
    uint64_t address;
  };
  std::vector<Raw> raw;
  std::optional<std::string> version;
  std::optional<std::string> encoding;
  std::optional<std::string> conflict;
  auto read = dwarf::for_each_symbol(h.elf, [&](const GElf_Sym& sym, std::string_view name) {
    if (auto v = after_prefix(name, "_defmt_version_")) {
      if (version && *version != *v) {
        // The callback has no way to return an error, so the conflict is stored and reported after
        // the scan. Repeating the same version is accepted.
        conflict = fmt::format("it names two defmt versions, {} and {}", *version, *v);
      }
      version = std::string(*v);
    } else if (auto e = after_prefix(name, "_defmt_encoding_")) {
      encoding = std::string(*e);
    } else if (!name.starts_with("__DEFMT_MARKER") && defmt_section &&
               sym.st_shndx == *defmt_section) {
      raw.push_back(Raw{std::string(name), sym.st_value});
    }
  });
  if (!read) return bad_table(read.error());
  if (conflict) return bad_table(*conflict);

  // With neither section nor version, the file simply has no defmt data. Having one without the
  // other is reported as a damaged table by the checks that follow.
  if (!defmt_section && !version)
    return std::unexpected(fmt::format("{} has no defmt data", shown));
  if (!defmt_section) return bad_table("it names a defmt version but has no .defmt section");
  if (!version) return bad_table("its .defmt section has no version symbol");
  if (!encoding) return bad_table("it does not say how its frames are encoded");
  if (*encoding == "raw") {
    return std::unexpected(fmt::format(
        "{} uses the Raw defmt encoding; only rzcobs frames can share a port with text", shown));
  }
  if (*encoding != "rzcobs") return bad_table(fmt::format("unknown encoding {}", *encoding));

  Table table;
  for (Raw& r : raw) {
    if (!r.name.starts_with('{')) return bad_table(fmt::format("unreadable symbol {}", r.name));
    Result<json::Json> parsed = json::parse_strict(r.name);
    if (!parsed) return bad_table(fmt::format("unreadable symbol {}", r.name));
    Result<json::ObjectReader> reader = json::ObjectReader::of(*parsed, "defmt symbol");
    if (!reader) return bad_table(reader.error().message());
    Result<std::string> tag = reader->text("tag");
    Result<std::string> data = reader->text("data");
    if (!tag || !data) return bad_table(fmt::format("unreadable symbol {}", r.name));
    Tag t = tag_named(*tag);
    if (t == Tag::custom) continue;
    // The timestamp format is kept apart from the indexed entries and takes no slot. A second one
    // is an error because nothing would decide between them.
    if (t == Tag::timestamp) {
      if (table.timestamp) return bad_table("it has two timestamp formats");
      table.timestamp = make_entry(t, std::move(r.name), *data);
      continue;
    }
    // Frames carry 16-bit indices; an entry beyond that can never be named by one.
    if (r.address > 0xFFFF) continue;
    // The vector is indexed by address and padded with -1 for addresses without an entry. An entry
    // at address 5 in a vector of 3 grows it to 6, and the 16-bit limit above caps it at 65536
    // slots.
    if (table.slot_of.size() <= r.address) table.slot_of.resize(r.address + 1, -1);
    if (table.slot_of[r.address] >= 0) {
      return bad_table(fmt::format("two entries share index {}", r.address));
    }
    // The size before the push is the position the new entry will take, so these two statements
    // must stay in this order.
    table.slot_of[r.address] = static_cast<int32_t>(table.entries.size());
    table.entries.push_back(make_entry(t, std::move(r.name), *data));
  }

  // Source locations are a bonus: without readable debug information frames still decode.
  h.dwarf = dwarf_begin_elf(h.elf, DWARF_C_READ, nullptr);
  if (h.dwarf != nullptr) {
    std::unordered_set<std::string_view> symbols;
    // The views point into the entries' own strings, so entries must not be added or moved while
    // the reader is in use.
    for (const Entry& e : table.entries) symbols.insert(e.raw_symbol);
    std::unordered_map<uint64_t, Location> found;
    LocationReader reader(h.dwarf, symbols);
    if (reader.read(found)) {
      // Set once the walk completes, even if no location matched an entry. If the walk fails, the
      // partial results are discarded.
      table.locations = true;
      for (auto& [index, loc] : found) {
        // Addresses from the debug data are not limited to table slots, so both the range and the
        // empty-slot marker are tested before indexing.
        if (index < table.slot_of.size() && table.slot_of[index] >= 0) {
          table.entries[static_cast<size_t>(table.slot_of[index])].location = std::move(loc);
        }
      }
    }
  }
  return table;
}

}  // namespace korl_core::defmt
