/*
 * Recognises a panic in a device's printed output and turns its addresses into functions and
 * source lines. Tracker is fed line by line, cleans each line and collects the message and then
 * the backtrace addresses until another line ends them, when flush hands both over. From the
 * collected message, exception extracts the kind, the program counter and, for memory faults, the
 * address concerned. Symbols::load opens the firmware ELF once, and resolve then looks each
 * address up in the DWARF data first and in the symbol table if that gives nothing.
 */
#include "core/firmware/backtrace.hpp"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
// libiberty would redeclare basename(), which the C library already declares for C++.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

#include "core/base/files.hpp"
#include "core/sys/dwarf.hpp"
#include "core/base/text.hpp"

namespace korl_core::backtrace {

namespace {

constexpr char kEsc = '\x1b';
constexpr size_t kMaxMessageLines = 50;

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trims ASCII and Unicode white space from both ends.
std::string_view trim_space(std::string_view s);

// Length of the white-space character starting at `i` (Unicode White_Space), or 0.
size_t space_length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (is_ascii_space(s[i])) return 1;
  if (c < 0x80) return 0;
  // Reads as 0 past the end, so a multi-byte character cut off by the end of the text matches none
  // of the patterns below.
  auto at = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;     // OGHAM SPACE MARK
  if (c == 0xE2 && at(1) == 0x80) {
    unsigned char d = at(2);
    // The third byte selects U+2000 to U+200A, the line and paragraph separators U+2028 and
    // U+2029, and the narrow no-break space U+202F.
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // MEDIUM MATHEMATICAL SPACE
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // IDEOGRAPHIC SPACE
  return 0;
}

std::string_view trim_leading_space(std::string_view s);

std::string_view trim_space(std::string_view s) {
  s = trim_leading_space(s);
  // Walk forward to find the last non-space character; white space can be multi-byte.
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = space_length(s, i);
    if (n == 0) {
      // Moves one byte at a time, also through longer characters. Their continuation bytes lie
      // between 0x80 and 0xBF, which space_length does not accept as a first byte, so none is
      // mistaken for white space. Inner spaces survive because `end` moves again at the next
      // non-space byte.
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return s.substr(0, end);
}

std::string_view trim_leading_space(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = space_length(s, begin);
    if (n == 0) break;
    begin += n;
  }
  return s.substr(begin);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The text between the first and the second "'" of a line.
std::optional<std::string> quoted_kind(std::string_view line) {
  size_t open = line.find('\'');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = line.find('\'', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(open + 1, close - open - 1));
}

// ---- ELF and DWARF ---------------------------------------------------------------------------

enum class Language { unknown, rust, cpp, other };

Language language_of(Dwarf_Die* cu) {
  int lang = dwarf_srclang(cu);
  switch (lang) {
    case -1:
      // dwarf_srclang gives -1 when the unit names no language; demangle then lets the library
      // detect the scheme, whereas names of `other` languages are left as they are.
      return Language::unknown;
    case DW_LANG_Rust:
      return Language::rust;
    case DW_LANG_C_plus_plus:
    case DW_LANG_C_plus_plus_03:
    case DW_LANG_C_plus_plus_11:
    case DW_LANG_C_plus_plus_14:
      return Language::cpp;
    default:
      return Language::other;
  }
}

std::string demangle(std::string_view raw, Language lang) {
  std::string name = text::lossy_utf8(raw);
  int options = 0;
  switch (lang) {
    case Language::rust:
      options = DMGL_RUST;
      break;
    case Language::cpp:
      options = DMGL_GNU_V3 | DMGL_PARAMS | DMGL_ANSI;
      break;
    case Language::unknown:
      options = DMGL_AUTO | DMGL_PARAMS | DMGL_ANSI;
      break;
    case Language::other:
      return name;
  }
  char* out = cplus_demangle(name.c_str(), options);
  // Null means the name is not mangled in the chosen scheme, so it is returned as it was.
  if (out == nullptr) return name;
  std::string result(out);
  // The library allocates the result with malloc, so it has to be released with free.
  std::free(out);
  return result;
}

std::optional<std::string> function_name(Dwarf_Die* die, Language lang) {
  // The linkage name is preferred because it holds the full path of the function, while DW_AT_name
  // is just its last part. An inlined scope usually has neither itself; attr_string finds them
  // through its abstract origin.
  const char* linkage = dwarf::attr_string(die, DW_AT_linkage_name);
  if (linkage == nullptr) linkage = dwarf::attr_string(die, DW_AT_MIPS_linkage_name);
  if (linkage != nullptr) return demangle(linkage, lang);
  const char* name = dwarf::attr_string(die, DW_AT_name);
  if (name == nullptr) return std::nullopt;
  // A plain DW_AT_name is already the source name; it is only mangled in odd producers.
  return demangle(name, lang);
}

struct ElfSymbol {
  uint64_t address;
  uint64_t size;
  bool function;
  std::string name;
};

}  // namespace

// ---- text helpers ------------------------------------------------------------------------------

std::string without_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != kEsc) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      // Skips an escape sequence up to its final byte, which lies between 0x40 and 0x7E. For ESC
      // `[1;31mError` the scan stops at `m`, and copying goes on with `Error`.
      while (j < text.size()) {
        auto b = static_cast<unsigned char>(text[j]);
        if (b >= 0x40 && b <= 0x7E) break;
        ++j;
      }
      if (j >= text.size()) return out;  // unterminated: the rest goes
      i = j + 1;
      continue;
    }
    ++i;  // a lone ESC goes; the next character is judged on its own
  }
  return out;
}

// Expects a line without escape sequences or leading white space, because the equals signs must be
// its very first characters.
bool opens_panic(std::string_view clean) {
  return clean.starts_with("====") && clean.find("PANIC") != std::string_view::npos;
}

// Gives a panic only when a line arrives that ends its backtrace. If the output stops right after
// the addresses, the panic stays inside until flush is called, so the caller has to flush at the
// end of the output.
std::optional<Panicked> Tracker::feed(std::string_view line) {
  // Outside a panic only a marker matters, and nearly every line is plain output: a line without
  // escape sequences is looked at where it is, with no copy. Trailing white space cannot hold the
  // marker, so the leading trim alone decides.
  if (state_ == State::idle && line.find(kEsc) == std::string_view::npos) {
    if (opens_panic(trim_leading_space(line))) state_ = State::message;
    return std::nullopt;
  }
  std::string cleaned = without_ansi(line);
  std::string_view clean = trim_space(cleaned);
  switch (state_) {
    case State::idle:
      if (opens_panic(clean)) state_ = State::message;
      return std::nullopt;
    case State::message:
      if (clean.empty()) return std::nullopt;
      if (clean == "Backtrace:") {
        state_ = State::backtrace;
        return std::nullopt;
      }
      lines_.emplace_back(clean);
      // The 51st message line without a `Backtrace:` gives the panic up. This bounds the memory
      // used when a marker was seen but no backtrace ever follows.
      if (lines_.size() > kMaxMessageLines) {
        lines_.clear();
        addresses_.clear();
        state_ = State::idle;
      }
      return std::nullopt;
    case State::backtrace: {
      std::vector<uint64_t> found = addresses(clean);
      // Any line with at least one address belongs to the backtrace, whatever else it contains.
      // Blank lines in between are skipped and do not end it.
      if (!found.empty()) {
        addresses_.insert(addresses_.end(), found.begin(), found.end());
        return std::nullopt;
      }
      if (clean.empty()) return std::nullopt;
      std::optional<Panicked> done = flush();
      // The line that ends one panic may open the next. This has to come after flush, which sets
      // the state back to idle.
      if (opens_panic(clean)) state_ = State::message;
      return done;
    }
  }
  return std::nullopt;
}

// Hands over what was collected, but only once `Backtrace:` has been seen; a message cut off
// before that is dropped. The tracker is empty and idle afterwards in every case, so calling it
// again gives nothing.
std::optional<Panicked> Tracker::flush() {
  std::optional<Panicked> result;
  if ((!lines_.empty() || !addresses_.empty()) && state_ == State::backtrace) {
    Panicked p;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i > 0) p.message.push_back('\n');
      p.message += lines_[i];
    }
    p.addresses = std::move(addresses_);
    result = std::move(p);
  }
  lines_.clear();
  // Also needed after the move above, which leaves the vector's content unspecified.
  addresses_.clear();
  state_ = State::idle;
  return result;
}

// Splits the line at colons and white space and keeps the pieces that are exactly `0x` and eight
// hex digits. `0x42001234:0x3fc90000` gives two addresses, while `0x4200` or an address with a
// comma attached gives none.
std::vector<uint64_t> addresses(std::string_view line) {
  std::vector<uint64_t> out;
  size_t i = 0;
  while (i <= line.size()) {
    size_t start = i;
    size_t sep = 0;
    while (i < line.size()) {
      if (line[i] == ':') {
        sep = 1;
        break;
      }
      sep = space_length(line, i);
      if (sep > 0) break;
      ++i;
    }
    std::string_view piece = line.substr(start, i - start);
    if (piece.size() == 10 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X')) {
      uint64_t value = 0;
      bool ok = true;
      for (size_t k = 2; k < 10; ++k) {
        int d = hex_digit(piece[k]);
        if (d < 0) {
          ok = false;
          break;
        }
        value = (value << 4) | static_cast<uint64_t>(d);
      }
      if (ok) out.push_back(value);
    }
    // Leaves at the end of the line, also for an empty line, which takes one pass with an empty
    // piece. Beyond this point the scan stopped at a separator, so `sep` is at least 1 and the
    // loop advances.
    if (i >= line.size()) break;
    i += sep;
  }
  return out;
}

// Finds `name` as a whole word directly followed by `=` or `:` and reads the hex or decimal number
// after it. White space before the number is accepted only after a colon. The first place where
// the name fits decides: if no digits follow, or the number exceeds 64 bits, there is no value and
// the search does not go on.
std::optional<uint64_t> register_value(std::string_view text, std::string_view name) {
  if (name.empty()) return std::nullopt;
  size_t from = 0;
  while (true) {
    size_t at = text.find(name, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    // Keeps a short name from matching the tail of a longer one: looking for `PC` must not stop at
    // `EPC=`. The search then resumes one character further on.
    if (at > 0 && is_word_char(text[at - 1])) continue;
    size_t after = at + name.size();
    if (after >= text.size() || (text[after] != '=' && text[after] != ':')) continue;
    std::string_view value = text.substr(after + 1);
    if (text[after] == ':') value = trim_leading_space(value);
    uint64_t result = 0;
    size_t digits = 0;
    if (value.starts_with("0x")) {
      for (size_t k = 2; k < value.size(); ++k) {
        int d = hex_digit(value[k]);
        if (d < 0) break;
        // Another digit shifts the value by four bits, so the top four must still be zero. Leading
        // zeros are harmless, but a 17th significant digit is refused.
        if (result > (UINT64_MAX >> 4)) return std::nullopt;
        result = (result << 4) | static_cast<uint64_t>(d);
        ++digits;
      }
    } else {
      for (char c : value) {
        if (c < '0' || c > '9') break;
        auto d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, as result * 10 + d would otherwise wrap round without notice.
        if (result > (UINT64_MAX - d) / 10) return std::nullopt;
        result = result * 10 + d;
        ++digits;
      }
    }
    if (digits == 0) return std::nullopt;
    return result;
  }
}

// Understands two layouts: the RISC-V one, with registers `mepc` and `mtval`, and the Xtensa one,
// with `PC` and `EXCVADDR`. The RISC-V form is looked for in all lines first. A heading without a
// quoted kind ends the search with no result.
std::optional<Exception> exception(std::string_view message) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= message.size()) {
    size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(trim_leading_space(line));
    if (end == message.size()) break;
    start = end + 1;
  }

  for (std::string_view line : lines) {
    if (!line.starts_with("Exception '")) continue;
    std::optional<std::string> kind = quoted_kind(line);
    if (!kind) return std::nullopt;
    // The RISC-V registers are read from the heading line alone, whereas the Xtensa branch
    // searches the whole message, so its registers may stand on other lines.
    Exception e{*kind, std::nullopt, register_value(line, "mepc")};
    std::string lower = text::to_lower_ascii(*kind);
    // mtval is a memory address only for some causes; for an illegal instruction, for example, it
    // can hold the instruction itself. The address is therefore left unset for other kinds.
    if (contains(lower, "fault") || contains(lower, "misaligned")) {
      e.address = register_value(line, "mtval");
    }
    return e;
  }
  for (std::string_view line : lines) {
    if (!line.starts_with("Exception occurred on ")) continue;
    std::optional<std::string> kind = quoted_kind(line);
    if (!kind) return std::nullopt;
    Exception e{*kind, std::nullopt, register_value(message, "PC")};
    std::string lower = text::to_lower_ascii(*kind);
    // Matched in lower case anywhere in the kind, so `LoadProhibited` is taken as a memory access
    // by `load`. For kinds with none of these words EXCVADDR is not reported.
    for (std::string_view word : {"load", "store", "fetch", "tlb", "pif"}) {
      if (contains(lower, word)) {
        e.address = register_value(message, "EXCVADDR");
        break;
      }
    }
    return e;
  }
  return std::nullopt;
}

// Shortens a path below `root` and returns any other path unchanged. Whole components are
// compared, not characters: with root `/work/app`, `/work/app/src/main.rs` becomes `src/main.rs`,
// but `/work/app2/main.rs` stays. Dots such as `..` are not resolved.
std::string relative(std::string_view file, const std::optional<std::filesystem::path>& root) {
  if (!root || root->empty()) return std::string(file);
  auto components = [](std::string_view p) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    // The leading slash is a component of its own, so an absolute path never matches a relative
    // root. Doubled and trailing slashes vanish, as empty parts are skipped.
    if (!p.empty() && p[0] == '/') parts.emplace_back("/");
    while (i < p.size()) {
      size_t j = p.find('/', i);
      if (j == std::string_view::npos) j = p.size();
      if (j > i) parts.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    return parts;
  };
  // Held in a variable because the components are views into it.
  std::string root_text = root->string();
  std::vector<std::string_view> base = components(root_text);
  std::vector<std::string_view> path = components(file);
  if (base.empty() || path.size() <= base.size()) return std::string(file);
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i] != path[i]) return std::string(file);
  }
  std::string rest;
  for (size_t i = base.size(); i < path.size(); ++i) {
    if (!rest.empty()) rest.push_back('/');
    rest += path[i];
  }
  return rest;
}

// ---- Symbols ----------------------------------------------------------------------------------

struct Symbols::Impl {
  int fd = -1;
  Elf* elf = nullptr;
  Dwarf* dwarf = nullptr;
  std::vector<ElfSymbol> symbols;  // sorted by address
  std::vector<Dwarf_Off> units;    // CU DIE offsets, for addresses the range tables miss

  // Releases in the reverse order of opening, since the DWARF handle reads through the ELF handle,
  // and that one through the file descriptor.
  ~Impl() {
    if (dwarf != nullptr) dwarf_end(dwarf);
    if (elf != nullptr) elf_end(elf);
    if (fd >= 0) close(fd);
  }

  // Tries the quick address lookup first and then asks every unit in turn. `cu` may be overwritten
  // by a failed try, so it is meaningful only when the result is true.
  bool find_unit(uint64_t address, Dwarf_Die* cu) const {
    if (dwarf == nullptr) return false;
    if (dwarf_addrdie(dwarf, address, cu) != nullptr) return true;
    for (Dwarf_Off off : units) {
      if (dwarf_offdie(dwarf, off, cu) != nullptr && dwarf_haspc(cu, address) > 0) return true;
    }
    return false;
  }

  // Gives one frame for each function at the address, innermost first. `file` and `line` always
  // hold the position for the next frame: the line table supplies the first, and each inlined
  // scope then supplies its caller's. If `b` is inlined into `a`, the frame of `b` gets the
  // line-table position and the frame of `a` gets the place where it calls `b`.
  std::vector<event::Frame> from_dwarf(uint64_t address,
                                       const std::optional<std::filesystem::path>& root) const {
    std::vector<event::Frame> frames;
    Dwarf_Die cu;
    if (!find_unit(address, &cu)) return frames;
    Language lang = language_of(&cu);

    std::optional<std::string> file;
    std::optional<uint32_t> line;
    if (Dwarf_Line* l = dwarf_getsrc_die(&cu, address); l != nullptr) {
      if (const char* src = dwarf_linesrc(l, nullptr, nullptr); src != nullptr) {
        file = relative(dwarf::source_path(&cu, src), root);
        int n = 0;
        if (dwarf_lineno(l, &n) == 0 && n > 0) line = static_cast<uint32_t>(n);
      }
    }

    // dwarf_getscopes follows an inlined body to where it was defined, not to its caller; the
    // chain of concrete DIEs around the innermost function scope gives the callers.
    Dwarf_Die* found = nullptr;
    int found_count = dwarf_getscopes(&cu, address, &found);
    Dwarf_Die* scopes = nullptr;
    int count = 0;
    for (int i = 0; i < found_count; ++i) {
      int tag = dwarf_tag(&found[i]);
      // The scopes run from the innermost outwards and can begin with plain lexical blocks, which
      // are passed over here.
      if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram) {
        count = dwarf_getscopes_die(&found[i], &scopes);
        break;
      }
    }
    // The second lookup allocated its own array, so this one can go. Both pointers start as null,
    // which makes freeing them harmless when a lookup finds nothing.
    std::free(found);
    Dwarf_Files* files = nullptr;
    size_t file_count = 0;
    bool have_files = dwarf_getsrcfiles(&cu, &files, &file_count) == 0;
    for (int i = 0; i < count; ++i) {
      Dwarf_Die* scope = &scopes[i];
      int tag = dwarf_tag(scope);
      if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
      frames.push_back(event::Frame{address, function_name(scope, lang), file, file ? line : std::nullopt});
      // A subprogram is a real function, not an inlined copy, so the chain of callers known from
      // the debug information ends here.
      if (tag == DW_TAG_subprogram) break;
      // The caller's location is where this inlined body was called from.
      file.reset();
      line.reset();
      Dwarf_Attribute attr;
      Dwarf_Word index = 0;
      // The index comes from the ELF file, so it is checked against the size of the unit's file
      // table before use.
      if (have_files && dwarf_attr(scope, DW_AT_call_file, &attr) != nullptr &&
          dwarf_formudata(&attr, &index) == 0 && index < file_count) {
        if (const char* src = dwarf_filesrc(files, index, nullptr, nullptr); src != nullptr) {
          file = relative(dwarf::source_path(&cu, src), root);
        }
      }
      Dwarf_Word call_line = 0;
      if (file && dwarf_attr(scope, DW_AT_call_line, &attr) != nullptr &&
          dwarf_formudata(&attr, &call_line) == 0 && call_line > 0 && call_line <= UINT32_MAX) {
        line = static_cast<uint32_t>(call_line);
      }
    }
    std::free(scopes);
    if (frames.empty() && file) {
      // Line information without a function record (hand-written assembly, for instance).
      frames.push_back(event::Frame{address, std::nullopt, file, line});
    }
    return frames;
  }

  event::Frame from_symbol_table(uint64_t address) const {
    event::Frame frame{address, std::nullopt, std::nullopt, std::nullopt};
    // Symbols are sorted by address; look at every one that starts at or before the address and
    // prefer a function symbol, then the tightest fit.
    auto end = std::upper_bound(symbols.begin(), symbols.end(), address,
                                [](uint64_t a, const ElfSymbol& s) { return a < s.address; });
    const ElfSymbol* best = nullptr;
    for (auto it = symbols.begin(); it != end; ++it) {
      // The subtraction cannot wrap, because everything before `end` starts at or below the
      // address. A symbol covers its start but not start + size: 0x100 with size 0x10 holds 0x10F,
      // not 0x110.
      if (address - it->address >= it->size) continue;
      if (best == nullptr || (it->function && !best->function) ||
          (it->function == best->function && it->size < best->size)) {
        best = &*it;
      }
    }
    // `.L` marks assembler-local labels, which say nothing to a reader, so the frame then keeps
    // only its address.
    if (best != nullptr && !best->name.starts_with(".L")) {
      frame.function = demangle(best->name, Language::unknown);
    }
    return frame;
  }
};

Symbols::Symbols(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Symbols::Symbols(Symbols&&) noexcept = default;
Symbols& Symbols::operator=(Symbols&&) noexcept = default;
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Symbols::~Symbols() = default;

std::expected<Symbols, std::string> Symbols::load(const std::filesystem::path& elf_path) {
  dwarf::init_libelf();
  auto fail = [&](std::string_view reason) {
    return std::unexpected(
        fmt::format("could not read the symbols in {}: {}", elf_path.string(), reason));
  };
  // Owns each handle from the moment it is stored, so every early return below closes whatever has
  // been opened by then.
  auto impl = std::make_unique<Impl>();
  // A FIFO or a device named as the firmware would block the open or never end.
  auto opened = files::open_regular(elf_path, files::kLargeLimit);
  if (!opened) return fail(opened.error().message());
  impl->fd = opened->release();
  impl->elf = elf_begin(impl->fd, ELF_C_READ_MMAP, nullptr);
  if (impl->elf == nullptr) return fail(elf_errmsg(-1));
  if (elf_kind(impl->elf) != ELF_K_ELF) return fail("not an ELF file");
  GElf_Ehdr ehdr;
  if (gelf_getehdr(impl->elf, &ehdr) == nullptr) return fail(elf_errmsg(-1));

  auto debug_info = dwarf::find_section(impl->elf, ".debug_info");
  if (!debug_info) return fail(debug_info.error());
  auto read = dwarf::for_each_symbol(
      impl->elf,
      [&](const GElf_Sym& sym, std::string_view name) {
        int type = GELF_ST_TYPE(sym.st_info);
        // Keeps only symbols that can cover an address: sections and source file names are not
        // code or data of their own, undefined symbols live elsewhere, and one without a size
        // contains no address.
        if (type == STT_SECTION || type == STT_FILE || sym.st_shndx == SHN_UNDEF ||
            sym.st_size == 0) {
          return;
        }
        impl->symbols.push_back(
            ElfSymbol{sym.st_value, sym.st_size, type == STT_FUNC, std::string(name)});
      });
  if (!read) return fail(read.error());
  // from_symbol_table relies on this order for its binary search.
  std::sort(impl->symbols.begin(), impl->symbols.end(),
            [](const ElfSymbol& a, const ElfSymbol& b) { return a.address < b.address; });

  // An ELF without debug information still has its symbol table to go by.
  if (*debug_info != nullptr) {
    impl->dwarf = dwarf_begin_elf(impl->elf, DWARF_C_READ, nullptr);
    if (impl->dwarf == nullptr) return fail(dwarf_errmsg(-1));
    Dwarf_Off off = 0;
    Dwarf_Off next = 0;
    size_t header_size = 0;
    while (dwarf_nextcu(impl->dwarf, off, &next, &header_size, nullptr, nullptr, nullptr) == 0) {
      // The unit's top DIE comes right after its header, so this sum is the offset that find_unit
      // passes to dwarf_offdie.
      impl->units.push_back(off + header_size);
      off = next;
    }
  }
  return Symbols(std::move(impl));
}

// Never gives an empty list: an address that nothing covers still yields one frame with just the
// address. Frames from the symbol table have no file or line.
std::vector<event::Frame> Symbols::resolve(
    uint64_t address, const std::optional<std::filesystem::path>& root) const {
  std::vector<event::Frame> frames = impl_->from_dwarf(address, root);
  if (frames.empty()) frames.push_back(impl_->from_symbol_table(address));
  return frames;
}

}  // namespace korl_core::backtrace
