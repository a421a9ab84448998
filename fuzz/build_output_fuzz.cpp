// Fuzzes what a build reads from outside korl: cargo's message lines, the firmware ELF file that
// the size measurement walks, and the partition tables and sizes of espflash.toml. The first byte
// picks the reader, so that one corpus covers all of them.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/model/size.hpp"
#include "core/project/cargo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto message = korl_core::cargo::parse_message(input);
      if (auto* d = std::get_if<korl_core::cargo::Diagnostic>(&message)) {
        (void)d->place();
        (void)d->is_summary();
      }
      break;
    }
    case 1:
      (void)korl_core::size::measure(std::string(input), "riscv32imac-unknown-none-elf");
      break;
    case 2:
      (void)korl_core::size::measure(std::string(input), "xtensa-esp32-none-elf");
      break;
    case 3:
      (void)korl_core::size::csv_table(input);
      (void)korl_core::size::parse_size(input);
      break;
    case 4:
      (void)korl_core::size::binary_table(input);
      break;
  }
  return 0;
}
