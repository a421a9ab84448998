// The portal reader against a real session bus that the test starts, with a portal of the test's
// own on it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "desktop/shell/appearance/appearance.hpp"

namespace korl_desktop::appearance {
namespace {

using namespace std::chrono_literals;

// Runs the application's events until the condition holds or the time is up; whether it held.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds within = 10s) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The first line a process prints, within the time.
std::string first_line(QProcess& process, std::chrono::milliseconds within = 10s) {
  auto deadline = std::chrono::steady_clock::now() + within;
  while (!process.canReadLine()) {
    if (std::chrono::steady_clock::now() > deadline) return {};
    process.waitForReadyRead(100);
  }
  return process.readLine().trimmed().toStdString();
}

// A private session bus in a folder of its own, ended with the test.
class Bus {
 public:
  Bus() {
    auto program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) return;
    daemon_.start(program,
                  {QStringLiteral("--session"), QStringLiteral("--nofork"),
                   QStringLiteral("--print-address=1"),
                   QStringLiteral("--address=unix:path=") + dir_.path() + QStringLiteral("/bus")});
    address_ = first_line(daemon_);
  }
  ~Bus() {
    for (auto& portal : portals_) stop(*portal);
    stop(daemon_);
  }
  const std::string& address() const { return address_; }

  // Starts the test portal with this colour scheme and waits until it owns its name.
  QProcess& portal(uint scheme, bool read_only = false) {
    auto& p = *portals_.emplace_back(std::make_unique<QProcess>());
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(address_));
    p.setProcessEnvironment(env);
    QStringList args = {QString::number(scheme)};
    if (read_only) args << QStringLiteral("--read-only");
    p.start(QStringLiteral(KORL_PORTAL_PROBE), args);
    EXPECT_EQ(first_line(p), "ready") << p.readAllStandardError().toStdString();
    return p;
  }

 private:
  static void stop(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(5000)) p.kill();
    p.waitForFinished(5000);
  }
  QTemporaryDir dir_;
  QProcess daemon_;
  std::string address_;
  std::vector<std::unique_ptr<QProcess>> portals_;
};

TEST(PortalAppearance, ReadsTheColourSchemeAtStart) {
  struct Case {
    uint scheme;
    bool read_only;  // a portal that knows only the older Read
    bool dark;
  };
  const Case cases[] = {
      {1, false, true}, {0, false, false}, {2, false, false}, {1, true, true}, {2, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scheme << (c.read_only ? " read only" : ""));
    Bus bus;
    if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon here";
    bus.portal(c.scheme, c.read_only);
    EXPECT_EQ(portal_appearance_at(bus.address())->dark(), c.dark);
  }
}

TEST(PortalAppearance, WithoutAPortalTheAppearanceIsLight) {
  Bus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon here";
  EXPECT_FALSE(portal_appearance_at(bus.address())->dark());
  EXPECT_FALSE(portal_appearance_at("unix:path=/nonexistent/bus")->dark());
}

TEST(PortalAppearance, FollowsTheChangeSignal) {
  Bus bus;
  if (bus.address().empty()) GTEST_SKIP() << "no dbus-daemon here";
  auto& portal = bus.portal(0);
  auto reader = portal_appearance_at(bus.address());
  ASSERT_FALSE(reader->dark());
  std::vector<bool> changes;
  reader->on_change([&](bool dark) { changes.push_back(dark); });

  portal.write("set 1\n");
  ASSERT_TRUE(pump_until([&] { return changes.size() == 1; })) << "no change reported";
  EXPECT_TRUE(changes[0]);
  EXPECT_TRUE(reader->dark());

  // Light again, then light by another value: one more change only, and the other namespace's
  // signal that comes first each time is ignored.
  portal.write("set 2\n");
  ASSERT_TRUE(pump_until([&] { return changes.size() == 2; }));
  portal.write("set 0\n");
  portal.write("set 1\n");
  ASSERT_TRUE(pump_until([&] { return changes.size() == 3; }));
  EXPECT_EQ(changes, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(reader->dark());
}

}  // namespace
}  // namespace korl_desktop::appearance

int main(int argc, char** argv) {
  // The reader's D-Bus connection delivers its signals through a running Qt application.
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
