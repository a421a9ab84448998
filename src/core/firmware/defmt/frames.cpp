/*
 * Turns one delimited frame into a log line, using the table loaded from a firmware's ELF file.
 * Impl::decode undoes the rzCOBS encoding, reads the entry index, decodes the arguments into args
 * and renders them into text. The wire fixes the order of reads: index, then timestamp if the
 * table has one, then the entry's own arguments. Failure at one of these steps gives nullopt,
 * never a partial line.
 */
#include <cstring>

#include "core/firmware/backtrace.hpp"
#include "core/firmware/defmt.hpp"
#include "core/firmware/defmt/args.hpp"
#include "core/firmware/defmt/render.hpp"
#include "core/firmware/defmt/table.hpp"

namespace korl_core::defmt {

struct Frames::Impl {
  Table table;

  // Scratch reused across frames so that decoding a frame allocates little.
  mutable std::vector<uint8_t> bytes;
  // decode is const yet writes these buffers, so calls on the same Frames must not run at the same
  // time.
  mutable std::vector<Arg> args;
  mutable std::string text;
  // Location texts for the last project folder asked for.
  mutable std::optional<std::filesystem::path> shown_root;
  mutable bool shown_valid = false;
  mutable std::vector<std::string> shown;

  // Returns null for an entry without a location. The pointer refers to the cache and holds until
  // a call with a different root rebuilds it.
  const std::string* location_text(size_t slot,
                                   const std::optional<std::filesystem::path>& root) const {
    if (!shown_valid || shown_root != root) {
      shown.assign(table.entries.size(), std::string());
      for (size_t i = 0; i < table.entries.size(); ++i) {
        if (const auto& loc = table.entries[i].location) {
          shown[i] = backtrace::relative(loc->file, root) + ":" + std::to_string(loc->line);
        }
      }
      shown_root = root;
      shown_valid = true;
    }
    return table.entries[slot].location ? &shown[slot] : nullptr;
  }

  std::optional<event::Line> decode(std::span<const uint8_t> frame,
                                    const std::optional<std::filesystem::path>& root) const {
    // The frame runs up to its terminator; zero bytes before it are padding.
    size_t first = 0;
    while (first < frame.size() && frame[first] == 0) ++first;
    frame = frame.subspan(first);
    const void* zero = frame.empty() ? nullptr : std::memchr(frame.data(), 0, frame.size());
    if (zero != nullptr) {
      frame = frame.first(static_cast<size_t>(static_cast<const uint8_t*>(zero) - frame.data()));
    }
    if (!rzcobs_decode(frame, bytes)) return std::nullopt;

    Reader r{bytes.data(), bytes.data() + bytes.size()};
    uint16_t index = 0;
    if (!r.le(index)) return std::nullopt;
    args.clear();
    uint32_t base = 0;
    ArgDecoder decoder(table, args);
    // The timestamp is never rendered, but its bytes must be consumed, or the entry's arguments
    // would be read from the wrong place.
    if (table.timestamp && (!table.timestamp->format.valid ||
                            !decoder.decode_args(r, table.timestamp->format, base, 0))) {
      return std::nullopt;
    }
    // slot_of maps a wire index to a position in entries; a negative value means that the index
    // names no entry there.
    if (index >= table.slot_of.size() || table.slot_of[index] < 0) return std::nullopt;
    auto slot = static_cast<size_t>(table.slot_of[index]);
    const Entry& e = table.entries[slot];
    if (!e.format.valid || !decoder.decode_args(r, e.format, base, 0)) return std::nullopt;
    text.clear();
    if (!Renderer(args).format_into(text, e.format, base, nullptr, 0)) return std::nullopt;

    event::Line line;
    line.text = text;
    line.level = level_of(e.tag);
    if (const std::string* where = location_text(slot, root)) {
      line.module = e.location->module;
      line.location = *where;
    }
    return line;
  }
};

// Needs no table: it checks the encoding and that the two index bytes are there. Unlike decode, it
// does not strip padding or a terminator first.
bool well_formed(std::span<const uint8_t> frame) {
  std::vector<uint8_t> decoded;
  return !frame.empty() && rzcobs_decode(frame, decoded) && decoded.size() >= sizeof(uint16_t);
}

// These members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from Frames has no Impl and must not be queried.
Frames::Frames(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Frames::Frames(Frames&&) noexcept = default;
Frames& Frames::operator=(Frames&&) noexcept = default;
Frames::~Frames() = default;

bool Frames::has_locations() const {
  return impl_->table.locations;
}

std::optional<event::Line> Frames::decode(std::span<const uint8_t> frame,
                                          const std::optional<std::filesystem::path>& root) const {
  return impl_->decode(frame, root);
}

std::expected<Frames, std::string> Frames::load(const std::filesystem::path& elf_path) {
  auto table = load_table(elf_path);
  if (!table) return std::unexpected(std::move(table).error());
  auto impl = std::make_unique<Impl>();
  impl->table = std::move(*table);
  return Frames(std::move(impl));
}

}  // namespace korl_core::defmt
