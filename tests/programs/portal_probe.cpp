// A desktop portal on a test's own session bus: it answers the Settings interface's Read and
// ReadOne for the appearance's colour scheme and, for each line "set N" on standard input, takes
// N as the new scheme and emits SettingChanged, after a change of another namespace's setting
// that a reader must ignore. With "--read-only" it knows only Read, as portals before ReadOne.
// It prints "ready" once it owns the portal's name.
#include <unistd.h>

#include <iostream>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QSocketNotifier>

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

class Settings : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  Settings(uint scheme, bool read_only) : scheme_(scheme), read_only_(read_only) {}

  void set(uint scheme) {
    scheme_ = scheme;
    auto other = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
    other << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("color-scheme")
          << QVariant::fromValue(QDBusVariant(QStringLiteral("prefer-dark")));
    QDBusConnection::sessionBus().send(other);
    auto changed = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
    changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
            << QVariant::fromValue(QDBusVariant(scheme_));
    QDBusConnection::sessionBus().send(changed);
  }

 public Q_SLOTS:
  QDBusVariant ReadOne(const QString& name_space, const QString& key) {
    if (read_only_) {
      sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("No such method ReadOne"));
      return {};
    }
    if (!known(name_space, key)) return {};
    return QDBusVariant(scheme_);
  }
  // Read wraps the value in one more variant.
  QDBusVariant Read(const QString& name_space, const QString& key) {
    if (!known(name_space, key)) return {};
    return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_)));
  }

 private:
  bool known(const QString& name_space, const QString& key) {
    if (name_space == QStringLiteral("org.freedesktop.appearance") &&
        key == QStringLiteral("color-scheme"))
      return true;
    sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                   QStringLiteral("Requested setting not found"));
    return false;
  }

  uint scheme_;
  bool read_only_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  auto args = app.arguments();
  uint scheme = args.size() > 1 ? args[1].toUInt() : 0;
  bool read_only = args.contains(QStringLiteral("--read-only"));
  Settings settings(scheme, read_only);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject(kPath, &settings, QDBusConnection::ExportAllSlots) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::cerr << "portal probe: " << bus.lastError().message().toStdString() << "\n";
    return 1;
  }
  std::cout << "ready" << std::endl;
  QSocketNotifier input(0, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[256];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n <= 0) {
      app.quit();
      return;
    }
    pending.append(buffer, static_cast<size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      auto line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.starts_with("set ")) settings.set(static_cast<uint>(std::stoul(line.substr(4))));
    }
  });
  return app.exec();
}

#include "portal_probe.moc"
