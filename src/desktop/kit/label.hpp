// The kit's text: labels in the system or monospace font at four sizes, labels with highlighted
// characters (the characters a fuzzy query matched), headlines, tags, paragraphs kept to a line
// length and balanced (Prose), and key hints drawn as key chips.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/kit/icon.hpp"
#include "desktop/ui/keymap.hpp"

namespace korl_desktop::ui::label {

enum class LabelSize { Base, Small, XSmall, Tiny };
// The font size in rems for the system font, or for the monospace font.
float rems(LabelSize size, bool mono);

enum class LabelWrap { Wrap, Balance, Truncate };

struct Highlight {
  size_t start = 0, end = 0;  // bytes of the text
  korl_ui::Color color;
  int weight = 700;
};

struct LabelStyle {
  std::optional<size_t> measure;  // the longest line, in widths of the digit zero
  std::optional<int> weight;
  Color color = Color::Default;
  bool mono = false;
  bool grow = false;
  bool centered = false;
  LabelWrap wrap = LabelWrap::Wrap;
  LabelSize size = LabelSize::Base;

  // The label's element with its text, the highlights drawn over it.
  void element(korl_ui::Frame& f, const std::string& text,
               const std::vector<Highlight>& highlights = {}) const;
};

// Setters shared by the labels: each sets one field of the style.
template <typename Self>
struct Styled {
  LabelStyle style;
  Self& measure(size_t chars) { return set([&] { style.measure = chars; }); }
  Self& weight(int w) { return set([&] { style.weight = w; }); }
  Self& color(Color c) { return set([&] { style.color = c; }); }
  Self& mono(bool on = true) { return set([&] { style.mono = on; }); }
  Self& grow(bool on = true) { return set([&] { style.grow = on; }); }
  Self& centered(bool on = true) { return set([&] { style.centered = on; }); }
  Self& wrap(LabelWrap w) { return set([&] { style.wrap = w; }); }
  Self& size(LabelSize s) { return set([&] { style.size = s; }); }

 private:
  template <typename F>
  Self& set(F&& f) {
    f();
    return static_cast<Self&>(*this);
  }
};

class Label : public Styled<Label> {
 public:
  explicit Label(std::string text) : text_(std::move(text)) {}
  void render(korl_ui::Frame& f) const { style.element(f, text_); }

 private:
  std::string text_;
};

class HighlightedLabel : public Styled<HighlightedLabel> {
 public:
  HighlightedLabel(std::string text, std::vector<size_t> positions)
      : positions_(std::move(positions)), text_(std::move(text)) {}
  void render(korl_ui::Frame& f) const;

 private:
  std::vector<size_t> positions_;
  std::string text_;
};

// The runs of highlighted characters: one per stretch of consecutive positions; positions inside
// a character or past the text are left out.
std::vector<std::pair<size_t, size_t>> highlight_runs(std::string_view text,
                                                      const std::vector<size_t>& positions);

enum class HeadlineSize { Large, Medium, Small };

class Headline {
 public:
  explicit Headline(std::string text) : text_(std::move(text)) {}
  Headline& color(Color c) {
    color_ = c;
    return *this;
  }
  Headline& size(HeadlineSize s) {
    size_ = s;
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::string text_;
  Color color_ = Color::Default;
  HeadlineSize size_ = HeadlineSize::Medium;
};

enum class TagKind { Accent, Success, Warning, Error };

class Tag {
 public:
  explicit Tag(std::string text) : text_(std::move(text)) {}
  Tag& kind(std::optional<TagKind> k) {
    kind_ = k;
    return *this;
  }
  Tag& solid(bool on = true) {
    solid_ = on;
    return *this;
  }
  const std::string& text() const { return text_; }
  std::optional<TagKind> kind() const { return kind_; }
  void render(korl_ui::Frame& f) const;

 private:
  std::string text_;
  std::optional<TagKind> kind_;
  bool solid_ = false;
};

// A paragraph text that lays itself out: at most `measure` widths of "0" per line, and with
// `balance` every line of a paragraph about as long as the others.
class Prose {
 public:
  explicit Prose(std::string text) : text_(std::move(text)) {}
  Prose& measure(std::optional<size_t> chars) {
    measure_ = chars;
    return *this;
  }
  Prose& balance(bool on) {
    balance_ = on;
    return *this;
  }
  // Drawn in this style: the label's own font, size, weight and colour.
  void render(korl_ui::Frame& f, const korl_ui::TextStyle& style) const;

 private:
  std::optional<size_t> measure_;
  std::string text_;
  bool balance_ = false;
};

// The wrap width a balanced paragraph takes in `width`: the narrowest (within a pixel) at which
// it keeps its line count; `lines_at` counts the lines at a width.
float balanced_width(float width, const std::function<size_t(float)>& lines_at);

// One key chip: a text, or a drawing.
using Key = std::variant<std::string, icon::IconName>;

// The chips of one keystroke as Linux writes it: the modifiers' names in a fixed order joined by
// "+" with the key ("Ctrl+Shift+P"); a key drawn as a symbol (Return, the arrows) follows them in
// a chip of its own. The command key, which is Control here, is written "Ctrl".
std::vector<Key> keystroke_keys(const korl_ui::Keystroke& keystroke);
std::vector<Key> keystroke_keys(bool function, bool control, bool alt, bool shift, bool platform,
                                std::string_view key);
// Each word a keystroke; a word that does not parse is one chip of the word in upper case.
std::vector<std::vector<Key>> parse_keys(std::string_view text);

class KeyHint {
 public:
  explicit KeyHint(std::string_view text) : keys_(parse_keys(text)) {}
  explicit KeyHint(std::vector<std::vector<Key>> keys) : keys_(std::move(keys)) {}
  static KeyHint for_keystroke(const korl_ui::Keystroke& keystroke) {
    return KeyHint(std::vector<std::vector<Key>>{keystroke_keys(keystroke)});
  }
  // One per binding of the action anywhere, the binding registered last first.
  static std::vector<KeyHint> for_action(const korl_ui::Action& action, korl_ui::App& app);
  // The binding the window dispatches for the action with the focus where it is now.
  static std::optional<KeyHint> for_action_in(const korl_ui::Action& action,
                                              korl_ui::Window& window);
  KeyHint& color(Color c) {
    color_ = c;
    return *this;
  }
  KeyHint& size(LabelSize s) {
    size_ = s;
    return *this;
  }
  const std::vector<std::vector<Key>>& keys() const { return keys_; }
  void render(korl_ui::Frame& f) const;

 private:
  std::vector<std::vector<Key>> keys_;
  Color color_ = Color::Placeholder;
  LabelSize size_ = LabelSize::Small;
};

}  // namespace korl_desktop::ui::label
