// korl_screen_grab FILE.png: saves what the X display in DISPLAY shows as a PNG file.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korl_screen_grab FILE.png\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  auto* screen = QGuiApplication::primaryScreen();
  if (!screen || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "korl_screen_grab: could not save the screen to %s\n", argv[1]);
    return 1;
  }
  return 0;
}
