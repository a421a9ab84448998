/*
 * Turns warning texts back into what they say about undecoded frames. One path sorts a warning by
 * its fixed opening and ending; the other writes hints and reads them back from a shared table of
 * words, so both directions change together. Rewording that table leaves hints recorded earlier
 * unreadable here.
 */
#include "core/firmware/undecoded.hpp"

#include <array>
#include <cstddef>

namespace korl_core::decode {

Undecoded undecoded(const event::Warning& warning) {
  std::string_view text = warning.message;
  // The prefix alone decides, so a text can count as Hint here while hint_of finds nothing in it.
  if (text.starts_with(kHintPrefix)) return Undecoded::Hint;
  if (!text.starts_with(kFramePrefix)) return Undecoded::None;
  text.remove_prefix(kFramePrefix.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || !text.substr(digits).starts_with(" bytes")) return Undecoded::None;
  // The 6 is the length of " bytes": for "12 bytes) could not…" this drops 8 characters and leaves
  // the text from ")", where both endings start.
  text.remove_prefix(digits + 6);
  if (text == kWithoutFirmware) return Undecoded::WithoutFirmware;
  if (text == kAgainstFirmware) return Undecoded::AgainstFirmware;
  return Undecoded::None;
}

namespace {

// A hint's text is `head`, the folder, then `tail`; the one without a folder is `head` alone.
struct Words {
  Lacking lacking;
  std::string head;
  std::string tail;
};

// In the order of Lacking.
const std::array<Words, 4>& hint_words() {
  static const std::array<Words, 4> words = [] {
    const std::string prefix(kHintPrefix);
    const std::string whose = "the project whose korl.toml names this board";
    return std::array<Words, 4>{{
        {Lacking::Folder,
         prefix + " of " + whose +
             ": open or run that project, or in a terminal pass its folder with --dir",
         ""},
        {Lacking::Project, prefix + " of " + whose + ", and ",
         " holds no project (it has no Cargo.toml): pass that project's folder with --dir"},
        {Lacking::Firmware, prefix + " that sent them, and ",
         " has no built firmware: run `korl build` there, or use " + whose},
        {Lacking::Defmt, prefix + " that sent them, and the firmware built in ",
         " does not log with defmt: the board runs another one, that of " + whose},
    }};
  }();
  return words;
}

}  // namespace

std::string hint_text(const Hint& hint) {
  // Indexes by the enum's value, so a row out of order would give the wrong words.
  const Words& words = hint_words()[static_cast<std::size_t>(hint.lacking)];
  if (hint.lacking == Lacking::Folder) return words.head;
  return words.head + hint.folder + words.tail;
}

std::optional<Hint> hint_of(std::string_view text) {
  for (const Words& words : hint_words()) {
    // This tail is empty, so only an exact match will do: a prefix match would take any trailing
    // text for a folder.
    if (words.lacking == Lacking::Folder) {
      if (text == words.head) return Hint{};
      continue;
    }
    // The tails tell apart the hints whose heads are alike.
    if (text.size() > words.head.size() + words.tail.size() && text.starts_with(words.head) &&
        text.ends_with(words.tail)) {
      // The size check above keeps this length at least 1, so an empty folder is not read back.
      const std::string_view folder =
          text.substr(words.head.size(), text.size() - words.head.size() - words.tail.size());
      return Hint{words.lacking, std::string(folder)};
    }
  }
  return std::nullopt;
}

}  // namespace korl_core::decode
