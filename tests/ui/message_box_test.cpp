// Message boxes: their text is selected and copied with the keyboard, the
// mouse or its menu (the Menu key, a right-click), as on GNOME and KDE, and
// Return and Escape still answer a box wherever its focus is. Also the
// tests' own watch for a dialog, which must end a test rather than hang it.
#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QScopeGuard>
#include <QUrl>

#include <gtest/gtest-spi.h>

#include <functional>
#include <optional>
#include <string>

#include "fake_opener.h"
#include "ui/desktop_opener.h"
#include "ui/menu_bar.h"
#include "ui/placement.h"
#include "ui_fixture.h"

namespace uitest {
namespace {

/// A window with the program's menus (whose Ctrl+C is Edit > Copy) and no
/// desktop opener, so that opening a folder shows a box over the window.
class MessageBoxTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    if (HasFatalFailure()) return;
    desktop.emplace(home / "desktop", nullptr);
    Menu::Get()->AttachTo(window.menuBar());
    window.resize(480, 320);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    folder = QString::fromStdString((home / "Quorvane Files" / "Logs").string());
    what = "The folder " + folder;
    text = what + " could not be opened: xdg-open, the desktop's opener, was not found.";
  }
  void TearDown() override {
    desktop.reset();
    UiTest::TearDown();
  }

  /// Shows the box that says the folder could not be opened; returns once
  /// it is answered.
  void ShowBox() { ui::DesktopOpener::Get()->Open(QUrl::fromLocalFile(folder), what, &window); }

  std::optional<FakeOpener> desktop;
  QApplication& application = TheApplication();  // made before the window
  QMainWindow window;
  QString folder;
  QString what;  // the folder's words in the box
  QString text;  // the box's whole text
};

/// The label that shows the box's text.
QLabel* TextLabel(QMessageBox* box) {
  for (QLabel* label : box->findChildren<QLabel*>()) {
    if (label->text() == box->text()) return label;
  }
  return nullptr;
}

TEST_F(MessageBoxTest, ABoxsTextIsSelectedAndCopiedByKeyboardOrMouseAndReturnAndEscapeStillAnswerIt) {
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
    const auto answering = WhenShown<QMessageBox>([&](QMessageBox* box) {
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
    ShowBox();
    EXPECT_TRUE(answered) << "the key answered the box with its button";
  }
}

/// Whether the keyboard is back on `label` once a popup of the box has
/// closed. A window system gives the activation back from a closed popup;
/// the offscreen platform may leave no window active.
bool BackFromPopup(QMessageBox* box, QLabel* label) {
  box->activateWindow();
  return QTest::qWaitFor([&] { return QApplication::activeWindow() == box && label->hasFocus(); });
}

/// The texts of a menu's actions, without their mnemonics and shortcuts;
/// a separator is "-".
QStringList ActionTexts(QMenu* menu) {
  QStringList texts;
  for (QAction* action : menu->actions()) {
    texts << (action->isSeparator() ? QString("-") : action->text().section('\t', 0, 0).remove('&'));
  }
  return texts;
}

TEST_F(MessageBoxTest, ABoxsTextOffersCopyAndSelectAllOnTheMenuKeyAndARightClick) {
  struct Case {
    const char* what;
    std::function<void(QMessageBox* box, QLabel* label)> open;
    Qt::Key answer;  // the key that answers the box once the menu is closed
  };
  const Case cases[] = {
      {"the Menu key",
       [](QMessageBox* box, QLabel*) {
         // What the window system sends for the Menu key goes to the box's
         // window, which hands it to the widget with the keyboard.
         const QPoint at(4, 4);
         QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, at, box->mapToGlobal(at));
         QCoreApplication::sendEvent(box->windowHandle(), &menuKey);
       },
       Qt::Key_Escape},
      {"a right-click on the text",
       [](QMessageBox* box, QLabel* label) {
         // Through the box's window, which makes the menu's event of the click.
         QTest::mouseClick(box->windowHandle(), Qt::RightButton, {}, label->mapTo(box, label->contentsRect().center()));
       },
       Qt::Key_Return},
  };
  // Opens the menu on the text; nullptr when none opened.
  const auto openMenu = [](const Case& c, QMessageBox* box, QLabel* label) -> QMenu* {
    c.open(box, label);
    if (!QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; })) return nullptr;
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
  };
  // Chooses the first enabled item of the open menu from the keyboard.
  const auto chooseFirst = [](QMessageBox* box, QLabel* label, QMenu* menu) {
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    return QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }) && BackFromPopup(box, label);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QApplication::clipboard()->setText("before");
    bool answered = false;
    const auto answering = WhenShown<QMessageBox>([&](QMessageBox* box) {
      // A failed step below still ends the box and any menu.
      const auto close = qScopeGuard([box] {
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        if (box->isVisible()) box->done(QMessageBox::Ok);
      });
      QLabel* label = TextLabel(box);
      ASSERT_NE(label, nullptr);
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      ASSERT_TRUE(label->hasFocus()) << "Tab takes the keyboard to the text";

      // Nothing selected yet: Copy waits, Select All chooses the text.
      QMenu* menu = openMenu(c, box, label);
      ASSERT_NE(menu, nullptr) << "a menu opens";
      EXPECT_EQ(ActionTexts(menu), QStringList({"Copy", "-", "Select All"}));
      EXPECT_FALSE(menu->actions().front()->isEnabled()) << "nothing to copy yet";
      if (c.answer == Qt::Key_Escape) SaveScreenshot(*menu, "message_box_text_menu");
      ASSERT_TRUE(chooseFirst(box, label, menu));
      EXPECT_EQ(label->selectedText(), text);
      // With the text chosen, Copy puts it on the clipboard.
      menu = openMenu(c, box, label);
      ASSERT_NE(menu, nullptr) << "the menu opens again";
      EXPECT_TRUE(menu->actions().front()->isEnabled());
      ASSERT_TRUE(chooseFirst(box, label, menu));
      EXPECT_EQ(QApplication::clipboard()->text(), text);

      // Escape in the menu closes the menu alone; the next key answers the box.
      menu = openMenu(c, box, label);
      ASSERT_NE(menu, nullptr);
      QTest::keyClick(menu, Qt::Key_Escape);
      ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; })) << "the menu closes";
      QCoreApplication::processEvents();
      EXPECT_TRUE(box->isVisible()) << "the box stays";
      ASSERT_TRUE(BackFromPopup(box, label)) << "the keyboard back on the text";
      QTest::keyClick(label, c.answer);
      answered = box->clickedButton() == box->button(QMessageBox::Ok) && !box->isVisible();
    });
    ShowBox();
    EXPECT_TRUE(answered) << "the key answered the box with its button";
  }
}

// The tests' watch for a dialog fails a test whose dialog never becomes the
// active window and ends the box that waits, in place of hanging; and it ends
// with its scope, so it answers no later dialog.
TEST_F(MessageBoxTest, AWatchForADialogIsBoundedAndEndsWithItsScope) {
  bool stale = false;
  EXPECT_NONFATAL_FAILURE(
      {
        const auto watch = WhenShown<QFileDialog>([](QFileDialog*) {}, std::chrono::milliseconds(300));
        ui::ShowMessage(nullptr, QMessageBox::Information, "Other", "Not the dialog watched for");
      },
      "no QFileDialog became the active window within 300 ms");
  { const auto gone = WhenShown<QMessageBox>([&](QMessageBox*) { stale = true; }); }
  bool answered = false;
  const auto answering = WhenShown<QMessageBox>([&](QMessageBox* box) {
    answered = true;
    box->done(QMessageBox::Ok);
  });
  ui::ShowMessage(nullptr, QMessageBox::Information, "Later", "A later box");
  EXPECT_TRUE(answered);
  EXPECT_FALSE(stale) << "a watch whose scope had ended answered a later box";
}

}  // namespace
}  // namespace uitest
