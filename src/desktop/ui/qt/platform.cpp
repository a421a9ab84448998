// The Qt platform's answers: windows opened and shown, menus built into every window, frames
// asked of Qt, file choosers, the clipboard, and paths and addresses handed to the desktop.
#include "desktop/ui/qt/platform.hpp"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenuBar>
#include <QPalette>
#include <QScreen>

#include "core/sys/exec.hpp"
#include "desktop/ui/menu_palette.hpp"
#include "desktop/ui/qt/host_impl.hpp"
#include "desktop/ui/window.hpp"

namespace korl_ui::qt {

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

}  // namespace korl_ui::qt
