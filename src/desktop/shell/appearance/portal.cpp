// The system's appearance from the desktop portal, over D-Bus through Qt. Qt 6.4 offers no
// colour-scheme query of its own, and the portal answers on every desktop that has one.
#include <optional>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariant>

#include "desktop/shell/appearance/appearance.hpp"

namespace korl_desktop::appearance {
namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
// Start-up waits for the answer; a portal that is slower than this counts as absent.
constexpr int kReadTimeoutMs = 1000;

// The value inside however many variants wrap it: Read wraps the setting once more than
// ReadOne does.
QVariant unwrapped(QVariant value) {
  while (value.metaType() == QMetaType::fromType<QDBusVariant>())
    value = value.value<QDBusVariant>().variant();
  return value;
}

std::optional<uint32_t> scheme_of(const QVariant& value) {
  auto inner = unwrapped(value);
  bool ok = false;
  uint32_t scheme = inner.toUInt(&ok);
  if (!ok) return std::nullopt;
  return scheme;
}

// The portal's answer to one of its read methods, when it gave one.
std::optional<uint32_t> read_with(QDBusConnection& bus, const QString& method) {
  auto call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  call << kNamespace << kKey;
  auto reply = bus.call(call, QDBus::Block, kReadTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  return scheme_of(reply.arguments().first());
}

class PortalAppearance : public QObject, public SystemAppearance {
  Q_OBJECT

 public:
  explicit PortalAppearance(QDBusConnection bus) : bus_(std::move(bus)) {
    if (bus_.isConnected()) {
      // ReadOne is the current method; portals before it know only Read.
      auto scheme = read_with(bus_, QStringLiteral("ReadOne"));
      if (!scheme) scheme = read_with(bus_, QStringLiteral("Read"));
      dark_ = scheme && dark_from_color_scheme(*scheme);
      bus_.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                   SLOT(setting_changed(QString, QString, QDBusVariant)));
    }
  }

  bool dark() const override { return dark_; }
  void on_change(std::function<void(bool dark)> changed) override { changed_ = std::move(changed); }

 private Q_SLOTS:
  void setting_changed(const QString& name_space, const QString& key, const QDBusVariant& value) {
    if (name_space != kNamespace || key != kKey) return;
    auto scheme = scheme_of(value.variant());
    bool dark = scheme && dark_from_color_scheme(*scheme);
    if (dark == dark_) return;
    dark_ = dark;
    if (changed_) changed_(dark_);
  }

 private:
  QDBusConnection bus_;
  bool dark_ = false;
  std::function<void(bool)> changed_;
};

}  // namespace

std::unique_ptr<SystemAppearance> portal_appearance() {
  return std::make_unique<PortalAppearance>(QDBusConnection::sessionBus());
}

std::unique_ptr<SystemAppearance> portal_appearance_at(const std::string& bus_address) {
  static int connections = 0;
  auto name = QStringLiteral("korl-portal-%1").arg(++connections);
  return std::make_unique<PortalAppearance>(
      QDBusConnection::connectToBus(QString::fromStdString(bus_address), name));
}

}  // namespace korl_desktop::appearance

#include "portal.moc"
