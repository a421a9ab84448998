// The host's life: the Qt application made (or found) and handed the text system and the
// platform, the foreground executor woken through Qt's event loop, and the loop run until the
// application quits. What tests do through the host is in host_driver.cpp.
#include "desktop/ui/qt/host.hpp"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <chrono>

#include "desktop/ui/qt/host_impl.hpp"

namespace korl_ui::qt {

Host::Impl::Impl(App& a, int& argc, char** argv)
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

Host::Impl::~Impl() {
  // Background work may outlive the host: once the waker is cleared (which waits for a wake in
  // progress), what it posts waits in the executor and nothing calls into Qt any more.
  app.foreground().set_waker(nullptr);
  relay->close();
  app.set_platform(nullptr);
  delete chooser.data();
  for (auto& [id, w] : windows) delete w.data();
}

void Host::Impl::pump() {
  wake_pending = false;
  app.foreground().run_ready();
  auto next = app.foreground().next_deadline();
  if (!next) return;
  // Rounded up: a timer that fires early finds nothing due and would spin until it is.
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - app.foreground().clock().now());
  timer.start(static_cast<int>(std::max<long long>(0, wait.count())));
}

Host::Host(App& app, int& argc, char** argv) : impl_(std::make_unique<Impl>(app, argc, argv)) {}

Host::~Host() = default;

int Host::run(std::function<void(App&)> launched) {
  QTimer::singleShot(0, &impl_->pump_owner, [this, launched = std::move(launched)] {
    impl_->app.batch([&] { launched(impl_->app); });
  });
  return QApplication::exec();
}

}  // namespace korl_ui::qt
