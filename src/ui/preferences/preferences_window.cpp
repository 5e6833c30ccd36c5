// preferences_window.cpp - the window frame: building, loading, closing.
//
// Failure policy: no handler catches anything. A save that fails is logged by
// Setup::SavePrefs; the restart thread is started on every close regardless.
#include "ui/preferences/preferences_window.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>

#include <limits>
#include <map>

#include "core/preferences.h"
#include "platform/text.h"
#include "spam/restart_thread.h"
#include "ui/fonts.h"
#include "ui/menu_bar.h"
#include "ui/placement.h"
#include "ui/preferences/focus_keeping_button.h"
#include "ui/preferences/preferences_controls.h"
#include "ui/preferences/up_down_arrows.h"
#include "ui/window_keys.h"

using preferences::ControlKind;
using preferences::ControlRecord;

namespace {

/// The tab panel; it tells where its pages lie before it is first shown.
class TabPanel : public QTabWidget {
 public:
  using QTabWidget::QTabWidget;
  /// The rectangle of the pages in the panel's coordinates.
  QRect PageRect() const {
    QStyleOptionTabWidgetFrame option;
    initStyleOption(&option);
    return style()->subElementRect(QStyle::SE_TabWidgetTabContents, &option, this);
  }
};

/// A caption as it shows: without the "&" that marks its letter ("&&"
/// shows as "&").
QString Shown(QString caption) {
  for (qsizetype at = caption.indexOf(QLatin1Char('&')); at >= 0; at = caption.indexOf(QLatin1Char('&'), at + 1)) {
    caption.remove(at, 1);
  }
  return caption;
}

/// The width the control's caption needs at its current font.
int CaptionWidth(QWidget* control) {
  const QFontMetrics metrics(control->font());
  if (auto* label = qobject_cast<QLabel*>(control)) {
    return metrics.horizontalAdvance(Shown(label->text()).trimmed()) + 2 * label->margin();  // a trailing blank may go
  }
  if (auto* button = qobject_cast<QPushButton*>(control)) {
    return metrics.horizontalAdvance(Shown(button->text())) + 8;
  }
  if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->sizeHint().width();
  if (auto* box = qobject_cast<QGroupBox*>(control)) return metrics.horizontalAdvance(box->title()) + 8;
  return 0;
}

/// Keeps a caption whole in its control's width: with a desktop font wider
/// than the one the places were drawn for, the font gives up a pixel at a
/// time, down to kSmallestFont.
void FitCaption(QWidget* control) {
  constexpr int kSmallestFont = 8;
  QFont font = control->font();
  while (CaptionWidth(control) > control->width() && font.pixelSize() > kSmallestFont) {
    font.setPixelSize(font.pixelSize() - 1);
    control->setFont(font);
  }
}

}  // namespace

QPointer<PreferencesWindow>& PreferencesWindow::Instance() {
  static QPointer<PreferencesWindow> instance;
  return instance;
}

PreferencesWindow* PreferencesWindow::Get() {
  Q_ASSERT(QThread::currentThread() == qApp->thread());
  QPointer<PreferencesWindow>& instance = Instance();
  if (instance.isNull()) {
    instance = new PreferencesWindow;
    instance->RunOpenHandlers();
    instance->Event_Open();
  }
  return instance.data();
}

PreferencesWindow* PreferencesWindow::Existing() { return Instance().data(); }

PreferencesWindow::PreferencesWindow() : QWidget(nullptr) {
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_QuitOnClose, false);  // closing it never ends the program
  Layout();
  CreateControls();
  SetTabOrder();
  AddWindowKeys();
  AddMenuHandlers();
  InstallHandlers();
}

void PreferencesWindow::Layout() {
  setObjectName("PreferencesWindow");
  setWindowTitle(kTitle);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  // The program's menu bar, then the content area of the recorded size.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* bar = new QMenuBar(this);
  bar->setObjectName("PreferencesMenuBar");
  Menu::Get()->AttachTo(bar);
  layout->setMenuBar(bar);
  content_ = new QWidget(this);
  content_->setObjectName(kContentName);
  content_->setFixedSize(kWidth, kHeight);
  layout->addWidget(content_);
  setFixedSize(kWidth, kHeight + bar->sizeHint().height());
  // Centred on the main screen, its title bar on it; the place is never stored.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    ui::PlaceFrame(this, ui::OnScreen(QRect(area.center() - QPoint(width() / 2, height() / 2), size())));
  }
}

void PreferencesWindow::CreateControls() {
  TabPanel* panel = nullptr;
  std::map<int, QWidget*> pages;           // tab -> its page
  std::map<std::string, QWidget*> boxes;   // group box name -> box
  QPoint pageOrigin;                       // a page's top left in the window

  for (const ControlRecord& record : preferences::ControlRecords()) {
    const QRect place(record.left, record.top, record.width, record.height);
    if (record.kind == ControlKind::TabPanel) {
      panel = new TabPanel(content_);
      panel->setObjectName(record.name);
      panel->setGeometry(place);
      panel->tabBar()->setFont(ui::SystemFont(record.pointSize, record.bold));
      for (int tab = 1; tab <= 5; ++tab) {
        pages[tab] = new QWidget;
        pages[tab]->setObjectName(QString("PreferencesPanelPage%1").arg(tab));
        panel->addTab(pages[tab], preferences::kTabCaptions[tab - 1]);
      }
      panel->setCurrentIndex(0);
      pageOrigin = place.topLeft() + panel->PageRect().topLeft();
      continue;
    }

    QWidget* parent = pages.at(record.tab);
    QPoint origin = pageOrigin;
    if (record.parent != std::string(preferences::kPanel)) {
      parent = boxes.at(record.parent);
      origin = pageOrigin + parent->pos();
    }

    QWidget* control = nullptr;
    switch (record.kind) {
      case ControlKind::GroupBox: {
        auto* box = new QGroupBox(record.caption, parent);
        boxes[record.name] = box;
        control = box;
        break;
      }
      case ControlKind::Label:
        control = new QLabel(record.caption, parent);
        static_cast<QLabel*>(control)->setAlignment(record.alignment);
        break;
      case ControlKind::TextField: {
        auto* field = new QLineEdit(record.caption, parent);
        field->setMaxLength(std::numeric_limits<int>::max());  // no limit: a longer value is never cut
        field->setFrame(true);
        field->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        control = field;
        break;
      }
      case ControlKind::CheckBox:
        control = new QCheckBox(record.caption, parent);
        break;
      case ControlKind::RadioButton:
        control = new QRadioButton(record.caption, parent);
        break;
      case ControlKind::Arrows:
        control = new UpDownArrows(parent);
        break;
      case ControlKind::PopupMenu: {
        auto* menu = new QComboBox(parent);
        if (std::string(record.name) == "LogLevelMenu") {
          for (const char* item : preferences::kLogLevels) menu->addItem(item);
        } else {
          for (int hours = 1; hours <= 24; ++hours) menu->addItem(QString::number(hours));
        }
        menu->setCurrentIndex(0);
        control = menu;
        break;
      }
      case ControlKind::PushButton: {
        auto* button = new FocusKeepingButton(record.caption, parent);
        button->setAutoDefault(false);
        button->setDefault(false);
        button->setEnabled(false);  // enabled only for a valid address
        control = button;
        break;
      }
      case ControlKind::Separator: {
        auto* line = new QFrame(parent);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        control = line;
        break;
      }
      case ControlKind::TabPanel:
        break;
    }
    control->setObjectName(record.name);
    control->setFont(ui::SystemFont(record.pointSize, record.bold));
    control->setGeometry(place.translated(-origin));
    FitCaption(control);
  }
  // A label's letter takes the keyboard to the control it is for.
  for (const preferences::LabelFor& label : preferences::LabelsFor()) {
    Control<QLabel>(label.label)->setBuddy(Control<QWidget>(label.control));
  }
}

void PreferencesWindow::SetTabOrder() {
  QWidget* previous = Control<QTabWidget>("PreferencesPanel")->tabBar();
  previous->setFocus();  // taken when the window first becomes active (event())
  for (const char* name : preferences::TabOrder()) {
    QWidget* next = Control<QWidget>(name);
    QWidget::setTabOrder(previous, next);
    previous = next;
  }
}

void PreferencesWindow::AddWindowKeys() {
  // Ctrl+Tab turns the pages wherever the focus is: a popup menu would take
  // it as a letter to look for among its items.
  QTabWidget* panel = Control<QTabWidget>("PreferencesPanel");
  const auto turn = [panel](int by) {
    return [panel, by] { panel->setCurrentIndex((panel->currentIndex() + by + panel->count()) % panel->count()); };
  };
  ui::AddWindowKeys(this, {
                              ui::EscapeCloses(this),
                              {QKeySequence(Qt::CTRL | Qt::Key_Tab), turn(1)},
                              {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), turn(-1)},
                          });
}

void PreferencesWindow::AddMenuHandlers() {
  // The window adds no menu handlers of its own: its menu bar holds the
  // program's commands, their shortcuts included.
}

void PreferencesWindow::InstallHandlers() {
  BindControls();
  // General
  connect(Control<QLineEdit>("AdminEmail"), &QLineEdit::textChanged, this, [this] { AdminEmail_TextChange(); });
  ConnectScannerCaptions();
  connect(Control<UpDownArrows>("MaxSizeArrows"), &UpDownArrows::Up, this, [this] { StepMaxSize(true); });
  connect(Control<UpDownArrows>("MaxSizeArrows"), &UpDownArrows::Down, this, [this] { StepMaxSize(false); });
  connect(Control<UpDownArrows>("TimeOutArrows"), &UpDownArrows::Down, this, [this] { StepTimeOut(false); });
  connect(Control<UpDownArrows>("TimeOutArrows"), &UpDownArrows::Up, this, [this] { StepTimeOut(true); });

  // Spam
  connect(Control<UpDownArrows>("SpamScoreUpDown"), &UpDownArrows::Down, this, [this] { StepSpamThreshold(false); });
  connect(Control<UpDownArrows>("SpamScoreUpDown"), &UpDownArrows::Up, this, [this] { StepSpamThreshold(true); });
  connect(Control<UpDownArrows>("CanSpamUpDown"), &UpDownArrows::Up, this, &PreferencesWindow::CanSpamUpDown_Up);
  connect(Control<UpDownArrows>("CanSpamUpDown"), &UpDownArrows::Down, this, &PreferencesWindow::CanSpamUpDown_Down);
  connect(Control<QCheckBox>("UseBayes"), &QCheckBox::toggled, this, &PreferencesWindow::UseBayes_Action);

  // Winnow
  connect(Control<QLineEdit>("WinnowURL"), &QLineEdit::textChanged, this, &PreferencesWindow::WinnowURL_TextChange);
  connect(Control<QComboBox>("WinnowFrequency"), &QComboBox::currentIndexChanged, this,
          &PreferencesWindow::WinnowFrequency_Change);
  connect(Control<QCheckBox>("WinnowEnabled"), &QCheckBox::toggled, this, &PreferencesWindow::WinnowEnabled_Action);
  connect(Control<QPushButton>("UpdateWinnowButton"), &QPushButton::clicked, this,
          &PreferencesWindow::UpdateWinnowButton_Action);
}

void PreferencesWindow::BindControls() {
  using preferences::Binding;
  // The radio buttons of one key form an exclusive group of their own: Qt's
  // automatic groups reach every radio button below their parent, so a tab's
  // own group would take the Tab stop from the groups in its boxes.
  std::map<Pref, QButtonGroup*> groups;
  // A radio button acts on every choice of it, by mouse or keys, also when it
  // was already selected.
  for (const preferences::ControlBinding& binding : preferences::ControlBindings()) {
    if (binding.binding == Binding::RadioButton) {
      QButtonGroup*& group = groups[binding.key];
      if (group == nullptr) group = new QButtonGroup(this);
      group->addButton(Control<QRadioButton>(binding.control));
    }
    const preferences::ControlBinding* bound = &binding;  // the table lives as long as the program
    switch (binding.binding) {
      case Binding::CheckBox:
        connect(Control<QCheckBox>(binding.control), &QCheckBox::toggled, this,
                [this, bound](bool checked) { Store(*bound, checked ? bound->on : bound->off); });
        break;
      case Binding::RadioButton:
        connect(Control<QRadioButton>(binding.control), &QRadioButton::clicked, this,
                [this, bound] { Store(*bound, bound->on); });
        break;
      case Binding::PopupIndex:
        connect(Control<QComboBox>(binding.control), &QComboBox::currentIndexChanged, this, [this, bound](int index) {
          if (index >= 0) Store(*bound, PrefValue(int32_t{bound->on.ToInt() + index}));  // < 0: cleared, not chosen
        });
        break;
    }
  }
}

void PreferencesWindow::LoadBoundControls() {
  using preferences::Binding;
  for (const preferences::ControlBinding& binding : preferences::ControlBindings()) {
    switch (binding.binding) {
      case Binding::CheckBox:
        Control<QCheckBox>(binding.control)->setChecked(preferences::ReadsAs(binding.key, binding.on));
        break;
      case Binding::RadioButton:  // none of the group selected when no word matches
        if (preferences::ReadsAs(binding.key, binding.on)) Control<QRadioButton>(binding.control)->setChecked(true);
        break;
      case Binding::PopupIndex: {
        QComboBox* menu = Control<QComboBox>(binding.control);
        const int64_t index = int64_t{Vars::Prefs().GetInt(binding.key)} - binding.on.ToInt();
        menu->setCurrentIndex(index >= 0 && index < menu->count() ? static_cast<int>(index) : -1);
        break;
      }
    }
  }
  // A radio group is one stop of Tab, at its selected button (its first when
  // none is); the arrow keys choose among its buttons. Qt moves the stop to
  // a button that takes the focus.
  for (QButtonGroup* group : findChildren<QButtonGroup*>()) {
    const QList<QAbstractButton*> buttons = group->buttons();
    QAbstractButton* stop = group->checkedButton() != nullptr ? group->checkedButton() : buttons.value(0);
    for (QAbstractButton* button : buttons) {
      button->setFocusPolicy(button == stop ? Qt::StrongFocus : Qt::ClickFocus);
    }
  }
}

void PreferencesWindow::Store(const preferences::ControlBinding& binding, const PrefValue& value) {
  if (binding.restartsSpamd && !preferences::ReadsAs(binding.key, value)) spamd_needs_restart = true;
  if (binding.store == preferences::StoreMode::Replace) {
    Vars::Prefs().Replace(binding.key, value);
  } else {
    Vars::Prefs().Set(binding.key, value);
  }
}

void PreferencesWindow::RunOpenHandlers() {
  // Setting a control from code raises its change signals in Qt; blocked
  // here, so loading stores nothing back and sets no flag.
  std::vector<QSignalBlocker> blockers;
  const QList<QWidget*> controls = findChildren<QWidget*>();
  blockers.reserve(static_cast<size_t>(controls.size()));
  for (QWidget* control : controls) blockers.emplace_back(control);

  LoadBoundControls();
  // General
  AdminInfoBox_Open();
  ScannerLimitsGroup_Open();
  MaxSizeValue_Open();
  TimeOutValue_Open();
  // Spam
  SpamThresholdText_Open();
  CanSpamText_Open();
  ReportSpam_Open();
  BayesAutoLearn_Open();
  // Winnow
  GroupBox1_Open();
  WinnowFrequency_Open();
}

void PreferencesWindow::Event_Open() { UpdateWinnowInfo(); }

bool PreferencesWindow::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate && !focusShown_) {
    // The first control's focus shows from the start, as after a Tab, until
    // a click.
    focusShown_ = true;
    setAttribute(Qt::WA_KeyboardFocusChange);
    update();
  }
  return QWidget::event(event);
}

void PreferencesWindow::closeEvent(QCloseEvent* event) {
  Event_Close();
  event->accept();
}

void PreferencesWindow::Event_Close() {
  // The next fetch builds a fresh instance; this one is deleted on close.
  if (Instance() == this) Instance().clear();
  Setup::SavePrefs();
  SpamAssassinRestartThread::Start(spamd_needs_restart);
  spamd_needs_restart = false;
}

void PreferencesWindow::Redraw() { update(); }
