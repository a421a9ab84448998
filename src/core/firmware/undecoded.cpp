#include "core/firmware/undecoded.hpp"

#include <cstddef>

namespace korl_core::decode {

Undecoded undecoded(const event::Warning& warning) {
  std::string_view text = warning.message;
  if (text.starts_with(kHintPrefix)) return Undecoded::Hint;
  if (!text.starts_with(kFramePrefix)) return Undecoded::None;
  text.remove_prefix(kFramePrefix.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || !text.substr(digits).starts_with(" bytes")) return Undecoded::None;
  text.remove_prefix(digits + 6);
  if (text == kWithoutFirmware) return Undecoded::WithoutFirmware;
  if (text == kAgainstFirmware) return Undecoded::AgainstFirmware;
  return Undecoded::None;
}

}  // namespace korl_core::decode
