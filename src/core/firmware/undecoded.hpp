// The decoder's words for a defmt frame it cannot decode, and their reading back: a view that
// tallies such frames rather than show a row for each knows them by these words alone, since a
// recording keeps only a warning's text.
#pragma once

#include <string_view>

#include "core/model/event.hpp"

namespace korl_core::decode {

// kFramePrefix, the frame's length and " bytes", then one of the two endings.
inline constexpr std::string_view kFramePrefix = "a defmt frame (";
inline constexpr std::string_view kWithoutFirmware = ") could not be decoded without the firmware";
inline constexpr std::string_view kAgainstFirmware = ") did not decode against the firmware";
// How every hint about getting frames decoded starts, once per decoder; the rest says what the
// decoder was given and lacks.
inline constexpr std::string_view kHintPrefix = "defmt frames are decoded with the firmware";

// Which of those words a warning is.
enum class Undecoded { None, WithoutFirmware, AgainstFirmware, Hint };
Undecoded undecoded(const event::Warning& warning);

}  // namespace korl_core::decode
