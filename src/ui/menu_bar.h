// menu_bar.h - the program's menu bar: File, Edit, Special, Virus, Spam, Window
// and Help.
//
// One Menu exists per process (Menu::Get()). It makes one QAction per item,
// once, named by the item's Name (separators too; their names repeat), with its
// caption, its shortcut (Ctrl where the Mac has Cmd) and, for Quit and
// Preferences, Qt's quit and preferences roles. The titles are reached from
// the keyboard as on Linux desktops: Alt and the title's underlined letter
// opens its menu, F10 opens the first; in an open menu an item's underlined
// letter picks it. Each caption of the table marks its letter with "&" (one
// letter for each title, and for each item within its menu). One Escape
// closes an open menu and gives the keyboard back to the widget that had it;
// the title that holds the keyboard while no menu is open (after Alt alone)
// is drawn as an open menu's title is. Every window with text fields or rows
// (status, console, preferences) carries its own menu bar made of the same
// actions (AttachTo), so a shortcut acts once, in whichever of them is in
// front. The commands are bound to the actions by Name elsewhere
// (commands.h).
//
// Enabled rule: an item is enabled once a handler is bound to its Name
// (SetHandler); Cut, Copy, Paste and Clear have no handler of the program's and
// act on the widget that had the focus in the window whose Edit menu is open
// (else in the active window): a text field's cut, copy, paste and clear
// (Clear removes the selected text and nothing else; nothing that changes the
// text in a read-only field), and Copy of a list's selected rows as text, one
// row a line. They are enabled while that widget can do them. A menu bar
// takes the keyboard focus while the keys work it (Alt, then the arrows), so
// the widget is the one that had the focus before: taken when the Edit menu
// opens, whether by the mouse, Alt and its letter, F10 and the arrows; it
// keeps its selection meanwhile, as it does while a menu the mouse opened is
// shown. Titles and separators are
// always enabled. "UpdateWinnowItem" is the one item whose state changes at
// run time (UpdateWinnowItem()).
//
// GUI thread only.
#pragma once

#include <QAction>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QMenuBar;
class QWidget;

/// The menu bar of the whole program.
class Menu : public QObject {
  Q_OBJECT

 public:
  /// What an item is.
  enum class Kind { Item, Separator, Quit, Preferences };

  /// One item of a menu.
  struct ItemSpec {
    const char* name;
    const char* caption;   ///< its letter marked by "&"; "-" for a separator
    const char* shortcut;  ///< the key sequence in Qt's portable form ("Ctrl+L"), "" for none
    Kind kind;
  };
  /// One menu: its title's Name, caption (the letter that Alt opens it with
  /// marked by "&") and its items in order.
  struct MenuSpec {
    const char* name;
    const char* caption;
    std::vector<ItemSpec> items;
  };

  /// The seven menus, left to right, each with its items top to bottom.
  static const std::vector<MenuSpec>& Table();

  /// The one menu bar, made on the first call (a QApplication must exist).
  static Menu* Get();

  /// Adds the seven menus, built of the shared actions, to a window's bar,
  /// and gives the bar its style; in that window Alt and a title's mnemonic
  /// open its menu, F10 the first.
  void AttachTo(QMenuBar* bar);
  /// Fits the bar's titles into `width` pixels: tight padding around each
  /// title, then the desktop's font a pixel smaller at a time (down to
  /// kSmallestTitleFont) until every title shows, none behind the overflow
  /// arrow. The menus themselves keep the desktop's font.
  static void FitTitles(QMenuBar* bar, int width);
  static constexpr int kSmallestTitleFont = 8;
  /// The first action of that Name, nullptr when none has it.
  QAction* Action(const QString& name) const;
  /// Every action, separators included, in table order.
  QList<QAction*> Actions() const;

  /// Binds the handler to the item of that Name and enables it; an empty
  /// handler unbinds and disables it. False when no item has that Name.
  bool SetHandler(const QString& name, std::function<void()> handler);

  /// The item that the Winnow download switches off while it runs.
  static QAction* UpdateWinnowItem();

 protected:
  /// Keeps a field's selection while a menu bar holds the focus for the keys;
  /// makes Escape in an open menu give the keyboard back.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  Menu();
  /// Gives the keyboard back from the bar to the widget it came from, as a
  /// second Escape on the bar does (nothing while the bar does not hold it).
  void LeaveKeyboardMode(QMenuBar* bar);
  /// The widget the editing items act on: the one taken when the Edit menu
  /// opened while it is open, else the focused widget (FocusedIn).
  QWidget* EditTarget() const;
  /// The widget that has the focus in `window` (nullptr: the application's
  /// focus), or had it before a menu bar took it for the keys.
  QWidget* FocusedIn(QWidget* window) const;
  /// Runs the editing command (a slot name: "cut", "copy", "paste"; nullptr
  /// for Clear, which removes the selection) on the edit target; one that
  /// changes the text is not run on a read-only field.
  void ForwardEdit(const char* slot, bool changesText);

 private slots:
  /// Enables the editing items that the edit target can carry out.
  void UpdateEditItems();

 private:
  std::vector<QAction*> actions_;
  /// The window whose Edit menu is open (cleared once its command has run).
  QPointer<QWidget> menuWindow_;
  /// The widget the open Edit menu acts on, taken when it opened.
  QPointer<QWidget> menuTarget_;
  /// The last widget to take the focus that is not a menu bar or a menu.
  QPointer<QWidget> lastFocus_;
  std::vector<std::function<void()>> handlers_;  ///< by index of actions_
  static QPointer<Menu> instance_;
};
