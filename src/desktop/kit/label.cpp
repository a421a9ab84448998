/*
 * Draws the kit's text into a frame: labels, headlines, tags, paragraphs and key chips. Labels and
 * tags go through one routine that opens an element, sets its font, colour and wrapping, and adds
 * highlighted runs, plain text or a paragraph that measures itself. Such a paragraph works in two
 * steps, shaping its text in a measuring callback and painting that same result later. Key hints
 * turn keystrokes into chips when they are made and only draw the stored chips when rendered.
 * Colours are resolved during rendering, against the theme active then.
 */
#include "desktop/kit/label.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>

#include "desktop/kit/unicode.hpp"

namespace korl_desktop::ui::label {

namespace {

using korl_ui::Length;

// Pure ASCII is converted byte by byte. Other text goes through ICU, from UTF-8 to UTF-16,
// upper-cased, and back; if a step fails, as on malformed UTF-8, the text is returned unchanged.
std::string upper(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  // Full upper-casing can lengthen the text ("ß" gives "SS").
  std::vector<UChar> wide(text.size() * 2 + 4);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), int32_t(wide.size()), &length, text.data(), int32_t(text.size()),
                &status);
  if (U_FAILURE(status)) return std::string(text);
  // Room for each unit to become three, the most that full upper-casing yields. "ß" is one unit,
  // so the buffer holds 7 and "SS" uses 2. The empty locale is ICU's root locale, so the result
  // does not depend on the user's language.
  std::vector<UChar> up(size_t(length) * 3 + 4);
  status = U_ZERO_ERROR;
  int32_t up_length =
      u_strToUpper(up.data(), int32_t(up.size()), wide.data(), length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  // A UTF-16 unit takes at most three bytes in UTF-8. The string is cut to the length really
  // written at the end.
  std::string out(size_t(up_length) * 3 + 4, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), int32_t(out.size()), &out_length, up.data(), up_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(size_t(out_length));
  return out;
}

// Weight and alignment are set only when the label chose them, so that otherwise the inherited
// ones stay. The colour is left to the caller.
korl_ui::TextStyle text_style_of(const LabelStyle& s, float rem) {
  korl_ui::TextStyle t;
  t.family = s.mono ? korl_ui::kMonospaceFamily : korl_ui::kSystemFamily;
  t.size = rems(s.size, s.mono) * rem;
  if (s.weight) t.weight = *s.weight;
  if (s.centered) t.align = korl_ui::TextAlign::Center;
  return t;
}

}  // namespace

// Monospace is set slightly smaller than the system font at each size. With a rem of 16 px, Base
// is 14 px against 13 px and Tiny 11.5 px against 11 px.
float rems(LabelSize size, bool mono) {
  switch (size) {
    case LabelSize::Base: return mono ? 0.8125f : 0.875f;
    case LabelSize::Small: return mono ? 0.75f : 0.8125f;
    case LabelSize::XSmall: return mono ? 0.71875f : 0.78125f;
    case LabelSize::Tiny: return mono ? 0.6875f : 0.71875f;
  }
  return 0.875f;
}

void LabelStyle::element(korl_ui::Frame& f, const std::string& text,
                         const std::vector<Highlight>& highlights) const {
  f.begin();
  // Kept as a separate style besides the one written to the frame, because a paragraph shapes its
  // text itself and needs the label's font to measure with.
  auto own = text_style_of(*this, f.window().rem_size());
  own.color = color.resolve(f.app());
  auto& t = f.text_style();
  t.family = own.family;
  t.size = own.size;
  if (own.weight) t.weight = own.weight;
  if (own.align) t.align = own.align;
  t.color = color.resolve(f.app());
  auto& s = f.style();
  // A basis of zero lets the label take its width from the free space and not from its text, and
  // the zero minimum lets it become narrower than the text.
  if (grow) {
    s.grow = 1;
    s.shrink = 1;
    s.basis = Length::percent(0);
    s.min_width = Length::px(0);
  }
  if (wrap == LabelWrap::Truncate) {
    s.min_width = Length::px(0);
    s.overflow_x = korl_ui::Overflow::Hidden;
    t.wrap = korl_ui::TextWrap::Truncate;
  }
  // Highlights come before the other cases, so a highlighted label is neither balanced nor held to
  // `measure`.
  if (!highlights.empty()) {
    // Runs cover the text from its start: plain stretches between the highlights.
    std::vector<korl_ui::TextRun> runs;
    size_t at = 0;
    // The highlights must be in ascending order and must not overlap, since each run is only a
    // length counted from the end of the one before. For 5 bytes with a highlight at 1 to 3, the
    // runs are 1, 2 and 2 bytes long.
    for (const auto& h : highlights) {
      if (h.start > at) runs.push_back({h.start - at, {}, {}, {}, false});
      runs.push_back({h.end - h.start, h.color, h.weight, {}, false});
      at = h.end;
    }
    if (at < text.size()) runs.push_back({text.size() - at, {}, {}, {}, false});
    f.text(text, std::move(runs));
  } else if (wrap == LabelWrap::Balance || (wrap == LabelWrap::Wrap && measure)) {
    // Balancing works without a measure too, and then uses the full width offered. A truncated
    // label never gets here, so its measure has no effect.
    Prose(text).measure(measure).balance(wrap == LabelWrap::Balance).render(f, own);
  } else {
    f.text(text);
  }
  f.end();
}

// A position extends the last run only if it begins where that run ends, so positions should
// ascend. In "aéb", where é fills bytes 1 and 2, positions 0, 1, 2 and 3 give the single run 0 to
// 4: byte 2 is skipped and é is taken whole.
std::vector<std::pair<size_t, size_t>> highlight_runs(std::string_view text,
                                                      const std::vector<size_t>& positions) {
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t p : positions) {
    if (p >= text.size()) continue;
    if ((static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) continue;  // inside a character
    const size_t end = p + unicode::decode(text, p).length;
    if (!runs.empty() && runs.back().second == p)
      runs.back().second = end;
    else
      runs.emplace_back(p, end);
  }
  return runs;
}

// The highlights keep the order of the positions, so ascending positions give element() the
// ascending runs it needs.
void HighlightedLabel::render(korl_ui::Frame& f) const {
  std::vector<Highlight> highlights;
  const auto accent = to_ui(active_theme(f.app()).text_accent);
  for (auto [start, end] : highlight_runs(text_, positions_))
    highlights.push_back({start, end, accent, 700});
  style.element(f, text_, highlights);
}

void Headline::render(korl_ui::Frame& f) const {
  // Indexed by HeadlineSize, so the order must stay Large, Medium, Small.
  static constexpr float kRems[] = {1.125f, 0.875f, 0.8125f};
  f.begin();
  f.text_style().size = f.rems(kRems[static_cast<int>(size_)]);
  f.text_style().weight = 600;
  f.text_style().color = color_.resolve(f.app());
  f.text(text_);
  f.end();
}

// Without a kind the tag keeps the neutral colours and `solid` has no effect. With one, a soft tag
// puts the strong colour on a pale background, while a solid tag uses the strong colour as
// background under inverse text.
void Tag::render(korl_ui::Frame& f) const {
  const auto& t = active_theme(f.app());
  theme::Hsla background = t.element_background, text = t.text_muted;
  if (kind_) {
    // Rows follow the order of TagKind. They hold pointers to members and not colours, so the one
    // static table serves whichever theme is active.
    static constexpr theme::Hsla theme::Theme::*kSoft[][2] = {
        {&theme::Theme::accent_background, &theme::Theme::text_accent},
        {&theme::Theme::success_background, &theme::Theme::success},
        {&theme::Theme::warning_background, &theme::Theme::warning},
        {&theme::Theme::error_background, &theme::Theme::error}};
    const auto& pair = kSoft[static_cast<int>(*kind_)];
    background = solid_ ? t.*pair[1] : t.*pair[0];
    text = solid_ ? t.text_inverse : t.*pair[1];
  }
  f.begin();
  rigid(f);
  f.style().padding.left = f.style().padding.right = 6;
  f.paint().radii = korl_ui::Corners::all(4);
  f.paint().background = to_ui(background);
  Label(text_)
      .mono()
      .size(LabelSize::Tiny)
      .weight(500)
      .color(Color::custom(to_ui(text)))
      .render(f);
  f.end();
}

// Halves the range between `low` and `high`, relying on the line count not rising as the width
// grows. `high` always keeps the original count, which is why it is returned. Two lines in 300 px
// start the search at 150 to 300, and eight halvings bring the range under a pixel.
float balanced_width(float width, const std::function<size_t(float)>& lines_at) {
  const size_t lines = lines_at(width);
  // One line has nothing to balance, and an empty count must not reach the division below.
  if (lines < 2) return width;
  float low = width / float(lines), high = width;
  while (high - low > 1.0f) {
    const float middle = (low + high) * 0.5f;
    if (lines_at(middle) > lines)
      low = middle;
    else
      high = middle;
  }
  return high;
}

void Prose::render(korl_ui::Frame& f, const korl_ui::TextStyle& own) const {
  auto* text_system = f.app().text_system();
  // Measured in the label's own style; the inherited parts do not change a line's length.
  korl_ui::ResolvedTextStyle style = korl_ui::ResolvedTextStyle{}.refined(own);
  style.wrap = korl_ui::TextWrap::Wrap;
  std::optional<float> max_width;
  // The measure becomes pixels by shaping a single "0" in the label's style: if that is 8 px wide,
  // a measure of 60 gives 480 px.
  if (measure_ && text_system) {
    auto zero = text_system->shape("0", {}, style, std::nullopt);
    max_width = zero->size().width * float(*measure_);
  }
  // Shared by the measuring and the painting of this one frame: the last measurement is painted.
  auto shaped = std::make_shared<std::shared_ptr<const korl_ui::ShapedText>>();
  f.begin();
  // Everything is captured by value because the callback can outlive this object: element()
  // renders a temporary Prose.
  f.measure([text_system, style, max_width, shaped, text = text_, balance = balance_](
                std::optional<float> width) -> korl_ui::Size {
    // Without a text system the paragraph takes no space, and the paint callback finds nothing
    // shaped and draws nothing.
    if (!text_system) return {};
    // The smaller of the offered width and the measure wins. With no width offered the measure
    // alone applies, and with neither the text is shaped without a limit.
    if (max_width) width = width ? std::min(*width, *max_width) : *max_width;
    if (width && balance) {
      // Every probe of the search shapes the whole text again, so balancing costs several layouts
      // for each measurement.
      width = balanced_width(*width, [&](float w) {
        return text_system->shape(text, {}, style, w)->line_count();
      });
    }
    *shaped = text_system->shape(text, {}, style, width);
    const auto size = (*shaped)->size();
    // Rounded up so that the element is never narrower than its lines: 120.3 px becomes 121.
    return {std::ceil(size.width), size.height};
  });
  f.on_paint([shaped](korl_ui::PaintContext& cx) {
    if (!*shaped) return;
    cx.text(*shaped, cx.bounds().x, cx.bounds().y);
  });
  f.end();
}

namespace {

// The chips of a key after its modifiers, written as Linux writes them: the modifiers' names
// joined by "+" ("Ctrl+Shift+P"), the key's name in the same chip, or a drawn key after them.
std::vector<Key> joined(std::string modifiers, Key key) {
  std::vector<Key> out;
  // The modifiers already end in "+", so joining is enough: "Ctrl+Shift+" and "P" make one chip.
  if (auto* text = std::get_if<std::string>(&key)) {
    out.emplace_back(modifiers + *text);
    return out;
  }
  // Before a drawn key the modifiers' chip keeps its final "+", as in "Ctrl+" followed by the
  // arrow. Without modifiers there is no empty chip in front.
  if (!modifiers.empty()) out.emplace_back(std::move(modifiers));
  out.push_back(std::move(key));
  return out;
}

// Names in the table are matched exactly. For other keys only the first character is raised, so
// "f5" becomes "F5" and "home" becomes "Home".
Key key_chip(std::string_view key) {
  using icon::IconName;
  struct Named {
    std::string_view name;
    Key chip;
  };
  static const Named kNamed[] = {
      {"up", IconName::arrow_up},        {"down", IconName::arrow_down},
      {"left", IconName::arrow_left},    {"right", IconName::arrow_right},
      {"cmd", std::string("Ctrl")},      {"platform", std::string("Ctrl")},
      {"control", std::string("Ctrl")},  {"ctrl", std::string("Ctrl")},
      {"alt", std::string("Alt")},       {"shift", std::string("Shift")},
      {"enter", IconName::return_},      {"space", IconName::space},
      {"tab", IconName::tab},            {"escape", IconName::escape},
      {"delete", IconName::delete_},     {"backspace", IconName::backspace},
      {"pageup", std::string("PgUp")},   {"pagedown", std::string("PgDn")},
      {"function", std::string("fn")},
  };
  for (const auto& n : kNamed) {
    if (n.name == key) return n.chip;
  }
  if (key.empty()) return std::string();
  // The length of the whole first character, not one byte, so that a key such as "é" is not split
  // before upper-casing.
  const size_t first = unicode::decode(key, 0).length;
  return upper(key.substr(0, first)) + std::string(key.substr(first));
}

// The modifiers in a fixed order, each name followed by "+". The command key is Control on
// Linux, and both are written as its name there.
std::string modifier_names(bool function, bool control, bool alt, bool shift, bool super) {
  std::string out;
  if (function) out += "fn+";
  if (control) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (super) out += "Super+";
  return out;
}

}  // namespace

// Control and platform share one "Ctrl+", so a keystroke with both still names it once, and
// "Super+" never appears.
std::vector<Key> keystroke_keys(bool function, bool control, bool alt, bool shift, bool platform,
                                std::string_view key) {
  return joined(modifier_names(function, control || platform, alt, shift, false), key_chip(key));
}

std::vector<Key> keystroke_keys(const korl_ui::Keystroke& k) {
  return joined(modifier_names(false, k.ctrl, k.alt, k.shift, k.super), key_chip(k.key));
}

std::vector<std::vector<Key>> parse_keys(std::string_view text) {
  std::vector<std::vector<Key>> out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    // Only trailing spaces were left. Blank text therefore gives an empty list.
    if (end == at) break;
    const std::string_view word = text.substr(at, end - at);
    if (auto k = korl_ui::Keystroke::parse(word))
      out.push_back(keystroke_keys(*k));
    else
      out.push_back({Key(upper(word))});
    at = end;
  }
  return out;
}

std::vector<KeyHint> KeyHint::for_action(const korl_ui::Action& action, korl_ui::App& app) {
  auto strokes = app.keymap().all_keystrokes_for(action);
  std::vector<KeyHint> out;
  for (auto it = strokes.rbegin(); it != strokes.rend(); ++it) out.push_back(for_keystroke(*it));
  return out;
}

// Holds for the focus and keymap of this moment: the chips are stored in the hint, so it must be
// made again after either changes. An action without a binding here gives nothing.
std::optional<KeyHint> KeyHint::for_action_in(const korl_ui::Action& action,
                                              korl_ui::Window& window) {
  const auto path = window.context_path();
  auto strokes = window.app().keymap().keystrokes_for(action, path);
  if (strokes.empty()) return std::nullopt;
  return for_keystroke(strokes.front());
}

void KeyHint::render(korl_ui::Frame& f) const {
  // The monospace size is used as the side of a chip and as its font size, although the names are
  // set in the system font.
  const float key = f.rems(rems(size_, true));
  const auto color = color_.resolve(f.app());
  f.begin();
  h_flex(f);
  rigid(f);
  // The gap separates keystrokes only; the chips within one sit in an inner row that sets no gap.
  f.style().gap = 4;
  for (const auto& stroke : keys_) {
    f.begin();
    h_flex(f);
    rigid(f);
    for (const auto& chip : stroke) {
      f.begin();
      rigid(f);
      if (const auto* name = std::get_if<icon::IconName>(&chip)) {
        f.style().width = f.style().height = Length::px(key);
        f.svg(std::string(icon::asset_path(*name)));
        f.text_style().color = color;
      } else {
        h_flex(f);
        f.style().justify = korl_ui::Justify::Center;
        f.style().height = Length::px(key);
        // A minimum and not a fixed width: a single letter gets at least a square, as wide as a
        // drawn key, while "Ctrl+Shift+P" can grow.
        f.style().min_width = Length::px(key);
        f.text_style().family = korl_ui::kSystemFamily;
        f.text_style().size = key;
        // The line height equals the chip's height, so that names and drawings line up in the row.
        f.text_style().line_height = key;
        f.text_style().color = color;
        f.text_style().wrap = korl_ui::TextWrap::None;
        f.text_style().align = korl_ui::TextAlign::Center;
        f.text(std::get<std::string>(chip));
      }
      f.end();
    }
    f.end();
  }
  f.end();
}

}  // namespace korl_desktop::ui::label
