#include "desktop/ui/qt/host.hpp"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#include "core/sys/exec.hpp"
#include "desktop/ui/keymap.hpp"
#include "desktop/ui/platform.hpp"
#include "desktop/ui/menu_palette.hpp"
#include "desktop/ui/qt/color.hpp"
#include "desktop/ui/qt/painter.hpp"
#include "desktop/ui/qt/text.hpp"
#include "desktop/ui/window.hpp"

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

class HostWindow;

class QtPlatform final : public Platform {
 public:
  QtPlatform(App& app, Host::Impl& impl) : app_(app), impl_(impl) {}
  void quit() override;
  void activate() override;
  Appearance appearance() const override;
  korl_core::Result<void> open_window(Window& window) override;
  void set_menus(std::vector<Menu> menus, const KeyMap& keymap) override;
  void refresh_windows() override;
  void request_frame(WindowId window) override;
  void write_clipboard(const std::string& text) override;
  std::optional<std::string> read_clipboard() const override;
  void prompt_for_paths(std::optional<WindowId> parent, const PathPrompt& prompt,
                        std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void reveal_path(const std::string& path, OpenFailed failed) override;
  void open_url(const std::string& url, OpenFailed failed) override;
  void request_attention(WindowId window) override;
  void activate_window(WindowId window) override;
  void close_window(WindowId window) override;
  std::optional<Point> pointer_position(WindowId window) const override;
  void set_menu_bar_palette(const MenuBarPalette& palette) override;

 private:
  void xdg_open(const std::string& target, OpenFailed failed);

  App& app_;
  Host::Impl& impl_;
};

Qt::CursorShape cursor_shape(Cursor c) {
  switch (c) {
    case Cursor::PointingHand:
      return Qt::PointingHandCursor;
    case Cursor::IBeam:
      return Qt::IBeamCursor;
    case Cursor::ResizeLeftRight:
      return Qt::SizeHorCursor;
    case Cursor::ResizeUpDown:
      return Qt::SizeVerCursor;
    case Cursor::Arrow:
      break;
  }
  return Qt::ArrowCursor;
}

std::optional<MouseButton> button_of(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return MouseButton::Left;
    case Qt::RightButton:
      return MouseButton::Right;
    case Qt::MiddleButton:
      return MouseButton::Middle;
    default:
      return std::nullopt;
  }
}

// The area under the menu bar where the window's frame is drawn and the pointer acts on it.
class Surface final : public QWidget {
 public:
  Surface(App& app, WindowId id, QWidget* parent) : QWidget(parent), app_(app), id_(id) {
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  // What the surface painted first, for the start-up measurement.
  bool painted() const { return painted_; }

  // Runs after each painted frame (the input method follows the caret).
  std::function<void(Window&)> after_frame;
  // A grab paints into a picture of its own: the buffer's is not the one painted last.
  void forget_picture() { held_.forget(); }

 protected:
  void paintEvent(QPaintEvent* e) override {
    auto* w = app_.window(id_);
    QPainter painter(this);
    if (!w) {
      painter.fillRect(rect(), palette().window());
      return;
    }
    // What draw() asks for goes to the window's frame clock, which answers on a later turn: a
    // paint never schedules another paint from inside itself.
    w->draw(Size{float(width()), float(height())});
    // The surface's buffer keeps what was painted: only what the frame paints otherwise is
    // painted again (a hovered button, a turning spinner), and nothing when the pointer moved
    // over nothing that answers it.
    paint_changes(*w, painter, icons_, held_, e->rect(), palette().window(),
                  float(devicePixelRatioF()));
    painted_ = true;
    if (after_frame) after_frame(*w);
  }
  // The buffer may not hold the last picture once the surface was resized or hidden.
  void resizeEvent(QResizeEvent*) override { held_.forget(); }
  void showEvent(QShowEvent*) override { held_.forget(); }
  void hideEvent(QHideEvent*) override { held_.forget(); }
  // Qt reports a double click as press, release, double-click press, release: the second release
  // belongs to the double click too.
  void mousePressEvent(QMouseEvent* e) override { pointer(e, Press, clicks_ = 1); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { pointer(e, Press, clicks_ = 2); }
  void mouseReleaseEvent(QMouseEvent* e) override { pointer(e, Release, clicks_); }
  void mouseMoveEvent(QMouseEvent* e) override { pointer(e, Move, 0); }
  void leaveEvent(QEvent*) override {
    if (auto* w = app_.window(id_)) {
      w->mouse_exit();
      settle(*w);
    }
  }
  void wheelEvent(QWheelEvent* e) override {
    auto* w = app_.window(id_);
    if (!w) return;
    // Pixel deltas where the device has them; otherwise 40 px per notch of 120 units.
    QPointF delta =
        e->pixelDelta().isNull() ? QPointF(e->angleDelta()) / 3.0 : QPointF(e->pixelDelta());
    w->scroll_wheel(float(e->position().x()), float(e->position().y()), -float(delta.x()),
                    -float(delta.y()));
    settle(*w);
    e->accept();
  }

 private:
  enum Kind { Press, Release, Move };
  void pointer(QMouseEvent* e, Kind kind, int clicks) {
    auto* w = app_.window(id_);
    if (!w) return;
    MouseEvent m;
    m.x = float(e->position().x());
    m.y = float(e->position().y());
    m.click_count = std::max(1, clicks);
    m.shift = e->modifiers() & Qt::ShiftModifier;
    m.ctrl = e->modifiers() & Qt::ControlModifier;
    m.alt = e->modifiers() & Qt::AltModifier;
    if (kind == Move) {
      w->mouse_move(m);
    } else {
      auto b = button_of(e->button());
      if (!b) return;
      m.button = *b;
      app_.set_active_window(id_);
      if (kind == Press)
        w->mouse_down(m);
      else
        w->mouse_up(m);
    }
    settle(*w);
    e->accept();
  }
  // What the event changed on screen asks the window's frame clock itself.
  void settle(Window& w) { setCursor(cursor_shape(w.cursor())); }

  App& app_;
  WindowId id_;
  IconCache icons_;
  PaintedFrame held_;  // what the surface's buffer shows
  bool painted_ = false;
  int clicks_ = 1;  // of the press that the next release ends
};

// The system window of a model window: an in-window menu bar above the surface that the views
// draw on. The window itself takes the keys and the input method's text.
class HostWindow final : public QWidget {
 public:
  HostWindow(App& app, WindowId id) : app_(app), id_(id) {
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

  // The bar and its menus in the theme's colours; the bar's own style draws with the palette.
  void apply_menu_palette(const MenuBarPalette& colors) {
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
  WindowId id() const { return id_; }
  QMenuBar* menu_bar() const { return menu_bar_; }
  Surface* surface() const { return surface_; }

  void build_menus(const std::vector<Menu>& menus, const KeyMap& keymap) {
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

 protected:
  bool event(QEvent* e) override {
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
  void keyPressEvent(QKeyEvent* e) override {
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
  void inputMethodEvent(QInputMethodEvent* e) override {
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
  QVariant inputMethodQuery(Qt::InputMethodQuery query) const override {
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
  void closeEvent(QCloseEvent* e) override {
    e->accept();
    if (closed_) return;
    closed_ = true;
    // The model hears of it after Qt has finished closing.
    QTimer::singleShot(0, this, [this] {
      app_.window_closed(id_);
      deleteLater();
    });
  }

 private:
  // The empty range at the caret: the input method places its candidate window by the caret,
  // not by the whole selection.
  static Utf16Range caret_of(InputHandler& handler) {
    const auto selected = handler.selected_text_range();
    const size_t at = handler.selection_reversed() ? selected.start : selected.end;
    return {at, at};
  }
  InputHandler* input_handler() const {
    auto* w = app_.window(id_);
    return w ? w->input_handler() : nullptr;
  }
  void request_draw() {
    if (auto* w = app_.window(id_)) w->request_draw();
  }
  // Tells the input method where the caret went, so that its candidate window follows it, and
  // when focus moved to another element, so that it drops a composition meant for the last.
  void follow_caret(Window& w) {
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

  App& app_;
  WindowId id_;
  QMenuBar* menu_bar_;
  Surface* surface_;
  bool closed_ = false;
  std::optional<QPalette> menu_palette_;
  std::optional<FocusId> ime_focus_;
  std::optional<Rect> ime_caret_;
};

// Brings what another thread learned to the main thread for as long as the host lives; what
// arrives after is dropped.
class Relay {
 public:
  explicit Relay(ForegroundExecutor& to) : to_(&to) {}
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (to_) to_->post(std::move(work));
  }
  void close() {
    std::lock_guard lock(mutex_);
    to_ = nullptr;
  }

 private:
  std::mutex mutex_;  // guards to_
  ForegroundExecutor* to_;
};

}  // namespace

struct Host::Impl {
  App& app;
  std::shared_ptr<Relay> relay = std::make_shared<Relay>(app.foreground());
  std::unique_ptr<QApplication> qapp;
  // After the application, which it needs, and so ended before it.
  FontPreparation fonts;
  QtPlatform platform;
  QObject pump_owner;
  QTimer timer;
  std::atomic<bool> wake_pending{false};
  std::map<WindowId, QPointer<HostWindow>> windows;
  std::vector<Menu> menus;
  const KeyMap* keymap = nullptr;
  std::optional<MenuBarPalette> menu_palette;
  QPointer<QFileDialog> chooser;
  // Where the last chosen path lies: the next chooser opens there, not in the process's working
  // folder (which for an app started from a menu is meaningless).
  QString last_folder;
  bool quit_requested = false;

  Impl(App& a, int& argc, char** argv)
      : app(a),
        qapp(QApplication::instance() ? nullptr : std::make_unique<QApplication>(argc, argv)),
        platform(a, *this) {
    QApplication::setQuitOnLastWindowClosed(false);
    app.set_text_system(std::make_shared<QtTextSystem>());
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &pump_owner, [this] { pump(); });
    app.foreground().set_waker([this] {
      if (wake_pending.exchange(true)) return;
      QMetaObject::invokeMethod(
          &pump_owner, [this] { pump(); }, Qt::QueuedConnection);
    });
    app.set_platform(&platform);
  }
  ~Impl() {
    // Background work may outlive the host: once the waker is cleared (which waits for a wake in
    // progress), what it posts waits in the executor and nothing calls into Qt any more.
    app.foreground().set_waker(nullptr);
    relay->close();
    app.set_platform(nullptr);
    delete chooser.data();
    for (auto& [id, w] : windows) delete w.data();
  }

  void pump() {
    wake_pending = false;
    app.foreground().run_ready();
    auto next = app.foreground().next_deadline();
    if (!next) return;
    // Rounded up: a timer that fires early finds nothing due and would spin until it is.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - app.foreground().clock().now());
    timer.start(static_cast<int>(std::max<long long>(0, wait.count())));
  }

  HostWindow* find(WindowId id) const {
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : it->second.data();
  }
};

namespace {

void QtPlatform::quit() {
  impl_.quit_requested = true;
  QCoreApplication::exit(0);
}

void QtPlatform::activate() {
  for (auto& [id, w] : impl_.windows) {
    if (!w) continue;
    w->raise();
    w->activateWindow();
  }
}

Appearance QtPlatform::appearance() const {
  return QApplication::palette().color(QPalette::Window).lightness() < 128 ? Appearance::Dark
                                                                           : Appearance::Light;
}

korl_core::Result<void> QtPlatform::open_window(Window& window) {
  const auto& o = window.options();
  auto* w = new HostWindow(app_, window.id());
  w->setWindowTitle(QString::fromStdString(o.title));
  if (o.min_size)
    w->setMinimumSize(static_cast<int>(o.min_size->width), static_cast<int>(o.min_size->height));
  w->resize(static_cast<int>(o.size.width), static_cast<int>(o.size.height));
  if (o.centered) {
    if (auto* screen = QGuiApplication::primaryScreen()) {
      QRect area = screen->availableGeometry();
      w->move(area.center() - QPoint(w->width() / 2, w->height() / 2));
    }
  }
  if (impl_.menu_palette) w->apply_menu_palette(*impl_.menu_palette);
  if (!o.menu_bar)
    w->menu_bar()->hide();
  else if (impl_.keymap)
    w->build_menus(impl_.menus, *impl_.keymap);
  impl_.windows[window.id()] = w;
  w->show();
  if (!w->isVisible()) {
    impl_.windows.erase(window.id());
    delete w;
    return korl_core::fail(
        korl_core::Error::io(korl_core::IoError::other("the system did not show the window")));
  }
  return {};
}

void QtPlatform::set_menus(std::vector<Menu> menus, const KeyMap& keymap) {
  impl_.menus = std::move(menus);
  impl_.keymap = &keymap;
  for (auto& [id, w] : impl_.windows)
    if (auto* window = app_.window(id); w && window && window->options().menu_bar)
      w->build_menus(impl_.menus, keymap);
}

void QtPlatform::refresh_windows() {
  // Through each window's frame clock, like every other request.
  for (auto& [id, w] : impl_.windows)
    if (auto* window = app_.window(id)) window->request_draw();
}

void QtPlatform::request_frame(WindowId window) {
  auto* w = impl_.find(window);
  if (!w) return;
  // Qt merges the updates of one turn into one paint; a frame that only moves animations
  // repaints and flushes their boxes alone.
  auto* model = app_.window(window);
  if (auto damage = model ? model->damage() : std::nullopt)
    w->surface()->update(QRectF(damage->x, damage->y, damage->width, damage->height).toAlignedRect());
  else
    w->surface()->update();
}

void QtPlatform::prompt_for_paths(
    std::optional<WindowId> parent, const PathPrompt& prompt,
    std::function<void(std::optional<std::vector<std::string>>)> done) {
  QWidget* owner = parent ? impl_.find(*parent) : nullptr;
  auto* dialog = new QFileDialog(owner);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(prompt.prompt));
  if (prompt.directories && !prompt.files) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog->setFileMode(prompt.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (prompt.filter) {
      QStringList patterns;
      for (const auto& p : prompt.filter->patterns) patterns << QString::fromStdString(p);
      dialog->setNameFilter(QStringLiteral("%1 (%2)").arg(
          QString::fromStdString(prompt.filter->name), patterns.join(QLatin1Char(' '))));
    }
  }
  dialog->setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->setDirectory(impl_.last_folder.isEmpty() ? QDir::homePath() : impl_.last_folder);
  impl_.chooser = dialog;
  auto answered = std::make_shared<bool>(false);
  QObject::connect(dialog, &QFileDialog::finished, dialog,
                   [this, dialog, answered, done = std::move(done)](int result) {
                     if (std::exchange(*answered, true)) return;
                     std::optional<std::vector<std::string>> paths;
                     if (result == QDialog::Accepted) {
                       paths.emplace();
                       for (const auto& f : dialog->selectedFiles())
                         paths->push_back(f.toStdString());
                       if (!dialog->selectedFiles().isEmpty())
                         impl_.last_folder = QFileInfo(dialog->selectedFiles().front()).absolutePath();
                     }
                     app_.batch([&] { done(std::move(paths)); });
                   });
  dialog->open();
}

// The desktop's default handler opens folders in the file manager and addresses in the browser;
// what it opens is one argument, never part of a command line. It may hand the target on and end,
// or run on as the browser it started: either way it outlives korl, in a session of its own. A
// handler that is missing or ends unsuccessfully is told to `failed` on the main thread, through
// the host's relay, which outlives the host for a handler that ends after it.
void QtPlatform::xdg_open(const std::string& target, OpenFailed failed) {
  const std::string program = "xdg-open";
  auto relay = impl_.relay;
  auto started = korl_core::exec::spawn_detached(
      program, {target}, [relay, failed, program](korl_core::exec::ExitStatus status) {
        if (status.success() || !failed) return;
        relay->post([failed, program, how = "it ended with " + status.describe()] {
          failed(OpenFailure{program, true, how});
        });
      });
  if (!started && failed) {
    relay->post([failed, program, why = started.error().message()] {
      failed(OpenFailure{program, false, why});
    });
  }
}

void QtPlatform::reveal_path(const std::string& path, OpenFailed failed) {
  const QFileInfo info(QString::fromStdString(path));
  xdg_open((info.isDir() ? info.absoluteFilePath() : info.absolutePath()).toStdString(),
           std::move(failed));
}

void QtPlatform::open_url(const std::string& url, OpenFailed failed) {
  xdg_open(url, std::move(failed));
}

void QtPlatform::request_attention(WindowId window) {
  if (auto* w = impl_.find(window)) QApplication::alert(w);
}

void QtPlatform::activate_window(WindowId window) {
  auto* w = impl_.find(window);
  if (!w) return;
  if (w->isMinimized()) w->showNormal();
  w->raise();
  w->activateWindow();
}

void QtPlatform::close_window(WindowId window) {
  if (auto* w = impl_.find(window)) w->close();
}

std::optional<Point> QtPlatform::pointer_position(WindowId window) const {
  auto* w = impl_.find(window);
  if (!w) return std::nullopt;
  const QPointF at = w->surface()->mapFromGlobal(QPointF(QCursor::pos()));
  return Point{float(at.x()), float(at.y())};
}

void QtPlatform::set_menu_bar_palette(const MenuBarPalette& palette) {
  impl_.menu_palette = palette;
  for (auto& [id, w] : impl_.windows)
    if (w) w->apply_menu_palette(palette);
}

void QtPlatform::write_clipboard(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

std::optional<std::string> QtPlatform::read_clipboard() const {
  const QString text = QGuiApplication::clipboard()->text();
  if (text.isNull()) return std::nullopt;
  return text.toStdString();
}

}  // namespace

Host::Host(App& app, int& argc, char** argv) : impl_(std::make_unique<Impl>(app, argc, argv)) {}

Host::~Host() = default;

int Host::run(std::function<void(App&)> launched) {
  QTimer::singleShot(0, &impl_->pump_owner, [this, launched = std::move(launched)] {
    impl_->app.batch([&] { launched(impl_->app); });
  });
  return QApplication::exec();
}

void Host::process_events() {
  QApplication::sendPostedEvents();
  QApplication::processEvents();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool Host::quit_requested() const {
  return impl_->quit_requested;
}

std::optional<WindowView> Host::window_view(WindowId id) const {
  auto* w = impl_->find(id);
  if (!w) return std::nullopt;
  return WindowView{w->windowTitle().toStdString(),
                    w->x(),
                    w->y(),
                    w->width(),
                    w->height(),
                    w->minimumWidth(),
                    w->minimumHeight(),
                    w->isVisible()};
}

std::vector<MenuBarView> Host::menu_bar(WindowId id) const {
  std::vector<MenuBarView> out;
  auto* w = impl_->find(id);
  if (!w) return out;
  for (auto* a : w->menu_bar()->actions()) {
    MenuBarView menu{a->text().toStdString(), {}};
    if (auto* m = a->menu())
      for (auto* item : m->actions())
        menu.items.push_back(item->isSeparator() ? std::string() : item->text().toStdString());
    out.push_back(std::move(menu));
  }
  return out;
}

bool Host::press(WindowId id, const std::string& keystroke) {
  auto* w = impl_->find(id);
  auto k = Keystroke::parse(keystroke);
  if (!w || !k) return false;
  auto event = key_event_of(*k);
  QApplication::sendEvent(w, &event);
  return event.isAccepted();
}

bool Host::choose_menu_item(WindowId id, const std::string& menu, const std::string& item) {
  auto* w = impl_->find(id);
  if (!w) return false;
  for (auto* a : w->menu_bar()->actions()) {
    if (a->text().toStdString() != menu || !a->menu()) continue;
    for (auto* entry : a->menu()->actions()) {
      if (entry->data().toString().toStdString() != item) continue;
      entry->trigger();
      return true;
    }
  }
  return false;
}

void Host::request_close(WindowId id) {
  if (auto* w = impl_->find(id)) w->close();
}

bool Host::click(WindowId id, float x, float y, int button) {
  auto* w = impl_->find(id);
  if (!w) return false;
  const QPointF at{qreal(x), qreal(y)};
  const auto b = button == 1 ? Qt::RightButton : button == 2 ? Qt::MiddleButton : Qt::LeftButton;
  QMouseEvent press(QEvent::MouseButtonPress, at, w->surface()->mapToGlobal(at), b, b,
                    Qt::NoModifier);
  QApplication::sendEvent(w->surface(), &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->surface()->mapToGlobal(at), b,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w->surface(), &release);
  return press.isAccepted();
}

void Host::move_pointer(WindowId id, float x, float y) {
  auto* w = impl_->find(id);
  if (!w) return;
  const QPointF at{qreal(x), qreal(y)};
  QMouseEvent move(QEvent::MouseMove, at, w->surface()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  QApplication::sendEvent(w->surface(), &move);
}

void Host::input_method(WindowId id, const std::string& preedit, const std::string& commit,
                        int replace_from, int replace_length) {
  auto* w = impl_->find(id);
  if (!w) return;
  QList<QInputMethodEvent::Attribute> attributes;
  const QString composing = QString::fromStdString(preedit);
  if (!composing.isEmpty())
    attributes.append({QInputMethodEvent::Cursor, int(composing.size()), 1, QVariant()});
  QInputMethodEvent event(composing, attributes);
  if (!commit.empty() || replace_from != 0 || replace_length != 0)
    event.setCommitString(QString::fromStdString(commit), replace_from, replace_length);
  QApplication::sendEvent(w, &event);
}

void Host::double_click(WindowId id, float x, float y) {
  auto* w = impl_->find(id);
  if (!w) return;
  const QPointF at{qreal(x), qreal(y)};
  const QPointF global = w->surface()->mapToGlobal(at);
  for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                    QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
    const auto buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent e(type, at, global, Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w->surface(), &e);
  }
}

void Host::send_activation(WindowId id, bool active) {
  auto* w = impl_->find(id);
  if (!w) return;
  QEvent e(active ? QEvent::WindowActivate : QEvent::WindowDeactivate);
  QApplication::sendEvent(w, &e);
}

std::optional<Host::ChooserView> Host::chooser() const {
  auto* d = impl_->chooser.data();
  if (!d || !d->isVisible()) return std::nullopt;
  std::vector<std::string> filters;
  for (const auto& f : d->nameFilters()) filters.push_back(f.toStdString());
  return ChooserView{d->labelText(QFileDialog::Accept).toStdString(),
                     d->fileMode() == QFileDialog::Directory,
                     d->fileMode() == QFileDialog::ExistingFiles, std::move(filters),
                     d->directory().absolutePath().toStdString()};
}

bool Host::answer_chooser(const std::optional<std::vector<std::string>>& paths) {
  auto* d = impl_->chooser.data();
  if (!d || !d->isVisible()) return false;
  if (!paths) {
    d->reject();
    return true;
  }
  QStringList names;
  for (const auto& p : *paths) names.push_back(QString::fromStdString(p));
  if (names.size() == 1) {
    d->selectFile(names.front());
  } else {
    QStringList quoted;
    for (const auto& n : names) quoted.push_back('"' + QFileInfo(n).fileName() + '"');
    d->setDirectory(QFileInfo(names.front()).absolutePath());
    d->selectFile(quoted.join(' '));
  }
  static_cast<QDialog*>(d)->accept();
  return true;
}

bool Host::painted(WindowId id) const {
  auto* w = impl_->find(id);
  return w && w->surface()->painted();
}

bool Host::save_screenshot(WindowId id, const std::string& path) const {
  auto* w = impl_->find(id);
  if (!w) return false;
  // Painted whole into the grab's own picture, which the surface's buffer then does not hold.
  w->surface()->forget_picture();
  const bool saved = w->grab().save(QString::fromStdString(path), "PNG");
  w->surface()->forget_picture();
  return saved;
}

}  // namespace korl_ui::qt
