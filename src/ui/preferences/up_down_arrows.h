// up_down_arrows.h - a pair of small arrow buttons that step a value kept
// elsewhere.
//
// The control holds no value: a click on the upper arrow raises Up, on the
// lower one Down, once per click; the value lives in the preferences and is
// shown by a label beside the arrows. The control is reached by Tab (a click
// leaves the focus where it was) and shows the focus by its frame; while it
// has it, the Up and Page Up keys raise Up and Down and Page Down raise Down,
// once per press, as a click does.
#pragma once

#include <QAbstractButton>
#include <QWidget>

/// One arrow of an UpDownArrows: a flat bevel with a small triangle, drawn
/// here so that it stays legible at a few pixels high.
class ArrowButton : public QAbstractButton {
  Q_OBJECT
 public:
  ArrowButton(Qt::ArrowType direction, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Qt::ArrowType direction_;
};

/// The arrows control: the upper half steps up, the lower half down.
class UpDownArrows : public QWidget {
  Q_OBJECT
 public:
  explicit UpDownArrows(QWidget* parent);

  /// The two arrows (object names "Up" and "Down"), for tests and tools.
  ArrowButton* upButton() const { return up_; }
  ArrowButton* downButton() const { return down_; }

 signals:
  void Up();
  void Down();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  ArrowButton* up_;
  ArrowButton* down_;
};
