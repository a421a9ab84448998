// The system window that the Qt host opens for a model window: an in-window menu bar built from
// the application's menus, the surface below it, and the keyboard and input method, whose keys
// go to the key map and whose text goes to the focused element's text input.
#pragma once

#include <QPalette>
#include <QWidget>
#include <optional>
#include <vector>

#include "desktop/ui/app.hpp"
#include "desktop/ui/menu_palette.hpp"
#include "desktop/ui/qt/surface.hpp"
#include "desktop/ui/window.hpp"

class QMenuBar;

namespace korl_ui::qt {

// The system window of a model window: an in-window menu bar above the surface that the views
// draw on. The window itself takes the keys and the input method's text.
class HostWindow final : public QWidget {
 public:
  HostWindow(App& app, WindowId id);

  // The bar and its menus in the theme's colours; the bar's own style draws with the palette.
  void apply_menu_palette(const MenuBarPalette& colors);
  WindowId id() const { return id_; }
  QMenuBar* menu_bar() const { return menu_bar_; }
  Surface* surface() const { return surface_; }

  void build_menus(const std::vector<Menu>& menus, const KeyMap& keymap);

 protected:
  bool event(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
  void closeEvent(QCloseEvent* e) override;

 private:
  // The empty range at the caret: the input method places its candidate window by the caret,
  // not by the whole selection.
  static Utf16Range caret_of(InputHandler& handler);
  InputHandler* input_handler() const;
  void request_draw();
  // Tells the input method where the caret went, so that its candidate window follows it, and
  // when focus moved to another element, so that it drops a composition meant for the last.
  void follow_caret(Window& w);

  App& app_;
  WindowId id_;
  QMenuBar* menu_bar_;
  Surface* surface_;
  bool closed_ = false;
  std::optional<QPalette> menu_palette_;
  std::optional<FocusId> ime_focus_;
  std::optional<Rect> ime_caret_;
};

}  // namespace korl_ui::qt
