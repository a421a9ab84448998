#include "core/firmware/undecoded.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace korl_core::decode {
namespace {

// The desktop tallies these warnings from their text, which is all a recording keeps of them:
// the decoder's own words are told apart from anything else a warning may say.
TEST(UndecodedFrames, UndecodedFrameWarningsAreReadBackFromTheirText) {
  const std::string mismatch =
      "a defmt frame did not decode against /w/fw.elf; the board may be running a different "
      "build. Showing raw bytes from here on.";
  const std::pair<std::string, Undecoded> cases[] = {
      {"a defmt frame (12 bytes) could not be decoded without the firmware",
       Undecoded::WithoutFirmware},
      {"a defmt frame (7 bytes) did not decode against the firmware", Undecoded::AgainstFirmware},
      {"defmt frames are decoded with the firmware that sent them, and /w has no built "
       "firmware: run `korl build` there, or use the project whose korl.toml names this board",
       Undecoded::Hint},
      {"this project logs with defmt but has no release binary to decode the frames with; run "
       "`korl build`, or pass --dir. Showing raw bytes.",
       Undecoded::None},
      // The first word of a mismatch explains it: a row of its own.
      {mismatch, Undecoded::None},
      {"a defmt frame ( bytes) could not be decoded without the firmware", Undecoded::None},
      {"a defmt frame (12 bytes) could not be decoded without the firmware!", Undecoded::None},
      {"low battery", Undecoded::None},
  };
  for (const auto& [text, kind] : cases) {
    EXPECT_EQ(undecoded(event::Warning{text}), kind) << text;
  }
}

}  // namespace
}  // namespace korl_core::decode
