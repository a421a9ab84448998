// A small defmt encoder for tests: builds a real RISC-V ELF whose .defmt table and debug
// information record the given log statements (compiled and linked with the cross toolchain), and
// encodes frames against it the way firmware sends them over a serial port.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korl_test {

// One entry of the firmware's defmt table.
struct DefmtEntry {
  std::string tag;                   // "defmt_info", "defmt_println", "defmt_prim", ...
  std::string format;                // the format string, as the macro recorded it
  std::string module = "app";        // namespaces around the statement ("app::net")
  std::string file = "src/main.rs";  // as the compiler saw it, relative to the build folder
  uint32_t line = 1;
};

struct DefmtOptions {
  std::string encoding = "rzcobs";  // the value of the _defmt_encoding_ symbol; empty for none
  bool version = true;              // whether the _defmt_version_ symbol is there
  bool debug_info = true;           // whether the statements' debug records are compiled in
  // Application code linked in beside the table, standing for the firmware's Rust: C++ files
  // compiled with debug information into compile units marked as Rust. Their line directives name
  // the Rust files (relative to the build folder) and their assembler names Rust's mangled paths.
  std::vector<std::filesystem::path> sources;
};

class DefmtFirmware {
 public:
  // Compiles one translation unit per entry and links them in `dir`; fails the calling test
  // (and returns a firmware whose `elf` does not exist) when the toolchain does. Entry i gets
  // frame index i + 1.
  static DefmtFirmware build(const std::filesystem::path& dir,
                             const std::vector<DefmtEntry>& entries,
                             const DefmtOptions& options = {});

  std::filesystem::path elf;
  std::filesystem::path root;  // the build folder: source paths lie inside it
  static uint16_t index(size_t entry) { return static_cast<uint16_t>(entry + 1); }
};

// The decoded bytes of one frame: little-endian fields appended in the order of the wire.
class DefmtPayload {
 public:
  explicit DefmtPayload(uint16_t index) { u16(index); }
  DefmtPayload& u8(uint8_t v) { return le(v, 1); }
  DefmtPayload& u16(uint16_t v) { return le(v, 2); }
  DefmtPayload& u32(uint32_t v) { return le(v, 4); }
  DefmtPayload& u64(uint64_t v) { return le(v, 8); }
  DefmtPayload& i8(int8_t v) { return le(static_cast<uint8_t>(v), 1); }
  DefmtPayload& i16(int16_t v) { return le(static_cast<uint16_t>(v), 2); }
  DefmtPayload& i32(int32_t v) { return le(static_cast<uint32_t>(v), 4); }
  DefmtPayload& i64(int64_t v) { return le(static_cast<uint64_t>(v), 8); }
  DefmtPayload& f32(float v);
  DefmtPayload& f64(double v);
  DefmtPayload& boolean(bool v) { return u8(v ? 1 : 0); }
  // A length-prefixed (u32) string or byte slice.
  DefmtPayload& str(std::string_view s);
  DefmtPayload& raw(std::span<const uint8_t> bytes);
  DefmtPayload& raw(std::string_view bytes);

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  DefmtPayload& le(uint64_t v, int n);
  std::vector<uint8_t> bytes_;
};

// rzCOBS encoding of one frame (no terminator).
std::vector<uint8_t> rzcobs_encode(std::span<const uint8_t> data);
// A frame as it appears on the port: 0xFF 0x00, the rzCOBS bytes, 0x00.
std::vector<uint8_t> defmt_wire(std::span<const uint8_t> payload);

}  // namespace korl_test
