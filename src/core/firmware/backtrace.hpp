// Crash blocks printed by the firmware's panic handler: recognising them in a stream of lines,
// reading CPU exception dumps, and resolving code addresses to source frames against the
// firmware's ELF file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/event.hpp"

namespace korl_core::backtrace {

// The text without ANSI escape sequences (colour codes and other control sequences).
std::string without_ansi(std::string_view text);

// Whether a line (without escape sequences, trimmed) is the marker that opens a panic block.
bool opens_panic(std::string_view clean);

// A finished panic block: its message lines joined with "\n" and its backtrace addresses.
struct Panicked {
  std::string message;
  std::vector<uint64_t> addresses;
  bool operator==(const Panicked&) const = default;
};

// Collects one panic block at a time from the lines of one serial stream.
class Tracker {
 public:
  // Feeds one line (without its line ending); gives the block this line finished, if any.
  std::optional<Panicked> feed(std::string_view line);
  // Ends the pending block: a block whose backtrace had begun comes out, any other is dropped.
  std::optional<Panicked> flush();
  // Outside a block, where only the marker that opens one matters.
  bool idle() const { return state_ == State::idle; }

 private:
  enum class State { idle, message, backtrace };
  State state_ = State::idle;
  std::vector<std::string> lines_;
  std::vector<uint64_t> addresses_;
};

// The code addresses on one backtrace line: every "0x" token with exactly eight hex digits.
std::vector<uint64_t> addresses(std::string_view line);

// What a CPU exception dump says.
struct Exception {
  std::string kind;                 // as the dump prints it ("Load access fault", "LoadProhibited")
  std::optional<uint64_t> address;  // the faulting data address, for memory-access kinds only
  std::optional<uint64_t> pc;
  bool operator==(const Exception&) const = default;
};

// The exception a block's message describes; nothing when the message is not an exception dump.
std::optional<Exception> exception(std::string_view message);

// The value of register `name` ("PC=0x4200..." or "PC: 0x4200..."); the first qualifying
// occurrence only. (`register` itself is a reserved word in C++.)
std::optional<uint64_t> register_value(std::string_view text, std::string_view name);

// The path to show for a source file: below the project folder when it lies inside it, else as
// it is.
std::string relative(std::string_view file, const std::optional<std::filesystem::path>& root);

// The firmware's ELF file opened for address lookups. Movable, not copyable; one owner at a time
// (the DWARF reader parses lazily and is not safe to share between threads).
class Symbols {
 public:
  // Fails with "could not read the symbols in {elf}: {reason}".
  static std::expected<Symbols, std::string> load(const std::filesystem::path& elf);

  // The frames at exactly this address, innermost inlined call first; never empty.
  std::vector<event::Frame> resolve(uint64_t address,
                                    const std::optional<std::filesystem::path>& root) const;

  Symbols(Symbols&&) noexcept;
  Symbols& operator=(Symbols&&) noexcept;
  ~Symbols();

  struct Impl;

 private:
  explicit Symbols(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korl_core::backtrace
