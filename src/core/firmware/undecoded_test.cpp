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

// Texts that start as the decoder's hints do but are not one of them say nothing of what it
// lacked: a view then keeps its general words.
TEST(UndecodedFrames, OnlyTheDecodersOwnHintsTellWhatItLacked) {
  const std::string folder_hint = hint_text({Lacking::Folder, {}});
  const std::string_view not_hints[] = {
      "defmt frames are decoded with the firmware",
      "defmt frames are decoded with the firmware that sent them, and  has no built firmware: "
      "run `korl build` there, or use the project whose korl.toml names this board",
      "defmt frames are decoded with the firmware that sent them, and /w has no built firmware",
      "low battery",
  };
  for (const std::string_view text : not_hints) EXPECT_EQ(hint_of(text), std::nullopt) << text;
  EXPECT_EQ(hint_of(folder_hint + "."), std::nullopt);
  EXPECT_EQ(hint_of(folder_hint), Hint{});
  // A folder whose name has the words of another hint in it is still the folder.
  const Hint odd{Lacking::Firmware, "/w/the firmware built in x"};
  EXPECT_EQ(hint_of(hint_text(odd)), odd);
}

}  // namespace
}  // namespace korl_core::decode
