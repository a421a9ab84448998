#include "desktop/ui/qt/keystrokes.hpp"

#include <map>
#include <string>

namespace korl_ui::qt {

namespace {

// Qt's key to our key name; empty for keys that no binding can name.
std::string key_name(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z)
    return std::string(1, static_cast<char>('a' + (key - Qt::Key_A)));
  if (key >= Qt::Key_0 && key <= Qt::Key_9)
    return std::string(1, static_cast<char>('0' + (key - Qt::Key_0)));
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) {
    // Appended rather than concatenated: GCC 12 warns falsely about the concatenation at -O3.
    std::string name = "f";
    name += std::to_string(key - Qt::Key_F1 + 1);
    return name;
  }
  switch (key) {
    case Qt::Key_Escape:
      return "escape";
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return "tab";
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return "enter";
    case Qt::Key_Backspace:
      return "backspace";
    case Qt::Key_Delete:
      return "delete";
    case Qt::Key_Space:
      return "space";
    case Qt::Key_Left:
      return "left";
    case Qt::Key_Right:
      return "right";
    case Qt::Key_Up:
      return "up";
    case Qt::Key_Down:
      return "down";
    case Qt::Key_Home:
      return "home";
    case Qt::Key_End:
      return "end";
    case Qt::Key_PageUp:
      return "pageup";
    case Qt::Key_PageDown:
      return "pagedown";
    case Qt::Key_Insert:
      return "insert";
    default:
      break;
  }
  // Punctuation keys report their character; with shift held they report the shifted one, and
  // bindings name the unshifted key with "shift-", which only a keyboard layout could map.
  if (key >= 0x21 && key <= 0x7e && !(key >= 'A' && key <= 'Z'))
    return std::string(1, static_cast<char>(key));
  return {};
}

}  // namespace

std::optional<Keystroke> keystroke_of(const QKeyEvent& e) {
  auto key = key_name(e.key());
  if (key.empty()) return std::nullopt;
  Keystroke k;
  k.key = key;
  const auto mods = e.modifiers();
  k.ctrl = mods & Qt::ControlModifier;
  k.alt = mods & Qt::AltModifier;
  k.shift = (mods & Qt::ShiftModifier) || e.key() == Qt::Key_Backtab;
  k.super = mods & Qt::MetaModifier;
  return k;
}

QKeyEvent key_event_of(const Keystroke& k) {
  static const std::map<std::string, int> kNamed = {
      {"escape", Qt::Key_Escape},       {"tab", Qt::Key_Tab},           {"enter", Qt::Key_Return},
      {"backspace", Qt::Key_Backspace}, {"delete", Qt::Key_Delete},     {"space", Qt::Key_Space},
      {"left", Qt::Key_Left},           {"right", Qt::Key_Right},       {"up", Qt::Key_Up},
      {"down", Qt::Key_Down},           {"home", Qt::Key_Home},         {"end", Qt::Key_End},
      {"pageup", Qt::Key_PageUp},       {"pagedown", Qt::Key_PageDown}, {"insert", Qt::Key_Insert}};
  int key = 0;
  if (auto it = kNamed.find(k.key); it != kNamed.end())
    key = it->second;
  else if (k.key.size() > 1 && k.key[0] == 'f')
    key = Qt::Key_F1 + std::stoi(k.key.substr(1)) - 1;
  else if (k.key[0] >= 'a' && k.key[0] <= 'z')
    key = Qt::Key_A + (k.key[0] - 'a');
  else
    key = static_cast<unsigned char>(k.key[0]);
  if (key == Qt::Key_Tab && k.shift) key = Qt::Key_Backtab;
  Qt::KeyboardModifiers mods;
  if (k.ctrl) mods |= Qt::ControlModifier;
  if (k.alt) mods |= Qt::AltModifier;
  if (k.shift) mods |= Qt::ShiftModifier;
  if (k.super) mods |= Qt::MetaModifier;
  // A character key carries the text it types, as a keyboard's would.
  QString text;
  if (k.key.size() == 1 && !k.ctrl && !k.alt && !k.super)
    text = QString(QChar(k.shift ? QChar(k.key[0]).toUpper() : QChar(k.key[0])));
  else if (k.key == "space" && !k.ctrl && !k.alt && !k.super)
    text = " ";
  return QKeyEvent(QEvent::KeyPress, key, mods, text);
}

}  // namespace korl_ui::qt
