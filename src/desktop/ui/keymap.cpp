/*
 * Turns written keystrokes into Keystroke values and ranks the registered bindings that a key
 * press can reach. Parsing folds different spellings of a keystroke into one value, so the lookups
 * compare plain fields. Registration appends to one vector whose index doubles as the registration
 * order, and matches() sorts what fits a focus path by context depth, then by that index. Key
 * hints go through the same ranking, while the menu lookup ignores paths and ranking altogether.
 */
#include "desktop/ui/keymap.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace korl_ui {

namespace {

korl_core::Error keystroke_error(std::string_view text, std::string_view why) {
  return korl_core::Error::io(
      korl_core::IoError::other("the keystroke \"" + std::string(text) + "\" " + std::string(why)));
}

// The space character is refused because "space" is its written name. Parsing lowers the case only
// after this check, so "D" passes as a single character while "Escape" does not match the
// lower-case names.
bool known_key(std::string_view key) {
  static constexpr std::string_view kNamed[] = {"escape", "tab",  "enter",  "backspace", "delete",
                                                "space",  "left", "right",  "up",        "down",
                                                "home",   "end",  "pageup", "pagedown",  "insert"};
  if (key.size() == 1) return std::isprint(static_cast<unsigned char>(key[0])) && key != " ";
  if (std::find(std::begin(kNamed), std::end(kNamed), key) != std::end(kNamed)) return true;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
    int n = std::atoi(std::string(key.substr(1)).c_str());
    // Printing the number back refuses other spellings of it: "f06" reads as 6, but "6" is not
    // "06".
    return n >= 1 && n <= 24 && std::to_string(n) == key.substr(1);
  }
  return false;
}

std::string label_of_key(const std::string& key) {
  static const std::pair<std::string_view, std::string_view> kLabels[] = {
      {"escape", "Esc"},  {"tab", "Tab"},         {"enter", "Return"}, {"backspace", "Backspace"},
      {"delete", "Del"},  {"space", "Space"},     {"left", "Left"},    {"right", "Right"},
      {"up", "Up"},       {"down", "Down"},       {"home", "Home"},    {"end", "End"},
      {"pageup", "PgUp"}, {"pagedown", "PgDown"}, {"insert", "Ins"},
  };
  for (const auto& [name, label] : kLabels)
    if (key == name) return std::string(label);
  std::string out = key;
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

korl_core::Result<Keystroke> Keystroke::parse(std::string_view text) {
  Keystroke k;
  std::string_view rest = text;
  // Each round takes one modifier off the front. For "ctrl--" the first hyphen ends "ctrl", and
  // the one left over is the last character, so it stays as the key. For "cmd-" the only hyphen is
  // already last, so the whole text goes to the key check and fails there.
  for (;;) {
    auto dash = rest.find('-');
    // A hyphen as the last character is the key itself ("ctrl--").
    if (dash == std::string_view::npos || dash + 1 == rest.size()) break;
    std::string_view modifier = rest.substr(0, dash);
    if (modifier == "cmd" || modifier == "ctrl")
      k.ctrl = true;
    else if (modifier == "alt")
      k.alt = true;
    else if (modifier == "shift")
      k.shift = true;
    else if (modifier == "super")
      k.super = true;
    else
      return korl_core::fail(keystroke_error(text, "has an unknown modifier"));
    rest = rest.substr(dash + 1);
  }
  if (rest.empty() || !known_key(rest))
    return korl_core::fail(keystroke_error(text, "has no known key"));
  k.key = std::string(rest);
  for (auto& c : k.key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

// The modifiers come out in a fixed order whatever order they were written in: "shift-cmd-d" gives
// "ctrl-shift-d".
std::string Keystroke::text() const {
  std::string out;
  if (ctrl) out += "ctrl-";
  if (alt) out += "alt-";
  if (shift) out += "shift-";
  if (super) out += "super-";
  return out + key;
}

std::string Keystroke::label() const {
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (super) out += "Super+";
  return out + label_of_key(key);
}

KeyBinding bind(std::string_view keystroke, const Action& action,
                std::optional<std::string_view> context) {
  auto k = Keystroke::parse(keystroke);
  if (!k) {
    std::fprintf(stderr, "korl: %s\n", k.error().message().c_str());
    std::abort();
  }
  // The binding holds its own clone of the action, so the caller may pass a temporary; copies of
  // the binding share that clone.
  return {std::move(*k), std::shared_ptr<const Action>(action.clone()),
          context ? std::optional<std::string>(*context) : std::nullopt};
}

// Appending may move the vector's storage, so pointers handed out by matches() must not be kept
// across a registration. Within one batch, too, a later binding outranks an earlier one of equal
// depth.
void KeyMap::add(std::vector<KeyBinding> bindings) {
  for (auto& b : bindings) bindings_.push_back(std::move(b));
}

std::optional<size_t> KeyMap::depth(const KeyBinding& b, std::span<const std::string> path) {
  if (!b.context) return 0;
  // Searching from the focused end makes a context that occurs twice count at its deepest place:
  // "A" on the path A, B, A has depth 3.
  for (size_t i = path.size(); i-- > 0;)
    if (path[i] == *b.context) return i + 1;
  return std::nullopt;
}

std::vector<const KeyBinding*> KeyMap::matches(const Keystroke& keystroke,
                                               std::span<const std::string> context_path) const {
  struct Candidate {
    size_t depth;
    size_t order;
    const KeyBinding* binding;
  };
  std::vector<Candidate> found;
  for (size_t i = 0; i < bindings_.size(); ++i) {
    if (!(bindings_[i].keystroke == keystroke)) continue;
    if (auto d = depth(bindings_[i], context_path)) found.push_back({*d, i, &bindings_[i]});
  }
  // No two candidates share an order, so the comparison leaves no ties and an unstable sort gives
  // one definite result.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.depth != b.depth ? a.depth > b.depth : a.order > b.order;
  });
  std::vector<const KeyBinding*> out;
  for (const auto& c : found) out.push_back(c.binding);
  return out;
}

std::vector<Keystroke> KeyMap::keystrokes_for(const Action& action,
                                              std::span<const std::string> context_path) const {
  std::vector<Keystroke> out;
  for (const auto& b : bindings_) {
    if (!b.action->same_as(action) || !depth(b, context_path)) continue;
    // A keystroke that a better binding takes for another action would not dispatch this one.
    auto best = matches(b.keystroke, context_path);
    // Addresses are compared, not actions: if two bindings give the same keystroke to the same
    // action, only the better one passes, and the keystroke is listed once.
    if (best.empty() || best.front() != &b) continue;
    out.push_back(b.keystroke);
  }
  // Every keystroke kept above has a best match on this path, so front() exists for each. The
  // stable sort leaves equal depths in registration order.
  std::stable_sort(out.begin(), out.end(), [&](const Keystroke& a, const Keystroke& b) {
    return *depth(*matches(a, context_path).front(), context_path) >
           *depth(*matches(b, context_path).front(), context_path);
  });
  return out;
}

// A keystroke bound to the action in two contexts is listed once, at its first registration.
// Bindings that another one outranks are listed too, since there is no path to rank them on.
std::vector<Keystroke> KeyMap::all_keystrokes_for(const Action& action) const {
  std::vector<Keystroke> out;
  for (const auto& b : bindings_)
    if (b.action->same_as(action) && std::find(out.begin(), out.end(), b.keystroke) == out.end())
      out.push_back(b.keystroke);
  return out;
}

}  // namespace korl_ui
