// menu_bar.cpp - the seven menus, their shared actions and the enabled rule.
#include "ui/menu_bar.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QFocusEvent>
#include <QFont>
#include <QFontInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QShortcut>
#include <QStyleOptionMenuItem>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <algorithm>

QPointer<Menu> Menu::instance_;

const std::vector<Menu::MenuSpec>& Menu::Table() {
  using K = Kind;
  static const std::vector<MenuSpec> table = {
      {"UntitledMenu1",
       "&File",
       {
           {"FileOpenQuarantinedFolder", "Open Q&uarantined Folder", "", K::Item},
           {"FileOpenSuspiciousFolder", "Open &Suspicious Folder", "", K::Item},
           {"FileOpenLogsFolder", "Open &Logs Folder", "Ctrl+L", K::Item},
           {"UntitledItem", "-", "", K::Separator},
           {"FileQuit", "&Quit", "Ctrl+Q", K::Quit},
       }},
      {"UntitledMenu0",
       "&Edit",
       {
           {"EditPreferences", "Pr&eferences", "Ctrl+,", K::Preferences},
           {"UntitledSeparator0", "-", "", K::Separator},
           {"EditCut", "Cu&t", "Ctrl+X", K::Item},
           {"EditCopy", "&Copy", "Ctrl+C", K::Item},
           {"EditPaste", "&Paste", "Ctrl+V", K::Item},
           {"EditClear", "C&lear", "", K::Item},
       }},
      {"SpecialMenu",
       "&Special",
       {
           {"FileEmailLogFile", "&Email Current Log File", "Ctrl+E", K::Item},
           {"UntitledSeparator1", "-", "", K::Separator},
           {"ResetCountsMenuItem", "&Reset Counters", "Ctrl+R", K::Item},
       }},
      {"ClamAVMenu",
       "&Virus",
       {
           {"ClamAVRestart", "&Restart ClamAV Daemon", "", K::Item},
           {"UntitledItem", "-", "", K::Separator},
           {"ClamAVUpdateVirusDatabases", "&Update Virus Definitions", "", K::Item},
       }},
      {"SpamMenu",
       "S&pam",
       {
           {"MaintenanceItem", "&Perform Database Maintenance", "", K::Item},
           {"UntitledSeparator", "-", "", K::Separator},
           {"SARulesUpdate", "&Update SpamAssassin Rules", "", K::Item},
           {"UpdateWinnowItem", "Update &Winnow Rules", "", K::Item},
           {"UntitledItem", "-", "", K::Separator},
           {"RestartSpamdMenuItem", "&Restart SpamAssassin Daemon", "", K::Item},
       }},
      {"WindowMenu",
       "&Window",
       {
           {"StatusMenuItem", "&Status", "Ctrl+1", K::Item},
           {"WindowLog", "&Console", "Ctrl+2", K::Item},
           {"UntitledSeparator2", "-", "", K::Separator},
           {"PreferencesItem", "&Preferences", "", K::Item},
       }},
      {"HelpMenu",
       "&Help",
       {
           {"DocumentationItem", "Quorvane &Documentation", "", K::Item},
       }},
  };
  return table;
}

namespace {

/// The editing items and how each is carried out on the focused field: by
/// the field's slot of that name, or (Clear) by removing the selected text.
struct EditItem {
  const char* name;
  const char* slot;  ///< nullptr: the selection is removed
  bool changesText;  ///< not done in a read-only field
};
constexpr EditItem kEditItems[] = {
    {"EditCut", "cut", true},
    {"EditCopy", "copy", false},
    {"EditPaste", "paste", true},
    {"EditClear", nullptr, true},
};

/// Whether the widget is a text field, and whether it is read-only.
bool IsTextField(QWidget* widget, bool* readOnly) {
  if (auto* line = qobject_cast<QLineEdit*>(widget)) {
    *readOnly = line->isReadOnly();
    return true;
  }
  if (auto* text = qobject_cast<QTextEdit*>(widget)) {
    *readOnly = text->isReadOnly();
    return true;
  }
  if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
    *readOnly = plain->isReadOnly();
    return true;
  }
  return false;
}

/// A list with rows selected: its selection model, else nullptr.
QItemSelectionModel* RowSelection(QWidget* widget) {
  auto* view = qobject_cast<QAbstractItemView*>(widget);
  if (view == nullptr || view->selectionModel() == nullptr || !view->selectionModel()->hasSelection()) return nullptr;
  return view->selectionModel();
}

/// The selected rows' texts, top to bottom, one a line.
QString SelectedRowsText(QItemSelectionModel* selection) {
  QModelIndexList rows = selection->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  QStringList lines;
  for (const QModelIndex& row : rows) lines << row.data(Qt::DisplayRole).toString();
  return lines.join(QLatin1Char('\n'));
}

/// Whether the widget is a menu bar or a menu, which hold the focus only
/// while the keys work them.
bool IsMenu(const QWidget* widget) {
  return qobject_cast<const QMenuBar*>(widget) != nullptr || qobject_cast<const QMenu*>(widget) != nullptr;
}

const EditItem* FindEditItem(const QString& name) {
  for (const EditItem& item : kEditItems) {
    if (name == QLatin1String(item.name)) return &item;
  }
  return nullptr;
}

/// The standard clear: removes the selected text, leaves a field without a
/// selection as it is.
void RemoveSelection(QWidget* field) {
  if (auto* line = qobject_cast<QLineEdit*>(field)) {
    if (line->hasSelectedText()) line->del();
  } else if (auto* text = qobject_cast<QTextEdit*>(field)) {
    text->textCursor().removeSelectedText();
  } else if (auto* plain = qobject_cast<QPlainTextEdit*>(field)) {
    plain->textCursor().removeSelectedText();
  }
}

/// The desktop's style for a menu bar. The title that holds the keyboard
/// while no menu is open (after Alt alone) is drawn as an open menu's title
/// is, so the keys' place on the bar shows whatever the style. Tight: titles
/// take their caption's width and kTitlePadding on each side.
class MenuBarStyle final : public QProxyStyle {
 public:
  static constexpr int kTitlePadding = 3;
  MenuBarStyle(QObject* owner, bool tight) : tight_(tight) { setParent(owner); }
  bool Tight() const { return tight_; }
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget) const override {
    QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
    if (tight_ && type == CT_MenuBarItem && !contents.isEmpty()) size.setWidth(contents.width() + 2 * kTitlePadding);
    return size;
  }
  int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
    if (tight_ && metric == PM_MenuBarItemSpacing) return 0;
    return QProxyStyle::pixelMetric(metric, option, widget);
  }
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* title = qstyleoption_cast<const QStyleOptionMenuItem*>(option);
    if (element == CE_MenuBarItem && title != nullptr && (title->state & State_Selected) && widget != nullptr &&
        widget->hasFocus()) {
      QStyleOptionMenuItem held = *title;
      held.state |= State_Sunken;
      QProxyStyle::drawControl(element, &held, painter, widget);
      return;
    }
    QProxyStyle::drawControl(element, option, painter, widget);
  }

 private:
  bool tight_;
};

}  // namespace

Menu::Menu() : QObject(QCoreApplication::instance()) {
  setObjectName("Menu");
  for (const MenuSpec& menu : Table()) {
    for (const ItemSpec& spec : menu.items) {
      auto* action = new QAction(this);
      action->setObjectName(QString::fromLatin1(spec.name));
      if (spec.kind == Kind::Separator) {
        action->setSeparator(true);  // a line; its "-" caption is not shown
      } else {
        action->setText(QString::fromUtf8(spec.caption));
        if (*spec.shortcut != '\0') action->setShortcut(QKeySequence(QString::fromLatin1(spec.shortcut)));
        action->setMenuRole(spec.kind == Kind::Quit          ? QAction::QuitRole
                            : spec.kind == Kind::Preferences ? QAction::PreferencesRole
                                                             : QAction::NoRole);
        action->setEnabled(false);  // until a handler is bound, or a field can edit
      }
      const size_t index = actions_.size();
      if (const EditItem* edit = FindEditItem(action->objectName())) {
        connect(action, &QAction::triggered, this, [this, edit] { ForwardEdit(edit->slot, edit->changesText); });
      } else if (spec.kind != Kind::Separator) {
        connect(action, &QAction::triggered, this, [this, index] {
          // A copy: the handler may rebind items while it runs.
          const std::function<void()> handler = handlers_[index];
          if (handler) handler();
        });
      }
      actions_.push_back(action);
    }
  }
  handlers_.resize(actions_.size());
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    app->installEventFilter(this);
    connect(app, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
      if (now != nullptr && !IsMenu(now)) lastFocus_ = now;
      UpdateEditItems();
    });
  }
}

bool Menu::eventFilter(QObject* watched, QEvent* event) {
  // Escape closes an open menu of a bar and gives the keyboard back to the
  // widget that had it, as on GNOME: Qt would leave the bar holding the
  // keyboard, where a letter typed for the field opens a menu instead.
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
    if (auto* menu = qobject_cast<QMenu*>(watched)) {
      if (auto* bar = qobject_cast<QMenuBar*>(menu->parentWidget())) {
        QTimer::singleShot(0, bar, [this, bar] { LeaveKeyboardMode(bar); });
      }
    }
  }
  // A field that gives the focus to a menu bar for the keys loses it as to a
  // menu the mouse opens: it keeps its selection (a text field drops it on
  // any other focus loss), so the Edit menu finds it there.
  if (event->type() == QEvent::FocusOut && static_cast<QFocusEvent*>(event)->reason() == Qt::MenuBarFocusReason &&
      watched->isWidgetType() && !IsMenu(static_cast<QWidget*>(watched))) {
    QFocusEvent toMenu(QEvent::FocusOut, Qt::PopupFocusReason);
    QCoreApplication::sendEvent(watched, &toMenu);
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void Menu::LeaveKeyboardMode(QMenuBar* bar) {
  QWidget* window = bar->window();
  if (window->focusWidget() != bar || QApplication::activePopupWidget() != nullptr) return;
  // The bar's own Escape ends its keyboard mode; it gives the focus back
  // itself only while its window is active.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(bar, &escape);
  QWidget* before = lastFocus_.data();
  if (window->focusWidget() == bar && before != nullptr && before->window() == window) {
    before->setFocus(Qt::MenuBarFocusReason);
  }
}

Menu* Menu::Get() {
  if (instance_.isNull()) instance_ = new Menu();
  return instance_.data();
}

void Menu::AttachTo(QMenuBar* bar) {
  // The titles' mnemonics are the bar's own shortcuts (Alt+letter); F10
  // opens the first menu of the window's bar, as on Linux desktops.
  if (dynamic_cast<MenuBarStyle*>(bar->style()) == nullptr) bar->setStyle(new MenuBarStyle(bar, false));
  new QShortcut(QKeySequence(Qt::Key_F10), bar, bar, [bar] {
    if (!bar->actions().isEmpty()) bar->setActiveAction(bar->actions().first());
  }, Qt::WindowShortcut);
  size_t index = 0;
  for (const MenuSpec& spec : Table()) {
    auto* menu = new QMenu(QString::fromUtf8(spec.caption), bar);
    menu->setObjectName(QString::fromLatin1(spec.name));
    menu->menuAction()->setObjectName(QString::fromLatin1(spec.name));
    for (size_t i = 0; i < spec.items.size(); ++i) menu->addAction(actions_[index++]);
    bar->addMenu(menu);
    const bool hasEditItems = std::any_of(spec.items.begin(), spec.items.end(),
                                          [](const ItemSpec& item) { return FindEditItem(item.name) != nullptr; });
    if (!hasEditItems) continue;
    // The menu's own window is the one its editing items act on while it is
    // open; forgotten once the chosen command has run (it runs right after
    // the menu closes).
    connect(menu, &QMenu::aboutToShow, this, [this, bar] {
      menuWindow_ = bar->window();
      menuTarget_ = FocusedIn(bar->window());
      UpdateEditItems();
    });
    connect(menu, &QMenu::aboutToHide, this, [this] {
      QTimer::singleShot(0, this, [this] {
        menuWindow_.clear();
        menuTarget_.clear();
        UpdateEditItems();
      });
    });
  }
}

void Menu::FitTitles(QMenuBar* bar, int width) {
  if (const auto* style = dynamic_cast<MenuBarStyle*>(bar->style()); style == nullptr || !style->Tight()) {
    QStyle* loose = bar->style();
    bar->setStyle(new MenuBarStyle(bar, true));
    if (loose->parent() == bar) delete loose;
  }
  QFont font = QApplication::font(bar);
  font.setPixelSize(QFontInfo(font).pixelSize());
  bar->setFont(font);
  while (bar->sizeHint().width() > width && font.pixelSize() > kSmallestTitleFont) {
    font.setPixelSize(font.pixelSize() - 1);
    bar->setFont(font);
  }
}

QAction* Menu::Action(const QString& name) const {
  for (QAction* action : actions_) {
    if (action->objectName() == name) return action;
  }
  return nullptr;
}

QList<QAction*> Menu::Actions() const { return QList<QAction*>(actions_.begin(), actions_.end()); }

bool Menu::SetHandler(const QString& name, std::function<void()> handler) {
  for (size_t i = 0; i < actions_.size(); ++i) {
    QAction* action = actions_[i];
    if (action->objectName() != name || action->isSeparator() || FindEditItem(name) != nullptr) continue;
    action->setEnabled(static_cast<bool>(handler));
    handlers_[i] = std::move(handler);
    return true;
  }
  return false;
}

QAction* Menu::UpdateWinnowItem() { return Get()->Action("UpdateWinnowItem"); }

QWidget* Menu::EditTarget() const {
  if (!menuWindow_.isNull()) return menuTarget_.data();
  return FocusedIn(nullptr);
}

QWidget* Menu::FocusedIn(QWidget* window) const {
  QWidget* focus = window != nullptr ? window->focusWidget() : QApplication::focusWidget();
  if (focus == nullptr || !IsMenu(focus)) return focus;
  // The bar holds the focus for the keys; the field it came from is the one.
  QWidget* before = lastFocus_.data();
  return before != nullptr && before->window() == focus->window() ? before : nullptr;
}

void Menu::UpdateEditItems() {
  QWidget* target = EditTarget();
  // A list tells when its selection changes: Copy follows it.
  if (auto* view = qobject_cast<QAbstractItemView*>(target); view != nullptr && view->selectionModel() != nullptr) {
    connect(view->selectionModel(), &QItemSelectionModel::selectionChanged, this, &Menu::UpdateEditItems,
            Qt::UniqueConnection);
  }
  bool readOnly = false;
  const bool field = IsTextField(target, &readOnly);
  const bool rows = RowSelection(target) != nullptr;
  for (const EditItem& item : kEditItems) {
    QAction* action = Action(item.name);
    if (action == nullptr) continue;
    const bool copy = item.slot != nullptr && !item.changesText;
    action->setEnabled((field && !(item.changesText && readOnly)) || (copy && rows));
  }
}

void Menu::ForwardEdit(const char* slot, bool changesText) {
  QWidget* target = EditTarget();
  if (QItemSelectionModel* rows = RowSelection(target); rows != nullptr && slot != nullptr && !changesText) {
    QApplication::clipboard()->setText(SelectedRowsText(rows));
    return;
  }
  bool readOnly = false;
  if (!IsTextField(target, &readOnly) || (changesText && readOnly)) return;
  if (slot == nullptr) {
    RemoveSelection(target);
  } else {
    QMetaObject::invokeMethod(target, slot);
  }
}
