// menu_bar_test.cpp - the menu bar as built: every menu and item against the
// table, one action per item shared by every window, the enabled rule, the
// editing items and the shortcuts; a screenshot of each open menu.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QKeySequence>
#include <QListWidget>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include <functional>
#include <string>
#include <vector>

#include "core/state.h"
#include "ui_fixture.h"
#include "ui/commands.h"
#include "ui/console_window.h"
#include "ui/menu_bar.h"
#include "ui/preferences/preferences_window.h"

namespace {

using uitest::SaveScreenshot;
using uitest::TheApplication;

// One menu entry in the same form that Built reads from the live bar, so the table and the bar
// compare field by field.
struct Row {
  std::string name;
  std::string caption;
  std::string letter;    // the underlined letter that picks it in the open menu
  std::string shortcut;  // as Qt writes it portably
  std::string kind;      // "item", "separator", "quit", "preferences"
};
struct MenuRow {
  std::string name;
  std::string caption;   // as the bar shows it
  std::string mnemonic;  // the key that opens it, as Qt writes it portably
  std::vector<Row> items;
};

// The menu bar the administrator is to see, left to right, top to bottom.
const std::vector<MenuRow> kExpected = {
    {"UntitledMenu1",
     "File",
     "Alt+F",
     {{"FileOpenQuarantinedFolder", "Open Quarantined Folder", "U", "", "item"},
      {"FileOpenSuspiciousFolder", "Open Suspicious Folder", "S", "", "item"},
      {"FileOpenLogsFolder", "Open Logs Folder", "L", "Ctrl+L", "item"},
      {"UntitledItem", "", "", "", "separator"},
      {"FileQuit", "Quit", "Q", "Ctrl+Q", "quit"}}},
    {"UntitledMenu0",
     "Edit",
     "Alt+E",
     {{"EditPreferences", "Preferences", "E", "Ctrl+,", "preferences"},
      {"UntitledSeparator0", "", "", "", "separator"},
      {"EditCut", "Cut", "T", "Ctrl+X", "item"},
      {"EditCopy", "Copy", "C", "Ctrl+C", "item"},
      {"EditPaste", "Paste", "P", "Ctrl+V", "item"},
      {"EditClear", "Clear", "L", "", "item"}}},
    {"SpecialMenu",
     "Special",
     "Alt+S",
     {{"FileEmailLogFile", "Email Current Log File", "E", "Ctrl+E", "item"},
      {"UntitledSeparator1", "", "", "", "separator"},
      {"ResetCountsMenuItem", "Reset Counters", "R", "Ctrl+R", "item"}}},
    {"ClamAVMenu",
     "Virus",
     "Alt+V",
     {{"ClamAVRestart", "Restart ClamAV Daemon", "R", "", "item"},
      {"UntitledItem", "", "", "", "separator"},
      {"ClamAVUpdateVirusDatabases", "Update Virus Definitions", "U", "", "item"}}},
    {"SpamMenu",
     "Spam",
     "Alt+P",
     {{"MaintenanceItem", "Perform Database Maintenance", "P", "", "item"},
      {"UntitledSeparator", "", "", "", "separator"},
      {"SARulesUpdate", "Update SpamAssassin Rules", "U", "", "item"},
      {"UpdateWinnowItem", "Update Winnow Rules", "W", "", "item"},
      {"UntitledItem", "", "", "", "separator"},
      {"RestartSpamdMenuItem", "Restart SpamAssassin Daemon", "R", "", "item"}}},
    {"WindowMenu",
     "Window",
     "Alt+W",
     {{"StatusMenuItem", "Status", "S", "Ctrl+1", "item"},
      {"WindowLog", "Console", "C", "Ctrl+2", "item"},
      {"UntitledSeparator2", "", "", "", "separator"},
      {"PreferencesItem", "Preferences", "P", "", "item"}}},
    {"HelpMenu", "Help", "Alt+H", {{"DocumentationItem", "Quorvane Documentation", "D", "", "item"}}},
};

// Separators are checked first, so a separator never counts as "quit" or "preferences"; every role
// other than quit or preferences, including none, counts as "item".
std::string KindOf(const QAction* action) {
  if (action->isSeparator()) return "separator";
  switch (action->menuRole()) {
    case QAction::QuitRole:
      return "quit";
    case QAction::PreferencesRole:
      return "preferences";
    default:
      return "item";
  }
}

/// The menu bar's menus as rows, in the form of kExpected.
std::vector<MenuRow> Built(QMenuBar* bar) {
  // Captions come from iconText, which drops the '&'. Mnemonics come from the '&' in the text: for
  // a title, "&File" gives "Alt+F". For an item, everything before the '+' is cut off, so "Alt+U"
  // becomes "U"; with no mnemonic, indexOf gives -1 and mid(0) of an empty string stays empty.
  std::vector<MenuRow> built;
  for (QAction* title : bar->actions()) {
    MenuRow row{title->objectName().toStdString(), title->iconText().toStdString(),
                QKeySequence::mnemonic(title->text()).toString(QKeySequence::PortableText).toStdString(),
                {}};
    EXPECT_NE(title->menu(), nullptr) << row.caption;
    // A title without a menu fails the expectation above and is left out, so the size check in the
    // test then reports the gap.
    if (title->menu() == nullptr) continue;
    // Each menu must carry its title action's object name, because the tests find menus by that
    // name through findChild.
    EXPECT_EQ(title->menu()->objectName(), title->objectName());
    for (QAction* item : title->menu()->actions()) {
      const QString letter = QKeySequence::mnemonic(item->text()).toString(QKeySequence::PortableText);
      row.items.push_back({item->objectName().toStdString(),
                           item->isSeparator() ? "" : item->iconText().toStdString(),
                           letter.mid(letter.indexOf('+') + 1).toStdString(),
                           item->shortcut().toString(QKeySequence::PortableText).toStdString(), KindOf(item)});
    }
    built.push_back(std::move(row));
  }
  return built;
}

// Lets gtest's PrintToString print a Row readably in failure messages; it is found by
// argument-dependent lookup in this namespace.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name << " \"" << row.caption << "\" " << row.letter << " [" << row.shortcut << "] " << row.kind;
}

/// Makes the window active again (the offscreen platform leaves a closed
/// menu's window active) and waits until it is.
bool Reactivate(QWidget* window) {
  // This is needed between key presses because, on the offscreen platform, a closed menu's window
  // stays active and would swallow the next key.
  window->activateWindow();
  return QTest::qWaitFor([window] { return QApplication::activeWindow() == window; });
}

class MenuBarTest : public ::testing::Test {
 protected:
  // Makes sure the application object exists before any widget is created.
  void SetUp() override { TheApplication(); }
};

TEST_F(MenuBarTest, EveryWindowsBarShowsTheSevenMenusOfTheTableWithOneActionPerItem) {
  QMainWindow first;
  QMainWindow second;
  // Both windows attach the one Menu singleton, so the second bar must reuse the first bar's
  // actions.
  Menu::Get()->AttachTo(first.menuBar());
  Menu::Get()->AttachTo(second.menuBar());

  const std::vector<MenuRow> built = Built(first.menuBar());
  // Stops here on a count mismatch, so the loops below never index past either list.
  ASSERT_EQ(built.size(), kExpected.size());
  for (size_t m = 0; m < kExpected.size(); ++m) {
    SCOPED_TRACE(kExpected[m].caption);
    EXPECT_EQ(built[m].name, kExpected[m].name);
    EXPECT_EQ(built[m].caption, kExpected[m].caption);
    EXPECT_EQ(built[m].mnemonic, kExpected[m].mnemonic);
    ASSERT_EQ(built[m].items.size(), kExpected[m].items.size());
    for (size_t i = 0; i < kExpected[m].items.size(); ++i) {
      const Row& got = built[m].items[i];
      const Row& want = kExpected[m].items[i];
      // A single combined check prints both rows in full, which is easier to read than five
      // separate field failures.
      EXPECT_TRUE(got.name == want.name && got.caption == want.caption && got.letter == want.letter &&
                  got.shortcut == want.shortcut && got.kind == want.kind)
          << "got " << ::testing::PrintToString(got) << ", want " << ::testing::PrintToString(want);
    }
  }

  // Both bars hold the very same actions, and there is one action per row.
  const QList<QAction*> firstTitles = first.menuBar()->actions();
  const QList<QAction*> secondTitles = second.menuBar()->actions();
  ASSERT_EQ(firstTitles.size(), secondTitles.size());
  size_t rows = 0;
  for (qsizetype m = 0; m < firstTitles.size(); ++m) {
    // Compares QAction pointers, so the two bars must hold the very same objects; equal copies
    // would not pass.
    EXPECT_EQ(firstTitles[m]->menu()->actions(), secondTitles[m]->menu()->actions());
    rows += firstTitles[m]->menu()->actions().size();
  }
  // Separators are rows too, so Actions() must hold one action for every entry of every menu,
  // separators included.
  EXPECT_EQ(static_cast<size_t>(Menu::Get()->Actions().size()), rows);
  // The static accessor and a lookup by name must return the same action; an unknown name must
  // give nullptr.
  EXPECT_EQ(Menu::UpdateWinnowItem(), Menu::Get()->Action("UpdateWinnowItem"));
  EXPECT_EQ(Menu::Get()->Action("NoSuchItem"), nullptr);
}

TEST_F(MenuBarTest, ScreenshotOfEachOpenMenu) {
  // Binds the program's handlers, so the items look as they do in the running program when the
  // screenshots are taken.
  Commands::Bind(Menu::Get());
  QMainWindow window;
  window.resize(560, 200);
  Menu::Get()->AttachTo(window.menuBar());
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  SaveScreenshot(window, "menu_bar");
  for (QAction* title : window.menuBar()->actions()) {
    QMenu* menu = title->menu();
    const QRect place = window.menuBar()->actionGeometry(title);
    // Each menu opens under the bottom-left corner of its title, in global coordinates, and is
    // hidden again before the next one, so only one menu is open in each shot.
    menu->popup(window.menuBar()->mapToGlobal(place.bottomLeft()));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu)) << title->iconText().toStdString();
    SaveScreenshot(*menu, "menu_" + title->iconText().toStdString());
    menu->hide();
  }
}

TEST_F(MenuBarTest, AltAndATitlesUnderlinedLetterOpenItsMenuAndF10TheFirst) {
  Commands::Bind(Menu::Get());
  QMainWindow window;
  window.resize(560, 200);
  Menu::Get()->AttachTo(window.menuBar());
  auto* field = new QLineEdit("some text");
  window.setCentralWidget(field);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    const char* menu;
  };
  // Each Alt+letter must open its own menu; F10 on its own must open the first menu, File.
  const Case cases[] = {
      {Qt::Key_F, Qt::AltModifier, "UntitledMenu1"}, {Qt::Key_E, Qt::AltModifier, "UntitledMenu0"},
      {Qt::Key_S, Qt::AltModifier, "SpecialMenu"},   {Qt::Key_V, Qt::AltModifier, "ClamAVMenu"},
      {Qt::Key_P, Qt::AltModifier, "SpamMenu"},      {Qt::Key_W, Qt::AltModifier, "WindowMenu"},
      {Qt::Key_H, Qt::AltModifier, "HelpMenu"},      {Qt::Key_F10, Qt::NoModifier, "UntitledMenu1"},
  };
  for (const Case& c : cases) {
    // The portable text, for example "Alt+H", labels the trace and selects the one case that gets
    // a screenshot.
    const std::string key = QKeySequence(c.key | c.modifiers).toString(QKeySequence::PortableText).toStdString();
    SCOPED_TRACE(key);
    QMenu* menu = window.menuBar()->findChild<QMenu*>(c.menu);
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(Reactivate(&window));
    QTest::keyClick(&window, c.key, c.modifiers);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); })) << "the key opens " << c.menu;
    // From the open menu the arrow keys and Return reach every item.
    EXPECT_EQ(QApplication::activePopupWidget(), menu);
    if (key == "Alt+H") SaveScreenshot(window, "menu_bar_keyboard");
    QTest::keyClick(menu, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->isVisible(); }));
    // One Escape must close the menu and hand the focus straight back to the field, not leave it
    // on the bar.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.focusWidget() == field; })) << "one Escape gives the keyboard back";
  }

  // In an open menu every item's underlined letter picks it (a letter that
  // two items shared would only move between them). The editing items act
  // on the focused field.
  for (QAction* title : window.menuBar()->actions()) {
    QMenu* menu = title->menu();
    // The title's mnemonic, for example Alt+F, reopens that menu for each of its items.
    const QKeyCombination opener = QKeySequence::mnemonic(title->text())[0];
    for (QAction* item : menu->actions()) {
      if (item->isSeparator()) continue;
      SCOPED_TRACE(item->objectName().toStdString());
      // A no-op handler enables each ordinary item, so picking it runs none of the program's work;
      // the editing items refuse handlers and are enabled by the field's selection instead.
      Menu::Get()->SetHandler(item->objectName(), [] {});  // refused by the editing items
      ASSERT_TRUE(Reactivate(&window));
      field->setFocus();
      field->selectAll();
      QSignalSpy picked(item, &QAction::triggered);
      // The field is focused and its text selected first, so Cut, Copy, Paste and Clear are
      // enabled when the menu opens.
      QTest::keyClick(&window, opener.key(), opener.keyboardModifiers());
      ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }));
      ASSERT_TRUE(item->isEnabled());
      // Inside an open menu the letter alone is pressed, with no modifier; the table keeps the
      // letters unique within each menu, so each press picks an item rather than moving between
      // items.
      QTest::keyClick(menu, QKeySequence::mnemonic(item->text())[0].key());
      EXPECT_EQ(picked.size(), 1);
      ASSERT_TRUE(QTest::qWaitFor([&] { return !menu->isVisible(); }));
    }
  }
  // Restores the handlers that the no-ops replaced, for the tests that follow.
  Commands::Bind(Menu::Get());  // back as the program binds it
}

TEST_F(MenuBarTest, TheTitleThatHoldsTheKeyboardShowsAndOneEscapeFromAMenuGivesTheKeyboardBackToTheField) {
  QMainWindow window;
  Menu::Get()->AttachTo(window.menuBar());
  auto* field = new QLineEdit;
  window.setCentralWidget(field);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QMenuBar* bar = window.menuBar();
  field->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
  const QRect file = bar->actionGeometry(bar->actions().first());
  // The first title as it looks when it does not hold the keyboard; later grabs are compared
  // against this image.
  const QImage plain = bar->grab(file).toImage();

  // Alt alone: the bar holds the keyboard, and its first title shows it.
  QTest::keyClick(&window, Qt::Key_Alt);
  // Pressing Alt on its own must move the focus to the bar and change how the first title is
  // drawn.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar->hasFocus(); }));
  EXPECT_NE(bar->grab(file).toImage(), plain) << "the title that holds the keyboard looks as it does when not";
  SaveScreenshot(*bar, "menu_bar_holds_the_keyboard");
  QTest::keyClick(bar, Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));

  // Alt+E and one Escape: the field has the keyboard again, and "h" goes
  // into it rather than opening the Help menu.
  struct Case {
    const char* how;
    std::function<void()> open;
  };
  QMenu* edit = bar->findChild<QMenu*>("UntitledMenu0");
  // The Edit menu is opened by its key and by a mouse click. After one Escape, "h" must be typed
  // into the field and must not open Help through the bar.
  const Case cases[] = {
      {"Alt+E", [&] { QTest::keyClick(&window, Qt::Key_E, Qt::AltModifier); }},
      {"a click", [&] { QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(edit->menuAction()).center()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    field->clear();
    c.open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit->isVisible(); }));
    QTest::keyClick(edit, Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !edit->isVisible() && window.focusWidget() == field; }));
    ASSERT_TRUE(Reactivate(&window));
    EXPECT_EQ(bar->grab(file).toImage(), plain) << "no title holds the keyboard";
    // The key goes to whichever widget has the focus, so the check proves the field really got the
    // keyboard back.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_H);
    EXPECT_EQ(field->text(), "h");
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << "no menu opened";
  }
}

TEST_F(MenuBarTest, AnItemIsEnabledWhileAHandlerIsBoundToItsName) {
  Menu* menu = Menu::Get();
  QAction* item = menu->Action("MaintenanceItem");
  int calls = 0;
  // An empty handler must disable the item; a non-empty one enables it, and triggering the item
  // calls that handler exactly once.
  ASSERT_TRUE(menu->SetHandler("MaintenanceItem", {}));
  EXPECT_FALSE(item->isEnabled());
  ASSERT_TRUE(menu->SetHandler("MaintenanceItem", [&] { ++calls; }));
  EXPECT_TRUE(item->isEnabled());
  item->trigger();
  EXPECT_EQ(calls, 1);
  // SetHandler returns false, and binds nothing, for an unknown name, for a separator, or for an
  // editing item.
  EXPECT_FALSE(menu->SetHandler("NoSuchItem", [] {}));
  EXPECT_FALSE(menu->SetHandler("UntitledItem", [] {})) << "separators take no handler";
  EXPECT_FALSE(menu->SetHandler("EditCopy", [] {})) << "the editing items are the focused field's";
  // Clears the test's handler before Commands::Bind restores the program's own.
  menu->SetHandler("MaintenanceItem", {});
  Commands::Bind(menu);  // back as the program binds it

  // Separators stay enabled whatever handlers are bound.
  for (QAction* action : menu->Actions()) {
    if (action->isSeparator()) {
      EXPECT_TRUE(action->isEnabled());
    }
  }
}

TEST_F(MenuBarTest, TheEditingItemsWorkOnTheFocusedTextField) {
  QMainWindow window;
  Menu::Get()->AttachTo(window.menuBar());
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  auto* field = new QLineEdit;
  auto* readOnly = new QLineEdit("fixed");
  readOnly->setReadOnly(true);
  auto* button = new QPushButton("button");
  layout->addWidget(field);
  layout->addWidget(readOnly);
  layout->addWidget(button);
  window.setCentralWidget(central);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  // Builds a string of flags in the order Cut, Copy, Paste, Clear; for example "0100" means only
  // Copy is enabled.
  auto enabled = [] {
    std::string state;
    for (const char* name : {"EditCut", "EditCopy", "EditPaste", "EditClear"}) {
      state += Menu::Get()->Action(name)->isEnabled() ? '1' : '0';
    }
    return state;
  };
  auto focus = [](QWidget* widget) {
    widget->setFocus();
    return QTest::qWaitFor([widget] { return QApplication::focusWidget() == widget; });
  };

  ASSERT_TRUE(focus(button));
  // A button enables none of the editing items, and a read-only field only Copy; an editable field
  // enables all four, even while empty.
  EXPECT_EQ(enabled(), "0000");
  ASSERT_TRUE(focus(readOnly));
  EXPECT_EQ(enabled(), "0100");
  ASSERT_TRUE(focus(field));
  EXPECT_EQ(enabled(), "1111");

  field->setText("hello world");
  field->selectAll();
  Menu::Get()->Action("EditCopy")->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), "hello world");
  field->setText("");
  Menu::Get()->Action("EditPaste")->trigger();
  EXPECT_EQ(field->text(), "hello world");
  field->setSelection(0, 5);
  Menu::Get()->Action("EditCut")->trigger();
  // Cutting the first five characters of "hello world" leaves " world" and puts "hello" on the
  // clipboard.
  EXPECT_EQ(field->text(), " world");
  EXPECT_EQ(QApplication::clipboard()->text(), "hello");

  // A read-only field is copied from, never changed.
  ASSERT_TRUE(focus(readOnly));
  Menu::Get()->Action("EditPaste")->trigger();
  Menu::Get()->Action("EditClear")->trigger();
  // Paste and Clear are triggered directly even though they are disabled here, and the read-only
  // text must still come through unchanged.
  EXPECT_EQ(readOnly->text(), "fixed");
}

TEST_F(MenuBarTest, ClearRemovesTheSelectedTextOnlyInEveryKindOfTextField) {
  QMainWindow window;
  Menu::Get()->AttachTo(window.menuBar());
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  auto* line = new QLineEdit;
  auto* rich = new QTextEdit;
  auto* plain = new QPlainTextEdit;
  for (QWidget* field : {static_cast<QWidget*>(line), static_cast<QWidget*>(rich), static_cast<QWidget*>(plain)}) {
    layout->addWidget(field);
  }
  window.setCentralWidget(central);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  struct Field {
    const char* kind;
    QWidget* widget;
    std::function<void(const QString&, int, int)> setTextSelecting;  // text, selection start, length
    std::function<QString()> text;
  };
  // QTextEdit and QPlainTextEdit share this helper: the cursor is placed at `start`, then moved to
  // start+length with KeepAnchor, which selects that range.
  const auto select = [](auto* edit, const QString& text, int start, int length) {
    edit->setPlainText(text);
    QTextCursor cursor = edit->textCursor();
    cursor.setPosition(start);
    cursor.setPosition(start + length, QTextCursor::KeepAnchor);
    edit->setTextCursor(cursor);
  };
  const Field fields[] = {
      {"QLineEdit", line,
       [line](const QString& text, int start, int length) {
         line->setText(text);
         line->setCursorPosition(start);
         // A QLineEdit selection is set only when length > 0; with zero, the cursor simply stands
         // at `start` with nothing selected.
         if (length > 0) line->setSelection(start, length);
       },
       [line] { return line->text(); }},
      {"QTextEdit", rich, [&, rich](const QString& text, int start, int length) { select(rich, text, start, length); },
       [rich] { return rich->toPlainText(); }},
      {"QPlainTextEdit", plain,
       [&, plain](const QString& text, int start, int length) { select(plain, text, start, length); },
       [plain] { return plain->toPlainText(); }},
  };
  struct Case {
    int start, length;
    const char* want;
  };
  // A preference value: the middle word, the tail, no selection (the cursor
  // stands in the middle: nothing goes), the whole text.
  const Case cases[] = {{4, 5, "127.:3310"}, {9, 5, "127.0.0.1"}, {4, 0, "127.0.0.1:3310"}, {0, 14, ""}};
  for (const Field& field : fields) {
    field.widget->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == field.widget; })) << field.kind;
    ASSERT_TRUE(Menu::Get()->Action("EditClear")->isEnabled()) << field.kind;
    for (const Case& c : cases) {
      field.setTextSelecting("127.0.0.1:3310", c.start, c.length);
      // A known clipboard value set before each Clear shows whether Clear copied anything, as Cut
      // would.
      QApplication::clipboard()->setText("clipboard");
      Menu::Get()->Action("EditClear")->trigger();
      EXPECT_EQ(field.text().toStdString(), c.want) << field.kind << " selection " << c.start << "+" << c.length;
      EXPECT_EQ(QApplication::clipboard()->text(), "clipboard") << "Clear leaves the clipboard alone";
    }
  }
}

TEST_F(MenuBarTest, AShortcutActsOnceInWhicheverWindowWithTheBarIsInFront) {
  Commands::Bind(Menu::Get());
  QMainWindow status;
  QMainWindow console;
  Menu::Get()->AttachTo(status.menuBar());
  Menu::Get()->AttachTo(console.menuBar());
  QSignalSpy resets(Menu::Get()->Action("ResetCountsMenuItem"), &QAction::triggered);

  // The same Ctrl+R is pressed in each window in turn; the counter, set to 5 first, must be reset
  // to 0 by whichever window is in front.
  for (QWidget* window : {static_cast<QWidget*>(&status), static_cast<QWidget*>(&console)}) {
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    Counts::ReceivedTotal = 5;
    QTest::keyClick(window, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(Counts::ReceivedTotal, 0);
  }
  // The action sits in two bars, yet each press must trigger it only once.
  EXPECT_EQ(resets.size(), 2) << "once a press";
}

using EditMenuTest = uitest::UiTest;

/// The Edit menu of the window's menu bar, opened as a click on its title does.
QMenu* OpenEditMenu(QWidget* window) {
  // Returns nullptr if the window has no bar, if the bar has no Edit menu, or if the popup never
  // becomes exposed.
  auto* bar = window->findChild<QMenuBar*>();
  if (bar == nullptr) return nullptr;
  QMenu* edit = bar->findChild<QMenu*>("UntitledMenu0");
  if (edit == nullptr) return nullptr;
  edit->popup(bar->mapToGlobal(bar->actionGeometry(edit->menuAction()).bottomLeft()));
  return QTest::qWaitForWindowExposed(edit) ? edit : nullptr;
}

// The same flag string, in the order Cut, Copy, Paste, Clear.
std::string EditItemsEnabled() {
  std::string state;
  for (const char* name : {"EditCut", "EditCopy", "EditPaste", "EditClear"}) {
    state += Menu::Get()->Action(name)->isEnabled() ? '1' : '0';
  }
  return state;
}

TEST_F(EditMenuTest, ThePreferencesWindowsOwnEditMenuActsOnItsFocusedField) {
  PreferencesWindow* preferences = PreferencesWindow::Get();
  preferences->show();
  preferences->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(preferences));
  auto* field = preferences->findChild<QLineEdit*>("AdminEmail");
  field->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == field; }));

  struct Step {
    const char* item;
    QString text;       // the field's text before
    int start, length;  // the selection before
    QString clipboard;  // before
    QString wantText;
    QString wantClipboard;
  };
  // Clearing the first six characters keeps the rest and leaves the clipboard alone; Cut moves the
  // tail to the clipboard; Copy keeps the text; Paste puts the clipboard at the cursor.
  const Step steps[] = {
      {"EditClear", "admin@example.org", 0, 6, "kept", "example.org", "kept"},
      {"EditCut", "admin@example.org", 5, 12, "", "admin", "@example.org"},
      {"EditCopy", "admin@example.org", 0, 5, "", "admin@example.org", "admin"},
      {"EditPaste", "@example.org", 0, 0, "postmaster", "postmaster@example.org", "postmaster"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.item);
    field->setText(step.text);
    field->setSelection(step.start, step.length);
    // For Paste, the empty selection is replaced by a cursor placed at the start, so the clipboard
    // goes in front of the text.
    if (step.length == 0) field->setCursorPosition(step.start);
    QApplication::clipboard()->setText(step.clipboard);
    QMenu* edit = OpenEditMenu(preferences);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(EditItemsEnabled(), "1111");
    if (std::string(step.item) == "EditClear") uitest::SaveScreenshot(*edit, "preferences_edit_menu");
    // The menu is hidden before the trigger, as a click on an item closes the menu first, so the
    // focus is back on the field when the action looks for it.
    edit->hide();
    Menu::Get()->Action(step.item)->trigger();  // as a click on the item does, the menu closing first
    QCoreApplication::processEvents();
    EXPECT_EQ(field->text(), step.wantText);
    EXPECT_EQ(QApplication::clipboard()->text(), step.wantClipboard);
    // The preference must hold the field's new text after each step, so menu edits are stored just
    // like typing.
    EXPECT_EQ(Vars::Prefs().GetText("admin_email"), step.wantText.toStdString()) << "stored as typed";
  }
  uitest::SaveScreenshot(*preferences, "preferences_with_menu_bar");

  // Another window's Edit menu acts on that window: the status window has no
  // field, so nothing is there to edit.
  QMainWindow status;
  Menu::Get()->AttachTo(status.menuBar());
  status.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&status));
  QMenu* other = OpenEditMenu(&status);
  ASSERT_NE(other, nullptr);
  // The status window has no focused field, so all four items must be disabled there, although the
  // actions are the same objects.
  EXPECT_EQ(EditItemsEnabled(), "0000");
  other->hide();
  preferences->close();
}

TEST_F(EditMenuTest, TheConsolesCopyTakesItsSelectedRowsAsText) {
  Vars::Prefs().Set("logWindow_open", true);
  LogWindow* console = LogWindow::Get();
  const QStringList rows = {"2026-12-15 01:00:00\tfirst", "2026-12-15 01:00:01\tsecond",
                            "2026-12-15 01:00:02\tthird"};
  for (const QString& row : rows) console->AppendRow(row);
  console->show();
  console->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(console));
  QListWidget* box = console->LogBox();
  box->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == box; }));
  // A list with no selected row enables none of the editing items.
  EXPECT_EQ(EditItemsEnabled(), "0000") << "no row selected";

  box->item(2)->setSelected(true);
  box->item(0)->setSelected(true);
  // Rows are selected in reverse order. Only Copy is enabled, and it joins the selected rows in
  // list order with a newline, so the copy is the first row, then the third.
  EXPECT_EQ(EditItemsEnabled(), "0100") << "rows are copied, never changed";
  QMenu* edit = OpenEditMenu(console);
  ASSERT_NE(edit, nullptr);
  uitest::SaveScreenshot(*edit, "console_edit_menu");
  edit->hide();
  Menu::Get()->Action("EditCopy")->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(), rows[0] + "\n" + rows[2]);

  QApplication::clipboard()->clear();
  // Ctrl+C on the list must copy the same text as the menu item does.
  QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);  // the shortcut does the same
  EXPECT_EQ(QApplication::clipboard()->text(), rows[0] + "\n" + rows[2]);
  delete console;
}

/// How the keyboard opens a window's Edit menu, and whether Copy is then
/// picked by its letter (else by the arrows and Return).
struct KeyboardPath {
  // `byLetter` is false by default, so only the first path picks Copy by its letter; the others
  // move to it with the arrow keys and Return.
  const char* name;
  std::function<void(QWidget* window, QMenuBar* bar)> open;
  bool byLetter = false;
};
const KeyboardPath kKeyboardPaths[] = {
    {"Alt+E, C", [](QWidget* window, QMenuBar*) { QTest::keyClick(window, Qt::Key_E, Qt::AltModifier); }, true},
    {"Alt+E", [](QWidget* window, QMenuBar*) { QTest::keyClick(window, Qt::Key_E, Qt::AltModifier); }},
    {"F10, Right",
     [](QWidget* window, QMenuBar* bar) {
       QTest::keyClick(window, Qt::Key_F10);
       QMenu* file = bar->findChild<QMenu*>("UntitledMenu1");
       // If the File menu never opens, the path simply returns, and CopyByKeyboard's wait for the
       // Edit menu reports the failure.
       if (!QTest::qWaitFor([&] { return file->isVisible(); })) return;
       QTest::keyClick(file, Qt::Key_Right);
     }},
    {"Alt, Right, Down",
     [](QWidget* window, QMenuBar* bar) {
       // Alt on its own focuses the bar on File; Right moves to the Edit title and Down opens its
       // menu.
       QTest::keyClick(window, Qt::Key_Alt);
       if (!QTest::qWaitFor([&] { return bar->hasFocus(); })) return;
       QTest::keyClick(bar, Qt::Key_Right);
       QTest::keyClick(bar, Qt::Key_Down);
     }},
};

/// Gives `widget` the focus in its active window.
bool Focus(QWidget* widget) {
  // Reactivates the widget's window first, since a menu closed earlier may have left its own
  // window active.
  if (!Reactivate(widget->window())) return false;
  widget->setFocus();
  return QTest::qWaitFor([&] { return QApplication::focusWidget() == widget; });
}

/// Opens the window's Edit menu by `path` and picks Copy by its letter, or
/// moves to it with the arrow keys and picks it with Return; the enabled state
/// of Cut, Copy, Paste and Clear while the menu was open comes back in
/// `enabled`.
void CopyByKeyboard(QWidget* window, const KeyboardPath& path, std::string* enabled) {
  // The ASSERTs in this void helper only return early; the caller sees the recorded failure, and
  // `enabled` keeps whatever it held before.
  auto* bar = window->findChild<QMenuBar*>();
  ASSERT_NE(bar, nullptr);
  QMenu* edit = bar->findChild<QMenu*>("UntitledMenu0");
  ASSERT_NE(edit, nullptr);
  path.open(window, bar);
  ASSERT_TRUE(QTest::qWaitFor([&] { return edit->isVisible(); })) << "the keys open the Edit menu";
  *enabled = EditItemsEnabled();
  QAction* copy = Menu::Get()->Action("EditCopy");
  if (path.byLetter) {
    QTest::keyClick(edit, Qt::Key_C);
  } else {
    // The presses are capped at eight, so if Copy is never highlighted the helper ends in the
    // assertion instead of looping forever.
    for (int press = 0; press < 8 && edit->activeAction() != copy; ++press) QTest::keyClick(edit, Qt::Key_Down);
    ASSERT_EQ(edit->activeAction(), copy) << "the arrows reach Copy";
    QTest::keyClick(edit, Qt::Key_Return);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return !edit->isVisible(); }));
  // Runs any events still queued from the triggered action before the caller checks the clipboard
  // and the focus.
  QCoreApplication::processEvents();
}

TEST_F(EditMenuTest, TheKeyboardsEditMenuActsOnTheFieldOrListThatHadTheFocus) {
  PreferencesWindow* preferences = PreferencesWindow::Get();
  preferences->show();
  auto* field = preferences->findChild<QLineEdit*>("AdminEmail");
  for (const KeyboardPath& path : kKeyboardPaths) {
    SCOPED_TRACE(path.name);
    ASSERT_TRUE(Focus(field));
    field->setText("admin@example.org");
    field->setSelection(0, 5);
    QApplication::clipboard()->setText("before");
    std::string enabled;
    CopyByKeyboard(preferences, path, &enabled);
    // Opened by keyboard, the menu must still act on the field that had the focus, with the same
    // enabled state a mouse click shows.
    EXPECT_EQ(enabled, "1111") << "the field's editing items, as the mouse finds them";
    EXPECT_EQ(QApplication::clipboard()->text(), "admin");
    // After the menu closes, the field must get the focus back with its selection unchanged.
    EXPECT_EQ(preferences->focusWidget(), field) << "the focus goes back to the field";
    EXPECT_EQ(field->selectedText(), "admin") << "with its selection";
  }
  preferences->close();

  Vars::Prefs().Set("logWindow_open", true);
  LogWindow* console = LogWindow::Get();
  const QStringList rows = {"2026-12-15 01:00:00\tfirst", "2026-12-15 01:00:01\tsecond"};
  for (const QString& row : rows) console->AppendRow(row);
  console->show();
  QListWidget* box = console->LogBox();
  for (const KeyboardPath& path : kKeyboardPaths) {
    SCOPED_TRACE(std::string("console ") + path.name);
    ASSERT_TRUE(Focus(box));
    // Only the second row is selected, so the copy is exactly that row; with it, only Copy is
    // enabled.
    box->clearSelection();
    box->item(1)->setSelected(true);
    QApplication::clipboard()->setText("before");
    std::string enabled;
    CopyByKeyboard(console, path, &enabled);
    EXPECT_EQ(enabled, "0100");
    EXPECT_EQ(QApplication::clipboard()->text(), rows[1]);
  }
  delete console;
}

}  // namespace
