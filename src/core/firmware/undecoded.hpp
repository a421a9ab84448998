// The decoder's words for a defmt frame it cannot decode, and their reading back: a view that
// tallies such frames rather than show a row for each knows them by these words alone, since a
// recording keeps only a warning's text.
#pragma once

#include <optional>
#include <string>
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

// What a hint says the decoder lacked: a view that is not a terminal says in its own words what
// gets the frames decoded there, since "--dir" and `korl build` are a terminal's answers.
enum class Lacking {
  Folder,    // no folder was given: the board's project is unknown
  Project,   // the folder holds no project
  Firmware,  // the project has no built firmware
  Defmt,     // the project's built firmware does not log with defmt
};
struct Hint {
  Lacking lacking = Lacking::Folder;
  std::string folder;  // the folder the decoder was pointed at; empty for Lacking::Folder
  bool operator==(const Hint&) const = default;
};
// The hint's text, which starts with kHintPrefix.
std::string hint_text(const Hint& hint);
// The hint a text of hint_text's is; nothing for any other text.
std::optional<Hint> hint_of(std::string_view text);

}  // namespace korl_core::decode
