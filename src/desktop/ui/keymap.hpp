// Keystrokes and the key map. A keystroke is written as modifiers and a key joined by hyphens
// ("cmd-shift-d", "cmd-.", "shift-tab"); "cmd" is the Control key here, as Linux programs use it.
// The key map is one list fed by successive registrations; when several bindings match a
// keystroke, the one whose key context lies deepest on the focus path wins, and between equal
// depths the one registered later.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "desktop/ui/action.hpp"

namespace korl_ui {

struct Keystroke {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  std::string key;  // lower case: "d", ".", "[", "left", "escape", "tab", "f6"

  static korl_core::Result<Keystroke> parse(std::string_view text);
  // The canonical text ("ctrl-shift-d").
  std::string text() const;
  // How a menu shows it ("Ctrl+Shift+D").
  std::string label() const;
  bool operator==(const Keystroke&) const = default;
};

struct KeyBinding {
  Keystroke keystroke;
  std::shared_ptr<const Action> action;
  std::optional<std::string> context;  // none: wherever focus is
};

// A binding from fixed texts; a keystroke text that does not parse is a fault in the program and
// stops it at once, so no such fault can reach a person's key press.
KeyBinding bind(std::string_view keystroke, const Action& action,
                std::optional<std::string_view> context = std::nullopt);

class KeyMap {
 public:
  // One registration: its bindings count as registered after every earlier one.
  void add(std::vector<KeyBinding> bindings);
  // The bindings that match the keystroke on the focus path (the key contexts from the root to the
  // focused element), best first.
  std::vector<const KeyBinding*> matches(const Keystroke& keystroke,
                                         std::span<const std::string> context_path) const;
  // The keystrokes that dispatch `action` on that focus path, best first: key hints.
  std::vector<Keystroke> keystrokes_for(const Action& action,
                                        std::span<const std::string> context_path) const;
  // The keystrokes bound to `action` in any context or none, in registration order: menus, which
  // stand outside every focus path.
  std::vector<Keystroke> all_keystrokes_for(const Action& action) const;
  const std::vector<KeyBinding>& bindings() const { return bindings_; }

 private:
  // How deep the binding's context lies on the path: 0 for no context, 1 + index for a context on
  // the path, nothing when it is not on the path.
  static std::optional<size_t> depth(const KeyBinding& b, std::span<const std::string> path);

  std::vector<KeyBinding> bindings_;
};

}  // namespace korl_ui
