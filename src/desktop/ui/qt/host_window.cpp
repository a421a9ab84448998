#include "desktop/ui/qt/host_window.hpp"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "desktop/ui/keymap.hpp"
#include "desktop/ui/qt/color.hpp"
#include "desktop/ui/qt/keystrokes.hpp"

namespace korl_ui::qt {

HostWindow::HostWindow(App& app, WindowId id) : app_(app), id_(id) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  menu_bar_ = new QMenuBar(this);
  // Linux desktops may offer a global menu; the menus stay in the window, where they always show.
  menu_bar_->setNativeMenuBar(false);
  layout->setMenuBar(menu_bar_);
  surface_ = new Surface(app, id, this);
  surface_->after_frame = [this](Window& w) { follow_caret(w); };
  layout->addWidget(surface_, 1);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_InputMethodEnabled);
}

void HostWindow::apply_menu_palette(const MenuBarPalette& colors) {
  QPalette p = menu_bar_->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, to_qcolor(colors.background));
    p.setColor(group, QPalette::Base, to_qcolor(colors.background));
    p.setColor(group, QPalette::Button, to_qcolor(colors.background));
    p.setColor(group, QPalette::WindowText, to_qcolor(colors.text));
    p.setColor(group, QPalette::ButtonText, to_qcolor(colors.text));
    p.setColor(group, QPalette::Text, to_qcolor(colors.text));
    p.setColor(group, QPalette::Highlight, to_qcolor(colors.highlight));
    p.setColor(group, QPalette::HighlightedText, to_qcolor(colors.highlighted_text));
    p.setColor(group, QPalette::Mid, to_qcolor(colors.border));
    p.setColor(group, QPalette::Dark, to_qcolor(colors.border));
  }
  p.setColor(QPalette::Disabled, QPalette::WindowText, to_qcolor(colors.muted));
  p.setColor(QPalette::Disabled, QPalette::Text, to_qcolor(colors.muted));
  p.setColor(QPalette::Disabled, QPalette::ButtonText, to_qcolor(colors.muted));
  p.setColor(QPalette::Disabled, QPalette::Window, to_qcolor(colors.background));
  menu_bar_->setPalette(p);
  menu_bar_->setAutoFillBackground(true);
  for (auto* m : menu_bar_->findChildren<QMenu*>()) m->setPalette(p);
  menu_palette_ = p;
}

void HostWindow::build_menus(const std::vector<Menu>& menus, const KeyMap& keymap) {
  menu_bar_->clear();
  for (const auto& menu : menus) {
    auto* m = menu_bar_->addMenu(QString::fromStdString(menu.title));
    if (menu_palette_) m->setPalette(*menu_palette_);
    for (const auto& item : menu.items) {
      if (item.is_separator()) {
        m->addSeparator();
        continue;
      }
      QString text = QString::fromStdString(item.title);
      // The first keystroke bound to the action; the menu shows it but does not own it, so the
      // key map alone decides what a key press does.
      auto keys = keymap.all_keystrokes_for(*item.action);
      if (!keys.empty()) text += "\t" + QString::fromStdString(keys.front().label());
      auto* a = m->addAction(text);
      a->setData(QString::fromStdString(item.title));
      std::shared_ptr<const Action> action = item.action;
      QObject::connect(a, &QAction::triggered, this, [this, action] {
        app_.set_active_window(id_);
        app_.dispatch(*action);
      });
    }
  }
}

bool HostWindow::event(QEvent* e) {
  // Tab and shift-tab belong to the key map, not to Qt's own focus chain.
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      keyPressEvent(k);
      return true;
    }
  }
  switch (e->type()) {
    case QEvent::WindowActivate:
      app_.set_active_window(id_);
      break;
    case QEvent::WindowDeactivate:
      // Another application, or none, has the keyboard now: carets stop blinking and toast
      // timers wait. A window of ours that takes over says so with its own activation.
      if (app_.active_window() == id_) app_.set_active_window(std::nullopt);
      break;
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
      if (auto* w = app_.window(id_)) w->set_visible(isVisible() && !isMinimized());
      break;
    default:
      break;
  }
  return QWidget::event(e);
}

void HostWindow::keyPressEvent(QKeyEvent* e) {
  auto k = keystroke_of(*e);
  if (k && app_.dispatch_keystroke(id_, *k)) {
    e->accept();
    request_draw();
    return;
  }
  // A key no binding takes types its text into the focused text element.
  const QString text = e->text();
  const bool command =
      e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier);
  if (auto* handler = input_handler();
      handler && !command && !text.isEmpty() && text.at(0).isPrint()) {
    app_.batch([&] { handler->replace_text_in_range(std::nullopt, text.toStdString()); });
    e->accept();
    request_draw();
    return;
  }
  e->ignore();
}

void HostWindow::inputMethodEvent(QInputMethodEvent* e) {
  auto* handler = input_handler();
  if (!handler) {
    e->ignore();
    return;
  }
  const std::string preedit = e->preeditString().toStdString();
  const std::string commit = e->commitString().toStdString();
  // The input method may replace text around the caret (a correction, a conversion of what was
  // typed before): its range counts from the composition's start, or from the caret.
  std::optional<Utf16Range> replaced;
  if (e->replacementStart() != 0 || e->replacementLength() != 0) {
    const auto marked = handler->marked_text_range();
    const long base = long(marked ? marked->start : handler->selected_text_range().start);
    const long start = std::max(0L, base + e->replacementStart());
    replaced = Utf16Range{size_t(start), size_t(start + std::max(0, e->replacementLength()))};
  }
  // An event with neither text ends a composition by dropping it; without one it changes
  // nothing (input methods send it on a reset), so the selection must not be replaced by it.
  const bool composing = handler->marked_text_range().has_value();
  app_.batch([&] {
    if (!commit.empty() || replaced || (preedit.empty() && composing))
      handler->replace_text_in_range(replaced, commit);
    if (!preedit.empty()) {
      // The cursor within the composition, where the input method puts it.
      std::optional<Utf16Range> selected;
      for (const auto& a : e->attributes())
        if (a.type == QInputMethodEvent::Cursor)
          selected = Utf16Range{size_t(std::max(0, a.start)), size_t(std::max(0, a.start))};
      handler->replace_and_mark_text_in_range(std::nullopt, preedit, selected);
    }
  });
  e->accept();
  request_draw();
}

QVariant HostWindow::inputMethodQuery(Qt::InputMethodQuery query) const {
  auto* handler = input_handler();
  if (!handler) return QWidget::inputMethodQuery(query);
  const auto selected = handler->selected_text_range();
  switch (query) {
    case Qt::ImEnabled:
      return true;
    case Qt::ImCursorRectangle: {
      auto r = handler->bounds_for_range(caret_of(*handler));
      if (!r) return QRect();
      return QRectF(r->x, r->y, r->width, r->height).translated(surface_->pos()).toRect();
    }
    case Qt::ImCursorPosition:
      return int(handler->selection_reversed() ? selected.start : selected.end);
    case Qt::ImAnchorPosition:
      return int(handler->selection_reversed() ? selected.end : selected.start);
    case Qt::ImSurroundingText: {
      Utf16Range used;
      auto text = handler->text_for_range({0, SIZE_MAX / 2}, &used);
      return QString::fromStdString(text.value_or(""));
    }
    case Qt::ImCurrentSelection: {
      Utf16Range used;
      return QString::fromStdString(handler->text_for_range(selected, &used).value_or(""));
    }
    default:
      return QWidget::inputMethodQuery(query);
  }
}

void HostWindow::closeEvent(QCloseEvent* e) {
  if (closed_) {
    e->accept();
    return;
  }
  if (auto* w = app_.window(id_); w && !w->may_close()) {
    e->ignore();
    return;
  }
  e->accept();
  closed_ = true;
  // The model hears of it after Qt has finished closing.
  QTimer::singleShot(0, this, [this] {
    app_.window_closed(id_);
    deleteLater();
  });
}

Utf16Range HostWindow::caret_of(InputHandler& handler) {
  const auto selected = handler.selected_text_range();
  const size_t at = handler.selection_reversed() ? selected.start : selected.end;
  return {at, at};
}

InputHandler* HostWindow::input_handler() const {
  auto* w = app_.window(id_);
  return w ? w->input_handler() : nullptr;
}

void HostWindow::request_draw() {
  if (auto* w = app_.window(id_)) w->request_draw();
}

void HostWindow::follow_caret(Window& w) {
  std::optional<FocusId> focus;
  std::optional<Rect> caret;
  if (auto* handler = w.input_handler()) {
    focus = w.focused();
    caret = handler->bounds_for_range(caret_of(*handler));
  }
  if (focus == ime_focus_ && caret == ime_caret_) return;
  const bool refocused = focus != ime_focus_;
  ime_focus_ = focus;
  ime_caret_ = caret;
  if (!hasFocus()) return;
  auto* im = QGuiApplication::inputMethod();
  if (refocused) im->reset();
  im->update(refocused ? Qt::ImQueryAll : Qt::ImQueryInput);
}

}  // namespace korl_ui::qt
