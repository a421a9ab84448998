// The yardstick for korl-desktop's start-up: a minimal Qt program that opens one window of the
// same size and leaves when it has painted it.
#include <QApplication>
#include <QPainter>
#include <QWidget>
#include <cstdlib>

namespace {
class Window final : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    {
      QPainter painter(this);
      painter.fillRect(rect(), Qt::white);
    }
    std::_Exit(0);
  }
};
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  Window window;
  window.setWindowTitle("korl");
  window.resize(1000, 680);
  window.show();
  return QApplication::exec();
}
