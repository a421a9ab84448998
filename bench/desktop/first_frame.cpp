// korl-desktop's start-up, ended at its first painted frame: the program's own start-up routine
// on the Qt host, as its main runs it, leaving the moment the main window's surface has painted.
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "desktop/app/startup.hpp"
#include "desktop/shell/appearance/appearance.hpp"
#include "desktop/ui/qt/host.hpp"

int main(int argc, char** argv) {
  korl_ui::App app;
  korl_ui::qt::Host host(app, argc, argv);
  QTimer poll;
  poll.setInterval(1);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto window = app.active_window();
    if (window && host.painted(*window)) std::_Exit(0);
  });
  poll.start();
  std::unique_ptr<korl_desktop::appearance::SystemAppearance> system;
  return host.run([&system](korl_ui::App& a) {
    system = korl_desktop::appearance::portal_appearance();
    korl_desktop::start(a, *system);
  });
}
