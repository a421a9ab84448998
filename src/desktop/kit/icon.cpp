/*
 * Turns small control values into frame elements and holds the table of icon drawings behind them.
 * The layout helpers change the style of the frame's current element, so they belong between its
 * begin and end. An icon reaches the table twice: rendering hands its asset path to the frame, and
 * the asset source answers that path with an SVG document joined from a shared opening tag, the
 * drawing and a closing tag. Colours and the reduced motion setting are read from the
 * application's globals during each render, and nothing is kept between renders.
 */
#include "desktop/kit/icon.hpp"

#include <chrono>
#include <cmath>
#include <numbers>

#include "desktop/shell/settings/store.hpp"
#include "desktop/shell/theme/active.hpp"

namespace korl_desktop::ui {

void render_all(korl_ui::Frame& f, const std::vector<Element>& elements) {
  // The elements are drawn in list order into the current element. An empty one is skipped, since
  // calling an empty std::function throws.
  for (const auto& e : elements)
    if (e) e(f);
}

void h_flex(korl_ui::Frame& f) {
  auto& s = f.style();
  s.display = korl_ui::Display::Flex;
  s.direction = korl_ui::Direction::Row;
  // Replaces any alignment set earlier, so a caller that wants another one sets it after calling
  // h_flex.
  s.align_items = korl_ui::Align::Center;
}

void v_flex(korl_ui::Frame& f) {
  auto& s = f.style();
  s.display = korl_ui::Display::Flex;
  s.direction = korl_ui::Direction::Column;
}

void rigid(korl_ui::Frame& f) {
  auto& s = f.style();
  s.grow = 0;
  s.shrink = 0;
  // A default Length leaves the starting size to the element itself, where fill_height starts from
  // px(0).
  s.basis = korl_ui::Length();
}

void fill_height(korl_ui::Frame& f) {
  auto& s = f.style();
  s.grow = 1;
  s.shrink = 1;
  s.basis = korl_ui::Length::px(0);
  // In flex layout an item does not shrink below its content by default. Without this minimum of
  // 0, tall content would push the column past its height instead of being held to the space left.
  s.min_height = korl_ui::Length::px(0);
}

// The element must not be empty: it is called without the check that render_all makes. The wrapper
// exists so that the rigid style and the padding land on a box of their own and leave the
// element's style alone.
void rigid_box(korl_ui::Frame& f, const Element& e, float top_padding) {
  f.begin();
  rigid(f);
  f.style().padding.top = top_padding;
  e(f);
  f.end();
}

// Callers take what they need from the reference at once and do not store it, which is how a theme
// switch reaches the next render.
const theme::Theme& active_theme(const korl_ui::App& app) {
  return *app.global<theme::GlobalTheme>().active();
}

bool reduce_motion(const korl_ui::App& app) {
  return app.global<settings::SettingsStore>().settings().appearance.reduce_motion;
}

// The components are passed by position, so this relies on both colour types keeping the order h,
// s, l, a.
korl_ui::Color to_ui(const theme::Hsla& c) { return {c.h, c.s, c.l, c.a}; }

korl_ui::Color Color::resolve(const theme::Theme& t) const {
  // There is no default case, so a compiler can warn when a new kind is left out. Every kind but
  // Custom follows the theme; Custom returns its stored colour whatever the theme is.
  switch (kind_) {
    case Default: return to_ui(t.text);
    case Muted: return to_ui(t.text_muted);
    case Placeholder: return to_ui(t.text_placeholder);
    case Disabled: return to_ui(t.text_disabled);
    case Accent: return to_ui(t.text_accent);
    case Inverse: return to_ui(t.text_inverse);
    case Success: return to_ui(t.success);
    case Warning: return to_ui(t.warning);
    case Error: return to_ui(t.error);
    case Chrome: return to_ui(t.chrome_text);
    case ChromeMuted: return to_ui(t.chrome_text_muted);
    case ChromePlaceholder: return to_ui(t.chrome_text_placeholder);
    case Custom: return custom_;
  }
  // Reached only if the kind holds a value outside the enumerators.
  return to_ui(t.text);
}

namespace icon {

namespace {

// The drawing is just the inner markup, without the svg element around it. Both views point at
// string literals, so they stay valid for the whole run and can be handed out without copying.
struct Entry {
  std::string_view path;
  std::string_view drawing;
};

// Strokes on the 16 by 16 grid under the template's stroke settings; nothing is filled, so a
// closed shape reads as an outline.
constexpr std::array<Entry, kIconCount> kIcons{{
    {"icons/arrow_down.svg", R"(<path d="M8 2.75v10.5M3.75 9 8 13.25 12.25 9"/>)"},
    {"icons/arrow_left.svg", R"(<path d="M13.25 8H2.75M7 3.75 2.75 8 7 12.25"/>)"},
    {"icons/arrow_right.svg", R"(<path d="M2.75 8h10.5M9 3.75 13.25 8 9 12.25"/>)"},
    {"icons/arrow_up.svg", R"(<path d="M8 13.25V2.75M3.75 7 8 2.75 12.25 7"/>)"},
    {"icons/arrow_up_right.svg", R"(<path d="M4.25 11.75l7.5-7.5M5.5 4.25h6.25v6.25"/>)"},
    {"icons/backspace.svg",
     R"(<path d="M6 3.5h7.25a1 1 0 0 1 1 1v7a1 1 0 0 1-1 1H6L1.75 8zM8.25 6.25l3.5 3.5M11.75 6.25l-3.5 3.5"/>)"},
    {"icons/check.svg", R"(<path d="M3.5 8.5 6.6 11.4 12.5 5.2"/>)"},
    {"icons/chevron_down.svg", R"(<path d="M4.5 6.25 8 9.75l3.5-3.5"/>)"},
    {"icons/chevron_left.svg", R"(<path d="M9.75 4.5 6.25 8l3.5 3.5"/>)"},
    {"icons/chevron_right.svg", R"(<path d="M6.25 4.5 9.75 8l-3.5 3.5"/>)"},
    {"icons/chip.svg",
     R"(<rect x="4" y="4" width="8" height="8" rx="1.5"/><path d="M6.5 1.75V4M9.5 1.75V4M6.5 12v2.25M9.5 12v2.25M1.75 6.5H4M1.75 9.5H4M12 6.5h2.25M12 9.5h2.25"/>)"},
    {"icons/circle_check.svg",
     R"(<circle cx="8" cy="8" r="5.75"/><path d="M5.6 8.2 7.2 9.8 10.4 6.4"/>)"},
    {"icons/circle_x.svg",
     R"(<circle cx="8" cy="8" r="5.75"/><path d="M6 6l4 4M10 6l-4 4"/>)"},
    {"icons/close.svg", R"(<path d="M4 4l8 8M12 4l-8 8"/>)"},
    {"icons/command.svg",
     R"(<path d="M6 6h4v4H6zM6 6V4.5a1.5 1.5 0 1 0-1.5 1.5H6M10 6V4.5a1.5 1.5 0 1 1 1.5 1.5H10M10 10v1.5a1.5 1.5 0 1 0 1.5-1.5H10M6 10v1.5a1.5 1.5 0 1 1-1.5-1.5H6"/>)"},
    {"icons/control.svg", R"(<path d="M4 8.5 8 4.5l4 4"/>)"},
    {"icons/delete.svg",
     R"(<path d="M10 3.5H2.75a1 1 0 0 0-1 1v7a1 1 0 0 0 1 1H10L14.25 8zM4.25 6.25l3.5 3.5M7.75 6.25l-3.5 3.5"/>)"},
    {"icons/ellipsis.svg", R"(<path d="M3.75 8h.01M8 8h.01M12.25 8h.01" stroke-width="2.2"/>)"},
    {"icons/escape.svg",
     R"(<path d="M9 2.75h3.25a1 1 0 0 1 1 1v8.5a1 1 0 0 1-1 1h-8.5a1 1 0 0 1-1-1V9M2.75 2.75 8 8M2.75 6.5V2.75H6.5"/>)"},
    {"icons/folder.svg",
     R"(<path d="M2 4.5a1 1 0 0 1 1-1h3l1.5 1.5H13a1 1 0 0 1 1 1v6.5a1 1 0 0 1-1 1H3a1 1 0 0 1-1-1z"/>)"},
    {"icons/folder_open.svg",
     R"(<path d="M2 12.5v-8a1 1 0 0 1 1-1h3l1.5 1.5H12a1 1 0 0 1 1 1v1.25M2 12.5l1.8-4.6a1 1 0 0 1 .93-.65h9.52L12.3 12.5z"/>)"},
    {"icons/home.svg", R"(<path d="M2.5 7.25 8 2.75l5.5 4.5M4 6.25v6.75h3v-3.5h2v3.5h3V6.25"/>)"},
    {"icons/keyboard.svg",
     R"(<rect x="1.75" y="3.75" width="12.5" height="8.5" rx="1.5"/><path d="M4.5 6.5h.01M7 6.5h.01M9.5 6.5h.01M12 6.5h.01M5.25 9.5h5.5"/>)"},
    {"icons/light_bulb.svg",
     R"(<path d="M6 12.25h4M6.75 14.25h2.5M6 10.5c0-1.75-2-2.5-2-5a4 4 0 0 1 8 0c0 2.5-2 3.25-2 5z"/>)"},
    {"icons/loader.svg", R"(<path d="M8 2.25a5.75 5.75 0 1 1-5.75 5.75"/>)"},
    {"icons/moon.svg", R"(<path d="M13.25 9.5A5.5 5.5 0 1 1 6.5 2.75a4.5 4.5 0 0 0 6.75 6.75z"/>)"},
    {"icons/option.svg", R"(<path d="M2 4h3.5l5 8H14M10 4h4"/>)"},
    {"icons/pause.svg", R"(<path d="M5.75 3.75v8.5M10.25 3.75v8.5" stroke-width="2"/>)"},
    {"icons/pencil.svg",
     R"(<path d="M10.5 2.75l2.75 2.75L6 12.75l-3.5.75.75-3.5zM9 4.25l2.75 2.75"/>)"},
    {"icons/play.svg", R"(<path d="M5 3.25v9.5L12.5 8z"/>)"},
    {"icons/plus.svg", R"(<path d="M8 3v10M3 8h10"/>)"},
    {"icons/record.svg", R"(<circle cx="8" cy="8" r="4.5"/>)"},
    {"icons/refresh.svg", R"(<path d="M13.25 8a5.25 5.25 0 1 1-1.54-3.71M13.25 2.5v3h-3"/>)"},
    {"icons/return.svg", R"(<path d="M13 3.5v4.25a1.5 1.5 0 0 1-1.5 1.5H3M6 6.25 3 9.25l3 3"/>)"},
    {"icons/search.svg", R"(<circle cx="7" cy="7" r="4.25"/><path d="M10.25 10.25 13.5 13.5"/>)"},
    {"icons/settings.svg",
     R"(<path d="M2.5 4.5h3.5M9 4.5h4.5M2.5 8h1.5M7 8h6.5M2.5 11.5h6.5M12 11.5h1.5"/><circle cx="7.5" cy="4.5" r="1.5"/><circle cx="5.5" cy="8" r="1.5"/><circle cx="10.5" cy="11.5" r="1.5"/>)"},
    {"icons/shift.svg", R"(<path d="M8 2.5 2.75 8H5.5v5h5V8h2.75z"/>)"},
    {"icons/sidebar.svg", R"(<rect x="2" y="3" width="12" height="10" rx="1.5"/><path d="M6 3v10"/>)"},
    {"icons/space.svg", R"(<path d="M2.5 7.5v3h11v-3"/>)"},
    {"icons/sparkle.svg",
     R"(<path d="M8 2.5c.5 3 2.5 5 5.5 5.5-3 .5-5 2.5-5.5 5.5-.5-3-2.5-5-5.5-5.5 3-.5 5-2.5 5.5-5.5z"/>)"},
    {"icons/stop.svg", R"(<rect x="3.5" y="3.5" width="9" height="9" rx="1.5"/>)"},
    {"icons/sun.svg",
     R"(<circle cx="8" cy="8" r="2.75"/><path d="M8 1.75v1.5M8 12.75v1.5M1.75 8h1.5M12.75 8h1.5M3.58 3.58l1.06 1.06M11.36 11.36l1.06 1.06M3.58 12.42l1.06-1.06M11.36 4.64l1.06-1.06"/>)"},
    {"icons/tab.svg", R"(<path d="M2.5 8h9M8.5 5l3 3-3 3M13.5 4v8"/>)"},
    {"icons/terminal.svg",
     R"(<rect x="1.75" y="2.75" width="12.5" height="10.5" rx="1.5"/><path d="M4.5 6.25 6.75 8.5 4.5 10.75M8.5 10.75h3"/>)"},
    {"icons/trash.svg",
     R"(<path d="M2.75 4.25h10.5M6.25 4.25v-1.5h3.5v1.5M4 4.25l.75 9h6.5l.75-9M6.75 6.75v4M9.25 6.75v4"/>)"},
    {"icons/usb.svg",
     R"(<path d="M8 12.25V2.5M6.5 4.25 8 2.5l1.5 1.75M8 10.5 4.75 8.5V6.75M8 9.25l3.25-1.75V6"/><circle cx="8" cy="13.25" r="1"/><rect x="10.25" y="4.5" width="2" height="1.5"/><circle cx="4.75" cy="6" r=".75"/>)"},
    {"icons/warning.svg", R"(<path d="M8 2.5 1.75 13.25h12.5zM8 6.5v3M8 11.5h.01"/>)"},
    {"icons/wrench.svg",
     R"(<path d="M10.5 2.25a3.25 3.25 0 0 0-3.1 4.3L2.5 11.4a1.5 1.5 0 0 0 2.1 2.1l4.85-4.9a3.25 3.25 0 0 0 4.3-3.1l-2 2-1.75-.5-.5-1.75z"/>)"},
}};

// A drawing can override these settings on its own shape, as the ellipsis does with a stroke width
// of 2.2. The round caps matter: "h.01" is a stroke of almost no length that shows as a dot only
// because of them, in the ellipsis, keyboard and warning icons.
constexpr std::string_view kOpen =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16" viewBox="0 0 16 16" fill="none" stroke="black" stroke-width="1.4" stroke-linecap="round" stroke-linejoin="round">)";
constexpr std::string_view kClose = "</svg>";

}  // namespace

// The enum value is the index into the table, so the rows must stay in the order of IconName:
// check has the value 6 and finds the seventh row. A swapped pair would still compile and show the
// wrong icon.
std::string_view asset_path(IconName name) { return kIcons[static_cast<size_t>(name)].path; }

const std::array<IconName, kIconCount>& all_icons() {
  // Filled once, on the first call, by casting 0 to 47. This holds because no enumerator is given
  // a value of its own, so they run from 0 without gaps.
  static const auto all = [] {
    std::array<IconName, kIconCount> out{};
    for (size_t i = 0; i < kIconCount; ++i) out[i] = static_cast<IconName>(i);
    return out;
  }();
  return all;
}

// With a rem of 16 px the sizes come to 10, 13, 15 and 18 px.
float rems(IconSize size) {
  switch (size) {
    case IconSize::XSmall: return 0.625f;
    case IconSize::Small: return 0.8125f;
    case IconSize::Medium: return 0.9375f;
    case IconSize::Large: return 1.125f;
  }
  return 0.9375f;
}

// Progress 0.25 gives a quarter turn, and 1 gives a full turn, which looks the same as 0, so the
// cycle repeats without a jump.
float spin_angle(float progress) { return progress * 2 * std::numbers::pi_v<float>; }

// The cosine is first moved from -1..1 to 0..1, then to 0.3..1. Progress 0 gives 1, 0.25 gives
// 0.65, 0.5 gives 0.3 and 1 gives 1 again, so the dot never vanishes and the cycle joins smoothly.
float pulse_opacity(float progress) {
  return (std::cos(2 * std::numbers::pi_v<float> * progress) * 0.5f + 0.5f) * 0.7f + 0.3f;
}

void Icon::render(korl_ui::Frame& f) const {
  // A turning icon keeps its animation under the id "spin" within the enclosing id's scope.
  const bool turning = spin_ && !reduce_motion(f.app());
  // Only a turning icon claims a name, so still icons can sit side by side freely. Two turning
  // icons in one scope would both claim "spin", so each needs an enclosing id of its own.
  f.begin(turning ? "spin" : "");
  // The inner call is this namespace's table of sizes; the outer one is the frame's conversion
  // from rems to pixels.
  const float side = f.rems(rems(size_));
  f.style().width = korl_ui::Length::px(side);
  f.style().height = korl_ui::Length::px(side);
  rigid(f);
  f.svg(std::string(asset_path(name_)));
  f.text_style().color = color_.resolve(f.app());
  // Under reduced motion no animation is registered, and the icon is drawn upright and still.
  // Otherwise one turn takes 900 ms.
  if (turning)
    f.paint_animation("spin", std::chrono::milliseconds(900),
                      [](korl_ui::Paint& p, float progress) { p.rotation = spin_angle(progress); });
  f.end();
}

void Indicator::render(korl_ui::Frame& f) const {
  const bool pulsing = pulse_ && !reduce_motion(f.app());
  f.begin(pulsing ? "pulse" : "");
  f.style().width = korl_ui::Length::px(7);
  f.style().height = korl_ui::Length::px(7);
  rigid(f);
  // The radius is far above half of the 7 px side, so the box stays round even if its size
  // changes.
  f.paint().radii = korl_ui::Corners::all(9999);
  // The fallback is a border token, which no kind of Color can name; that is why the dot stores an
  // optional colour and not a default one.
  f.paint().background =
      color_ ? color_->resolve(f.app()) : to_ui(active_theme(f.app()).border_chrome);
  // One fade down and back takes 1600 ms.
  if (pulsing)
    f.paint_animation("pulse", std::chrono::milliseconds(1600),
                      [](korl_ui::Paint& p, float progress) { p.opacity = pulse_opacity(progress); });
  f.end();
}

// Looks for an exact match of the whole path, such as "icons/check.svg", and returns nothing for a
// path outside the table. Each call builds a new string that the caller owns.
std::optional<std::string> Assets::load(std::string_view path) const {
  for (const auto& icon : kIcons) {
    if (icon.path != path) continue;
    std::string out;
    // The final length is known, so the three appends fit in a single allocation.
    out.reserve(kOpen.size() + icon.drawing.size() + kClose.size());
    out.append(kOpen).append(icon.drawing).append(kClose);
    return out;
  }
  return std::nullopt;
}

// The prefix is compared as plain text and need not end at a folder: "icons/" returns all 48
// paths, and "icons/chevron" returns three. No match gives an empty list.
std::vector<std::string> Assets::list(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& icon : kIcons)
    if (icon.path.starts_with(prefix)) out.emplace_back(icon.path);
  return out;
}

}  // namespace icon
}  // namespace korl_desktop::ui
