// The defmt table of one firmware ELF: the entry of each frame index (its tag, which gives the
// level, and its parsed format string), the timestamp format, and the source locations of log
// statements when the debug information has them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/firmware/defmt/format.hpp"
#include "core/model/event.hpp"

namespace korl_core::defmt {

enum class Tag : uint8_t {
  prim,
  derived,
  bitflags,
  write,
  str,
  timestamp,
  bitflags_value,
  println,
  trace,
  debug,
  info,
  warn,
  error,
  custom,
};

// The level of a log statement's tag; nothing for the tags of nested values.
std::optional<event::Level> level_of(Tag tag);

struct Location {
  std::string module;
  std::string file;
  uint64_t line = 0;
};

struct Entry {
  Tag tag = Tag::custom;
  std::string raw_symbol;
  Format format;
  // A format with "|" is an enumeration: the firmware sends a discriminant choosing one variant.
  size_t separators = 0;
  std::vector<Format> variants;
  std::optional<Location> location;
};

struct Table {
  std::vector<Entry> entries;
  std::vector<int32_t> slot_of;  // frame index -> position in `entries`, -1 when none
  std::optional<Entry> timestamp;
  bool locations = false;

  const Entry* entry(uint64_t index) const {
    if (index >= slot_of.size() || slot_of[index] < 0) return nullptr;
    return &entries[static_cast<size_t>(slot_of[index])];
  }
  // An entry that a frame may name inside another one's arguments (not a log statement).
  const Entry* nested(uint64_t index) const {
    const Entry* e = entry(index);
    return e != nullptr && !level_of(e->tag) ? e : nullptr;
  }
};

// Fails with the sentences Frames::load gives.
std::expected<Table, std::string> load_table(const std::filesystem::path& elf_path);

}  // namespace korl_core::defmt
