#include "desktop/ui/qt/surface.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>
#include <algorithm>

#include "desktop/ui/window.hpp"

namespace korl_ui::qt {

namespace {

Qt::CursorShape cursor_shape(Cursor c) {
  switch (c) {
    case Cursor::PointingHand:
      return Qt::PointingHandCursor;
    case Cursor::IBeam:
      return Qt::IBeamCursor;
    case Cursor::ResizeLeftRight:
      return Qt::SizeHorCursor;
    case Cursor::ResizeUpDown:
      return Qt::SizeVerCursor;
    case Cursor::Arrow:
      break;
  }
  return Qt::ArrowCursor;
}

std::optional<MouseButton> button_of(Qt::MouseButton b) {
  switch (b) {
    case Qt::LeftButton:
      return MouseButton::Left;
    case Qt::RightButton:
      return MouseButton::Right;
    case Qt::MiddleButton:
      return MouseButton::Middle;
    default:
      return std::nullopt;
  }
}

}  // namespace

Surface::Surface(App& app, WindowId id, QWidget* parent) : QWidget(parent), app_(app), id_(id) {
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void Surface::paintEvent(QPaintEvent* e) {
  auto* w = app_.window(id_);
  QPainter painter(this);
  if (!w) {
    painter.fillRect(rect(), palette().window());
    return;
  }
  // What draw() asks for goes to the window's frame clock, which answers on a later turn: a
  // paint never schedules another paint from inside itself.
  w->draw(Size{float(width()), float(height())});
  // The surface's buffer keeps what was painted: only what the frame paints otherwise is
  // painted again (a hovered button, a turning spinner), and nothing when the pointer moved
  // over nothing that answers it.
  paint_changes(*w, painter, icons_, held_, e->rect(), palette().window(),
                float(devicePixelRatioF()));
  painted_ = true;
  if (after_frame) after_frame(*w);
}

void Surface::leaveEvent(QEvent*) {
  if (auto* w = app_.window(id_)) {
    w->mouse_exit();
    settle(*w);
  }
}

void Surface::wheelEvent(QWheelEvent* e) {
  auto* w = app_.window(id_);
  if (!w) return;
  // Pixel deltas where the device has them; otherwise 40 px per notch of 120 units.
  QPointF delta =
      e->pixelDelta().isNull() ? QPointF(e->angleDelta()) / 3.0 : QPointF(e->pixelDelta());
  w->scroll_wheel(float(e->position().x()), float(e->position().y()), -float(delta.x()),
                  -float(delta.y()));
  settle(*w);
  e->accept();
}

void Surface::pointer(QMouseEvent* e, Kind kind, int clicks) {
  auto* w = app_.window(id_);
  if (!w) return;
  MouseEvent m;
  m.x = float(e->position().x());
  m.y = float(e->position().y());
  m.click_count = std::max(1, clicks);
  m.shift = e->modifiers() & Qt::ShiftModifier;
  m.ctrl = e->modifiers() & Qt::ControlModifier;
  m.alt = e->modifiers() & Qt::AltModifier;
  if (kind == Move) {
    w->mouse_move(m);
  } else {
    auto b = button_of(e->button());
    if (!b) return;
    m.button = *b;
    app_.set_active_window(id_);
    if (kind == Press)
      w->mouse_down(m);
    else
      w->mouse_up(m);
  }
  settle(*w);
  e->accept();
}

void Surface::settle(Window& w) {
  setCursor(cursor_shape(w.cursor()));
}

}  // namespace korl_ui::qt
