// Message boxes: their text is selected and copied with the keyboard or the
// mouse, as on GNOME and KDE, and Return and Escape still answer a box
// wherever its focus is.
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QScopeGuard>
#include <QUrl>

#include <functional>
#include <string>

#include "fake_opener.h"
#include "ui/desktop_opener.h"
#include "ui/menu_bar.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

using MessageBoxTest = UiTest;

/// The label that shows the box's text.
QLabel* TextLabel(QMessageBox* box) {
  for (QLabel* label : box->findChildren<QLabel*>()) {
    if (label->text() == box->text()) return label;
  }
  return nullptr;
}

TEST_F(MessageBoxTest, ABoxsTextIsSelectedAndCopiedByKeyboardOrMouseAndReturnAndEscapeStillAnswerIt) {
  const FakeOpener desktop(home / "desktop", nullptr);  // no opener: the box says so
  QMainWindow window;  // with the program's menus, whose Ctrl+C is Edit > Copy
  Menu::Get()->AttachTo(window.menuBar());
  window.resize(480, 320);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  const QString folder = QString::fromStdString((home / "Quorvane Files" / "Logs").string());
  const QString what = "The folder " + folder;
  const QString text = what + " could not be opened: xdg-open, the desktop's opener, was not found.";

  // How the text is selected once it has the keyboard.
  struct Case {
    const char* what;
    std::function<void(QLabel* label)> select;
    QString copied;  // what Ctrl+C then puts on the clipboard
    Qt::Key answer;  // the key that answers the box then
  };
  const Case cases[] = {
      {"Ctrl+A", [](QLabel* label) { QTest::keyClick(label, Qt::Key_A, Qt::ControlModifier); }, text, Qt::Key_Return},
      {"the folder by Shift+Right from the start",
       [&](QLabel* label) {
         QTest::keyClick(label, Qt::Key_Home, Qt::ControlModifier);
         for (int i = 0; i < QString("The folder ").size(); ++i) QTest::keyClick(label, Qt::Key_Right);
         for (int i = 0; i < folder.size(); ++i) QTest::keyClick(label, Qt::Key_Right, Qt::ShiftModifier);
       },
       folder, Qt::Key_Escape},
      {"a drag of the mouse over the whole text",
       [](QLabel* label) {
         const QRect area = label->contentsRect();
         QTest::mousePress(label, Qt::LeftButton, {}, area.topLeft() + QPoint(1, 1));
         QTest::mouseMove(label, area.bottomRight() - QPoint(1, 1));
         QTest::mouseRelease(label, Qt::LeftButton, {}, area.bottomRight() - QPoint(1, 1));
       },
       text, Qt::Key_Return},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QApplication::clipboard()->setText("before");
    bool answered = false;
    WhenShown<QMessageBox>([&](QMessageBox* box) {
      // A failed step below still ends the box.
      const auto close = qScopeGuard([box] { if (box->isVisible()) box->done(QMessageBox::Ok); });
      QLabel* label = TextLabel(box);
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard),
                Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
      QAbstractButton* ok = box->button(QMessageBox::Ok);
      EXPECT_TRUE(ok->hasFocus()) << "the button has the focus first";
      // Tab reaches the text and the button.
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      EXPECT_TRUE(label->hasFocus()) << "Tab from the button reaches the text";
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      EXPECT_TRUE(ok->hasFocus()) << "and the next Tab the button";
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      ASSERT_TRUE(label->hasFocus());
      if (c.answer == Qt::Key_Escape) SaveScreenshot(*box, "message_box_text_focused");
      c.select(label);
      EXPECT_EQ(label->selectedText(), c.copied);
      if (c.answer == Qt::Key_Escape) SaveScreenshot(*box, "message_box_text_selected");
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_C, Qt::ControlModifier);
      EXPECT_EQ(QApplication::clipboard()->text(), c.copied);
      ASSERT_TRUE(label->hasFocus());
      QTest::keyClick(label, c.answer);
      answered = box->clickedButton() == ok && !box->isVisible();
    });
    ui::DesktopOpener::Get()->Open(QUrl::fromLocalFile(folder), what, &window);
    EXPECT_TRUE(answered) << "the key answered the box with its button";
  }
}

}  // namespace
}  // namespace uitest
