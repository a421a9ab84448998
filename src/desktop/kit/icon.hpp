// The kit's foundations: the element every control turns into, the flex shorthands, the kit
// colour that icons, labels and buttons are painted in, icons (optionally spinning), the status
// dot (optionally pulsing) and the asset source that serves the icon drawings. Controls are
// values built afresh on every frame; they read the active theme while they render, so a theme
// switch shows on the next frame.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "desktop/shell/theme/theme.hpp"
#include "desktop/ui/text.hpp"
#include "desktop/ui/window.hpp"

namespace korl_desktop::ui {

// A control rendered into the frame as one element, at the frame's current position.
using Element = std::function<void(korl_ui::Frame&)>;

// Any control (a value with `render(Frame&)`), or a function that builds into the frame, as an
// element; a copy of the value is kept.
template <typename T>
Element element(T control) {
  if constexpr (std::is_invocable_v<T&, korl_ui::Frame&>)
    return Element(std::move(control));
  else
    return [c = std::move(control)](korl_ui::Frame& f) { c.render(f); };
}

void render_all(korl_ui::Frame& f, const std::vector<Element>& elements);

// What a clickable control calls: the click, the window and the application.
using ClickHandler =
    std::function<void(const korl_ui::MouseEvent&, korl_ui::Window&, korl_ui::App&)>;

// Applied to the frame's current element: a flex row with its children centred on the cross
// axis, or a flex column with the cross axis left as it is.
void h_flex(korl_ui::Frame& f);
void v_flex(korl_ui::Frame& f);
// Neither grows nor shrinks from its natural size.
void rigid(korl_ui::Frame& f);
// Takes the height its column has left, and no more: grows and shrinks from nothing, down to 0.
void fill_height(korl_ui::Frame& f);
// A rigid box around one element, with room above it.
void rigid_box(korl_ui::Frame& f, const Element& e, float top_padding = 0);

// The active theme and appearance settings; both are globals that start-up installs before any
// window renders.
const theme::Theme& active_theme(const korl_ui::App& app);
bool reduce_motion(const korl_ui::App& app);
korl_ui::Color to_ui(const theme::Hsla& c);
inline korl_ui::Color transparent() { return {0, 0, 0, 0}; }

// The kit colour: a theme text token, or a colour of its own.
class Color {
 public:
  enum Kind {
    Default,
    Muted,
    Placeholder,
    Disabled,
    Accent,
    Inverse,
    Success,
    Warning,
    Error,
    Chrome,
    ChromeMuted,
    ChromePlaceholder,
    Custom
  };
  Color(Kind kind = Default) : kind_(kind) {}  // NOLINT: the variants read as colours
  static Color custom(korl_ui::Color c) {
    Color out(Custom);
    out.custom_ = c;
    return out;
  }
  Kind kind() const { return kind_; }
  korl_ui::Color resolve(const theme::Theme& theme) const;
  korl_ui::Color resolve(const korl_ui::App& app) const { return resolve(active_theme(app)); }
  bool operator==(const Color&) const = default;

 private:
  Kind kind_;
  korl_ui::Color custom_;
};

namespace icon {

#define KORL_ICON_NAMES(X)                                                                        \
  X(arrow_down) X(arrow_left) X(arrow_right) X(arrow_up) X(arrow_up_right) X(backspace) X(check)  \
  X(chevron_down) X(chevron_left) X(chevron_right) X(chip) X(circle_check) X(circle_x) X(close)   \
  X(command) X(control) X(delete_) X(ellipsis) X(escape) X(folder) X(folder_open) X(home)          \
  X(keyboard) X(light_bulb) X(loader) X(moon) X(option) X(pause) X(pencil) X(play) X(plus)         \
  X(record) X(refresh) X(return_) X(search) X(settings) X(shift) X(sidebar) X(space) X(sparkle)    \
  X(stop) X(sun) X(tab) X(terminal) X(trash) X(usb) X(warning) X(wrench)

// In file-name order; a trailing underscore keeps a C++ keyword out of the way and is not part of
// the file's stem.
enum class IconName {
#define KORL_X(n) n,
  KORL_ICON_NAMES(KORL_X)
#undef KORL_X
};
inline constexpr size_t kIconCount = 48;

// "icons/check.svg".
std::string_view asset_path(IconName name);
const std::array<IconName, kIconCount>& all_icons();

// The side of the square, in rems.
enum class IconSize { XSmall, Small, Medium, Large };
float rems(IconSize size);

class Icon {
 public:
  explicit Icon(IconName name) : name_(name) {}
  Icon& color(Color c) {
    color_ = c;
    return *this;
  }
  Icon& size(IconSize s) {
    size_ = s;
    return *this;
  }
  Icon& spin(bool on) {
    spin_ = on;
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  Color color_ = Color::Default;
  bool spin_ = false;
  IconSize size_ = IconSize::Medium;
  IconName name_;
};

// A 7 px dot: the given colour, or the theme's chrome border colour.
class Indicator {
 public:
  explicit Indicator(std::optional<Color> color = std::nullopt) : color_(color) {}
  Indicator& pulse(bool on) {
    pulse_ = on;
    return *this;
  }
  void render(korl_ui::Frame& f) const;

 private:
  std::optional<Color> color_;
  bool pulse_ = false;
};

// The turn of a spinning icon and the opacity of a pulsing dot at a progress of their cycle.
float spin_angle(float progress);
float pulse_opacity(float progress);

// Serves the icon drawings as SVG documents under their asset paths. Holds no state.
class Assets final : public korl_ui::AssetSource {
 public:
  std::optional<std::string> load(std::string_view path) const override;
  // Every asset path that begins with the prefix, in icon order.
  std::vector<std::string> list(std::string_view prefix) const;
};

}  // namespace icon
}  // namespace korl_desktop::ui
