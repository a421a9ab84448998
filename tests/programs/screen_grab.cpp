// korl_screen_grab FILE.png [X,Y,W,H ...]: saves what the X display in DISPLAY shows as a PNG
// file; korl_screen_grab FILE.png --crop X,Y,W,H saves only that rectangle (a window). For each rectangle given (in screen pixels) it prints a line with a hash of the
// rectangle's pixels and the colour at its centre ("9f3c... #f5f5f4"), so that a test can tell
// whether a part of the screen changed and what colour it shows without reading the picture.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstdint>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: korl_screen_grab FILE.png [X,Y,W,H ...]\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  auto* screen = QGuiApplication::primaryScreen();
  QPixmap shot = screen ? screen->grabWindow(0) : QPixmap();
  int first = 2;
  if (argc == 4 && std::string_view(argv[2]) == "--crop") {
    int x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(argv[3], "%d,%d,%d,%d", &x, &y, &w, &h) != 4 || w <= 0 || h <= 0) {
      std::fprintf(stderr, "korl_screen_grab: not a rectangle: %s\n", argv[3]);
      return 2;
    }
    shot = shot.copy(x, y, w, h);
    first = argc;
  }
  if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "korl_screen_grab: could not save the screen to %s\n", argv[1]);
    return 1;
  }
  const QImage image = shot.toImage().convertToFormat(QImage::Format_RGB32);
  for (int i = first; i < argc; ++i) {
    int x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(argv[i], "%d,%d,%d,%d", &x, &y, &w, &h) != 4 || w <= 0 || h <= 0) {
      std::fprintf(stderr, "korl_screen_grab: not a rectangle: %s\n", argv[i]);
      return 2;
    }
    const QRect rect = QRect(x, y, w, h).intersected(image.rect());
    uint64_t hash = 1469598103934665603ull;  // FNV-1a over the pixels, row by row
    for (int row = rect.top(); row <= rect.bottom(); ++row) {
      for (int col = rect.left(); col <= rect.right(); ++col) {
        const QRgb pixel = image.pixel(col, row);
        for (int shift = 0; shift < 24; shift += 8) {
          hash = (hash ^ ((pixel >> shift) & 0xff)) * 1099511628211ull;
        }
      }
    }
    const QRgb centre = rect.isEmpty() ? 0 : image.pixel(rect.center());
    std::printf("%016llx #%02x%02x%02x\n", static_cast<unsigned long long>(hash), qRed(centre),
                qGreen(centre), qBlue(centre));
  }
  return 0;
}
