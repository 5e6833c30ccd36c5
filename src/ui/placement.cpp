// placement.cpp - frame placement on the screens and centred message boxes.
#include "ui/placement.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QLabel>
#include <QKeySequence>
#include <QLayout>
#include <QMenu>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace ui {

namespace {

/// Whether the frame's title bar can be grabbed in the area.
bool TitleReachable(const QRect& frame, const QRect& area) {
  const QRect title(frame.topLeft(), QSize(frame.width(), kTitleStrip));
  const QRect seen = area.intersected(title);
  return frame.top() >= area.top() && seen.height() == kTitleStrip &&
         seen.width() >= std::min(kGrabWidth, frame.width());
}

int Clamp(int value, int low, int high) { return std::max(low, std::min(value, high)); }

}  // namespace

QPoint OnScreen(const QRect& frame, const QList<QRect>& areas) {
  if (areas.isEmpty()) return frame.topLeft();
  for (const QRect& area : areas) {
    if (TitleReachable(frame, area)) return frame.topLeft();
  }
  const QRect* home = &areas.first();
  qint64 most = 0;
  for (const QRect& area : areas) {
    const QRect common = area.intersected(frame);
    const qint64 size = common.isEmpty() ? 0 : qint64{common.width()} * common.height();
    if (size > most) {
      most = size;
      home = &area;
    }
  }
  const int left = Clamp(frame.left(), home->left(), std::max(home->left(), home->right() + 1 - frame.width()));
  const int top = Clamp(frame.top(), home->top(), std::max(home->top(), home->bottom() + 1 - frame.height()));
  return {left, top};
}

QPoint OnScreen(const QRect& frame) {
  QList<QRect> areas;
  if (const QScreen* primary = QGuiApplication::primaryScreen()) areas << primary->availableGeometry();
  for (const QScreen* screen : QGuiApplication::screens()) {
    if (screen != QGuiApplication::primaryScreen()) areas << screen->availableGeometry();
  }
  return OnScreen(frame, areas);
}

namespace {

/// Whether the window system has framed the window: it is shown and on the
/// screen. A window in its show event is shown but not framed yet.
bool Framed(const QWidget* window) {
  return window->isVisible() && window->windowHandle() != nullptr && window->windowHandle()->isExposed();
}

/// Puts a window that was placed before it was framed where its frame was to
/// be, once the window system has framed it (Qt places a window not framed
/// yet by its content, so its frame would stand higher); one kept
/// on the screen is looked at with its real frame, whose margins were not
/// known before. Goes away at the window's first paint.
class FramePlacer final : public QObject {
 public:
  static constexpr const char* kName = "FramePlacer";
  FramePlacer(QWidget* window, const QPoint& place, bool onScreen)
      : QObject(window), place_(place), onScreen_(onScreen) {
    setObjectName(kName);
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* window = static_cast<QWidget*>(watched);
    if (event->type() != QEvent::Paint || !window->isVisible()) return false;
    window->removeEventFilter(this);
    const QPoint place = onScreen_ ? OnScreen(QRect(place_, window->frameGeometry().size())) : place_;
    if (window->frameGeometry().topLeft() != place) window->move(place);
    deleteLater();
    return false;
  }

 private:
  QPoint place_;
  bool onScreen_;
};

/// Moves the window; one not framed yet is placed again once it is.
void Place(QWidget* window, const QPoint& now, const QPoint& framed, bool onScreen) {
  window->move(now);
  if (Framed(window)) return;
  for (QObject* earlier : window->findChildren<QObject*>(FramePlacer::kName, Qt::FindDirectChildrenOnly)) {
    window->removeEventFilter(earlier);
    delete earlier;
  }
  new FramePlacer(window, framed, onScreen);
}

}  // namespace

void PlaceFrame(QWidget* window, const QPoint& place) { Place(window, place, place, false); }

void PlaceOnScreen(QWidget* window, const QPoint& place) {
  Place(window, OnScreen(QRect(place, FrameSize(window))), place, true);
}

QSize FrameSize(const QWidget* window) {
  if (Framed(window)) return window->frameGeometry().size();
  // A window never sized holds Qt's stand-in size (640 x 480) until its first
  // show sizes it by its size hint.
  QSize size = window->size();
  if (!window->testAttribute(Qt::WA_Resized) && window->sizeHint().isValid()) {
    size = window->sizeHint().expandedTo(window->minimumSize()).boundedTo(window->maximumSize());
  }
  QSize margins(0, 0);
  for (const QWidget* shown : QApplication::topLevelWidgets()) {
    if (shown != window && shown->isVisible() && shown->frameGeometry() != shown->geometry()) {
      margins = shown->frameGeometry().size() - shown->geometry().size();
      break;
    }
  }
  return size + margins;
}

void CentreOver(QWidget* window, const QWidget* over) {
  QRect under;
  if (over != nullptr && over->window()->isVisible()) {
    under = over->window()->frameGeometry();
  } else if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    under = screen->availableGeometry();
  } else {
    return;
  }
  const QSize size = FrameSize(window);
  PlaceOnScreen(window, under.center() - QPoint(size.width() / 2, size.height() / 2));
}

namespace {

/// Narrows a message box that, centred over `over`'s window, would reach out
/// of the screen that window stands on: its text wraps onto more lines
/// instead, down to the narrowest the box can be. A narrow window near a
/// screen's edge (the status window) then has its boxes centred over it.
void NarrowToCentre(QMessageBox* box, const QWidget* over) {
  if (over == nullptr || !over->window()->isVisible() || box->layout() == nullptr) return;
  const QPoint centre = over->window()->frameGeometry().center();
  const QScreen* screen = QGuiApplication::screenAt(centre);
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  const QRect area = screen->availableGeometry();
  const int margins = FrameSize(box).width() - box->width();
  const int room = 2 * std::min(centre.x() - area.left(), area.right() - centre.x()) + 1 - margins;
  if (box->width() <= room) return;
  for (QLabel* label : box->findChildren<QLabel*>()) {
    if (!label->text().isEmpty()) label->setWordWrap(true);
  }
  QLayout* layout = box->layout();
  const int width = std::max(room, layout->totalMinimumSize().width());
  if (width >= box->width()) return;
  box->setFixedSize(width, layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                       : layout->totalMinimumSize().height());
  // The box would size itself anew on the layout request the wrap posted.
  QCoreApplication::removePostedEvents(box, QEvent::LayoutRequest);
}

/// Opens the menu of a box's text at `at`: Copy, while text is selected, and
/// Select All, as GNOME's and KDE's boxes offer; QLabel has a menu only for a
/// link. The keys are named as in a text field's menu.
void ShowTextMenu(QLabel* label, const QPoint& at) {
  const auto withKey = [](const char* text, QKeySequence::StandardKey key) {
    return QString::fromLatin1(text) + '\t' + QKeySequence(key).toString(QKeySequence::NativeText);
  };
  auto* menu = new QMenu(label);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  QAction* copy = menu->addAction(withKey("&Copy", QKeySequence::Copy), label,
                                  [label] { QGuiApplication::clipboard()->setText(label->selectedText()); });
  copy->setEnabled(label->hasSelectedText());
  menu->addSeparator();
  // The text is plain (see the constructor), so its length is the shown one.
  menu->addAction(withKey("Select All", QKeySequence::SelectAll), label,
                  [label] { label->setSelection(0, static_cast<int>(label->text().size())); });
  menu->popup(label->mapToGlobal(at));
}

}  // namespace

MessageBox::MessageBox(Icon icon, const QString& text, QWidget* parent)
    : QMessageBox(icon, QStringLiteral("Quorvane"), text, QMessageBox::Ok, parent) {
  // The program's texts are plain: shown, selected and copied as they stand.
  setTextFormat(Qt::PlainText);
  // The text is selected and copied as on GNOME and KDE, by the mouse or,
  // once Tab has brought the keyboard to it, by the keys; the keys the text
  // does not take (Return, Escape) still go to the box.
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  for (QLabel* label : findChildren<QLabel*>()) {
    if (!(label->textInteractionFlags() & Qt::TextSelectableByKeyboard)) continue;
    // QLabel lets only a click give the focus to text selectable by the keys.
    label->setFocusPolicy(Qt::StrongFocus);
    // The Menu key and a right-click open the text's menu.
    label->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(label, &QWidget::customContextMenuRequested, label,
                     [label](const QPoint& at) { ShowTextMenu(label, at); });
  }
  // The button has the keyboard first, not the text before it in Tab order.
  setDefaultButton(QMessageBox::Ok);
}

bool MessageBox::event(QEvent* event) {
  // The box sizes itself anew on a layout request, as wide as at first.
  const bool handled = QMessageBox::event(event);
  if (event->type() == QEvent::LayoutRequest && isVisible()) NarrowToCentre(this, parentWidget());
  return handled;
}

void MessageBox::showEvent(QShowEvent* event) {
  // The box has its final size now and is not on the screen yet.
  QMessageBox::showEvent(event);
  NarrowToCentre(this, parentWidget());
  CentreOver(this, parentWidget());
}

void ShowMessage(QWidget* over, QMessageBox::Icon icon, const QString& name, const QString& text) {
  MessageBox box(icon, text, over != nullptr ? over->window() : nullptr);
  box.setObjectName(name);
  box.exec();
}

}  // namespace ui
