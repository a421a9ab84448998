// The host as tests drive it: events handled on demand, windows and menus read the way the
// person sees them, and real key presses, clicks, pointer moves, input method text, activation,
// file chooser answers and screenshots sent through Qt, so a test goes the person's way in.
#include "desktop/ui/qt/host.hpp"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputMethodEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>

#include "desktop/ui/qt/host_impl.hpp"
#include "desktop/ui/qt/keystrokes.hpp"

namespace korl_ui::qt {

void Host::process_events() {
  QApplication::sendPostedEvents();
  QApplication::processEvents();
  // Qt holds back deleteLater() until control returns to the event loop, which a test driving the
  // host by hand may never enter; asking for these events by type ends such objects now.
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

// An unknown window gives an empty list, just as a bar without menus does; a title with no menu
// behind it is still listed, without items.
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

// An unknown window and a keystroke that does not parse both answer false with nothing sent.
// sendEvent() delivers before it returns, so the accepted flag already holds the window's answer.
// No key release follows.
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
      // Compared with the action's data, because the displayed text may carry a bound key after a
      // tab ("Quit korl\tCtrl+Q") and would not equal the plain title.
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
  // Qt's second button argument is the state after the event: the button is held once pressed, and
  // none is once released.
  QMouseEvent press(QEvent::MouseButtonPress, at, w->surface()->mapToGlobal(at), b, b,
                    Qt::NoModifier);
  QApplication::sendEvent(w->surface(), &press);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->surface()->mapToGlobal(at), b,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w->surface(), &release);
  // The press alone decides the answer; whether the release was accepted is not looked at.
  return press.isAccepted();
}

void Host::move_pointer(WindowId id, float x, float y) {
  auto* w = impl_->find(id);
  if (!w) return;
  const QPointF at{qreal(x), qreal(y)};
  // No button is held, so the surface sees a hover and not a drag.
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
  // An empty commit with a range is still an edit: -2 and 2 ask for the two units before the caret
  // to be removed.
  if (!commit.empty() || replace_from != 0 || replace_length != 0)
    event.setCommitString(QString::fromStdString(commit), replace_from, replace_length);
  QApplication::sendEvent(w, &event);
}

void Host::double_click(WindowId id, float x, float y) {
  auto* w = impl_->find(id);
  if (!w) return;
  const QPointF at{qreal(x), qreal(y)};
  const QPointF global = w->surface()->mapToGlobal(at);
  // The second press arrives as MouseButtonDblClick in place of a MouseButtonPress, so the surface
  // gets four events, not five.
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
  // Only this window's widget is told; the window system is not asked to move the activation, and
  // no other window hears of it.
  QEvent e(active ? QEvent::WindowActivate : QEvent::WindowDeactivate);
  QApplication::sendEvent(w, &e);
}

std::optional<Host::ChooserView> Host::chooser() const {
  auto* d = impl_->chooser.data();
  // The pointer turns null when the dialog is deleted, and a dialog that exists but is hidden
  // counts as no chooser.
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
    // Several files go in as Qt's file name field takes them, quoted and parted by spaces:
    // /tmp/a.txt and /tmp/b.txt become folder /tmp and "a.txt" "b.txt". The folder comes from the
    // first path, so the others must lie beside it.
    QStringList quoted;
    for (const auto& n : names) quoted.push_back('"' + QFileInfo(n).fileName() + '"');
    d->setDirectory(QFileInfo(names.front()).absolutePath());
    d->selectFile(quoted.join(' '));
  }
  // QFileDialog's accept() is protected while QDialog's is public; being virtual, the call still
  // runs the file dialog's own checks. The true below means the answer was handed over, not that
  // the chooser took it.
  static_cast<QDialog*>(d)->accept();
  return true;
}

bool Host::painted(WindowId id) const {
  auto* w = impl_->find(id);
  // False for an unknown window as well as for one yet to paint, so a test can poll it.
  return w && w->surface()->painted();
}

bool Host::save_screenshot(WindowId id, const std::string& path) const {
  auto* w = impl_->find(id);
  if (!w) return false;
  // Painted whole into the grab's own picture, which the surface's buffer then does not hold.
  w->surface()->forget_picture();
  const bool saved = w->grab().save(QString::fromStdString(path), "PNG");
  // Dropped once more, so that the surface's next painting is whole and does not build on what the
  // grab left behind.
  w->surface()->forget_picture();
  return saved;
}

}  // namespace korl_ui::qt
