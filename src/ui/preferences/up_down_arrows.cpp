// up_down_arrows.cpp - the arrows control.
#include "ui/preferences/up_down_arrows.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

ArrowButton::ArrowButton(Qt::ArrowType direction, QWidget* parent)
    : QAbstractButton(parent), direction_(direction) {
  // The arrow never takes the focus, so its parent control keeps it and draws the focus for both
  // arrows.
  setFocusPolicy(Qt::NoFocus);
  setObjectName(direction == Qt::UpArrow ? "Up" : "Down");
}

void ArrowButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& colors = palette();
  // The box is one pixel smaller than the widget so that its outline lands inside it. A pressed
  // arrow fills with the mid colour.
  const QRect box = rect().adjusted(0, 0, -1, -1);
  painter.fillRect(rect(), isDown() ? colors.mid() : colors.button());
  // The control's focus shows as a frame in the highlight colour.
  const bool focused = parentWidget() != nullptr && parentWidget()->hasFocus();
  painter.setPen(focused ? colors.color(QPalette::Highlight) : colors.color(QPalette::Dark));
  painter.drawRect(box);
  // A second, inner frame thickens the focus outline, but only when the box is more than 4 pixels
  // each way.
  if (focused && box.width() > 4 && box.height() > 4) painter.drawRect(box.adjusted(1, 1, -1, -1));

  // A triangle as wide as the button allows, at most twice its height.
  const qreal height = std::max(2.0, std::min(box.height() - 2.0, (box.width() - 4.0) / 2.0));
  // Example: a 20x10 arrow gives a 19x9 box, so the height is min(7, 7.5) = 7 and the triangle is
  // 14 wide and 7 tall, centred in the box.
  const qreal halfWidth = height;
  const QPointF centre = QRectF(box).center();
  QPainterPath triangle;
  if (direction_ == Qt::UpArrow) {
    triangle.moveTo(centre.x() - halfWidth, centre.y() + height / 2);
    triangle.lineTo(centre.x() + halfWidth, centre.y() + height / 2);
    triangle.lineTo(centre.x(), centre.y() - height / 2);
  } else {
    triangle.moveTo(centre.x() - halfWidth, centre.y() - height / 2);
    triangle.lineTo(centre.x() + halfWidth, centre.y() - height / 2);
    triangle.lineTo(centre.x(), centre.y() + height / 2);
  }
  triangle.closeSubpath();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // A disabled arrow's triangle is drawn in the mid colour.
  painter.setBrush(isEnabled() ? colors.buttonText() : colors.mid());
  painter.drawPath(triangle);
}

UpDownArrows::UpDownArrows(QWidget* parent)
    : QWidget(parent), up_(new ArrowButton(Qt::UpArrow, this)), down_(new ArrowButton(Qt::DownArrow, this)) {
  // The control takes focus by Tab only, so a click on an arrow does not move the keyboard here.
  setFocusPolicy(Qt::TabFocus);
  connect(up_, &QAbstractButton::clicked, this, &UpDownArrows::Up);
  connect(down_, &QAbstractButton::clicked, this, &UpDownArrows::Down);
}

void UpDownArrows::resizeEvent(QResizeEvent*) {
  // The upper arrow takes the odd pixel: at 21 pixels high, up gets 11 and down gets 10.
  const int upper = (height() + 1) / 2;
  up_->setGeometry(0, 0, width(), upper);
  down_->setGeometry(0, upper, width(), height() - upper);
}

void UpDownArrows::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_PageUp:
      emit Up();
      break;
    case Qt::Key_Down:
    case Qt::Key_PageDown:
      emit Down();
      break;
    default:
      // Other keys are passed unaccepted to QWidget, which leaves them for the parent widgets.
      QWidget::keyPressEvent(event);
      return;
  }
  event->accept();
}

void UpDownArrows::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // Both arrows repaint because their frame colour depends on this control's focus.
  up_->update();
  down_->update();
}

void UpDownArrows::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  up_->update();
  down_->update();
}
