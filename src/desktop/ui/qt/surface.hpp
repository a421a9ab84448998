// The surface of a host window: the area under its menu bar where the model window's frame is
// painted and where the pointer acts on it. It turns Qt's paint, mouse and wheel events into the
// window's draw and pointer input; the keys go to the host window around it.
#pragma once

#include <QWidget>
#include <functional>

#include "desktop/ui/app.hpp"
#include "desktop/ui/qt/painter.hpp"

namespace korl_ui::qt {

// The area under the menu bar where the window's frame is drawn and the pointer acts on it.
class Surface final : public QWidget {
 public:
  Surface(App& app, WindowId id, QWidget* parent);
  // What the surface painted first, for the start-up measurement.
  bool painted() const { return painted_; }

  // Runs after each painted frame (the input method follows the caret).
  std::function<void(Window&)> after_frame;
  // A grab paints into a picture of its own: the buffer's is not the one painted last.
  void forget_picture() { held_.forget(); }

 protected:
  void paintEvent(QPaintEvent* e) override;
  // The buffer may not hold the last picture once the surface was resized or hidden.
  void resizeEvent(QResizeEvent*) override { held_.forget(); }
  void showEvent(QShowEvent*) override { held_.forget(); }
  void hideEvent(QHideEvent*) override { held_.forget(); }
  // Qt reports a double click as press, release, double-click press, release: the second release
  // belongs to the double click too.
  void mousePressEvent(QMouseEvent* e) override { pointer(e, Press, clicks_ = 1); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { pointer(e, Press, clicks_ = 2); }
  void mouseReleaseEvent(QMouseEvent* e) override { pointer(e, Release, clicks_); }
  void mouseMoveEvent(QMouseEvent* e) override { pointer(e, Move, 0); }
  void leaveEvent(QEvent*) override;
  void wheelEvent(QWheelEvent* e) override;

 private:
  enum Kind { Press, Release, Move };
  void pointer(QMouseEvent* e, Kind kind, int clicks);
  // What the event changed on screen asks the window's frame clock itself.
  void settle(Window& w);

  App& app_;
  WindowId id_;
  IconCache icons_;
  PaintedFrame held_;  // what the surface's buffer shows
  bool painted_ = false;
  int clicks_ = 1;  // of the press that the next release ends
};

}  // namespace korl_ui::qt
