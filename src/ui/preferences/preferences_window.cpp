// preferences_window.cpp - the window frame: building, loading, closing.
//
// Failure policy: no handler catches anything. A save that fails is logged by
// Setup::SavePrefs; the restart thread is started on every close regardless.
#include "ui/preferences/preferences_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOptionTabWidgetFrame>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>

#include <limits>
#include <map>

#include "core/preferences.h"
#include "platform/text.h"
#include "spam/restart_thread.h"
#include "ui/fonts.h"
#include "ui/menu_bar.h"
#include "ui/preferences/preferences_controls.h"
#include "ui/preferences/up_down_arrows.h"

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

/// The width the control's caption needs at its current font.
int CaptionWidth(QWidget* control) {
  const QFontMetrics metrics(control->font());
  if (auto* label = qobject_cast<QLabel*>(control)) {
    return metrics.horizontalAdvance(label->text().trimmed()) + 2 * label->margin();  // a trailing blank may go
  }
  if (auto* button = qobject_cast<QPushButton*>(control)) {
    return metrics.horizontalAdvance(button->text()) + 8;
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
  AddMenuHandlers();
  InstallHandlers();
}

void PreferencesWindow::Layout() {
  setObjectName("PreferencesWindow");
  setWindowTitle(kTitle);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(kWidth, kHeight);
  // Centred on the main screen; the place is never stored.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(kWidth / 2, kHeight / 2));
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
      panel = new TabPanel(this);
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
        auto* button = new QPushButton(record.caption, parent);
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
}

void PreferencesWindow::AddMenuHandlers() {
  // The window adds no menu handlers of its own; the menu bar's commands keep
  // working while it is in front, their shortcuts included.
  Menu::Get()->ShareWith(this);
}

void PreferencesWindow::InstallHandlers() {
  // General
  connect(Control<QLineEdit>("AdminEmail"), &QLineEdit::textChanged, this, [this] { AdminEmail_TextChange(); });
  connect(Control<QCheckBox>("VirusScanOn"), &QCheckBox::toggled, this, &PreferencesWindow::VirusScanOn_Action);
  connect(Control<QCheckBox>("SpamScanOn"), &QCheckBox::toggled, this, &PreferencesWindow::SpamScanOn_Action);
  connect(Control<UpDownArrows>("MaxSizeArrows"), &UpDownArrows::Up, this, [this] { StepMaxSize(true); });
  connect(Control<UpDownArrows>("MaxSizeArrows"), &UpDownArrows::Down, this, [this] { StepMaxSize(false); });
  connect(Control<UpDownArrows>("TimeOutArrows"), &UpDownArrows::Down, this, [this] { StepTimeOut(false); });
  connect(Control<UpDownArrows>("TimeOutArrows"), &UpDownArrows::Up, this, [this] { StepTimeOut(true); });
  connect(Control<QCheckBox>("Skip_SMTPAuth"), &QCheckBox::toggled, this, &PreferencesWindow::Skip_SMTPAuth_Action);
  connect(Control<QCheckBox>("Skip_Relays"), &QCheckBox::toggled, this, &PreferencesWindow::Skip_Relays_Action);

  // Virus: every store is a replacement of the key with the control's word
  // or state. A radio button acts on every choice of it, by mouse or keys,
  // also when it was already selected.
  auto storeWord = [this](const char* control, const char* key, const char* word) {
    connect(Control<QRadioButton>(control), &QRadioButton::clicked, this,
            [key, word] { Vars::Prefs().Replace(key, PrefValue(word)); });
  };
  storeWord("AutoUpdateOn", "AutoUpdate", "On");
  storeWord("AutoUpdateOff", "AutoUpdate", "Off");
  storeWord("DeleteInfected", "Infected_Action", "Delete");
  storeWord("QuarantineInfected", "Infected_Action", "Quarantine");
  storeWord("DeleteSuspicious", "Suspicious_Action", "Delete");
  storeWord("QuarantineSuspicious", "Suspicious_Action", "Quarantine");
  storeWord("DeliverSuspicious", "Suspicious_Action", "Deliver");
  auto replaceBool = [this](const char* control, const char* key) {
    connect(Control<QCheckBox>(control), &QCheckBox::toggled, this,
            [key](bool checked) { Vars::Prefs().Replace(key, PrefValue(checked)); });
  };
  replaceBool("NotifyVirusErrors", "notify_virus_errors");
  replaceBool("NotifyVirusUpdates", "notify_virus_updates");
  replaceBool("NotifyInfected", "notify_infected");
  replaceBool("NotifySuspicious", "notify_suspicious");

  // Spam
  auto setBool = [this](const char* control, const char* key) {
    connect(Control<QCheckBox>(control), &QCheckBox::toggled, this,
            [key](bool checked) { Vars::Prefs().Set(key, PrefValue(checked)); });
  };
  connect(Control<UpDownArrows>("SpamScoreUpDown"), &UpDownArrows::Down, this, [this] { StepSpamThreshold(false); });
  connect(Control<UpDownArrows>("SpamScoreUpDown"), &UpDownArrows::Up, this, [this] { StepSpamThreshold(true); });
  connect(Control<UpDownArrows>("CanSpamUpDown"), &UpDownArrows::Up, this, &PreferencesWindow::CanSpamUpDown_Up);
  connect(Control<UpDownArrows>("CanSpamUpDown"), &UpDownArrows::Down, this, &PreferencesWindow::CanSpamUpDown_Down);
  auto spamAction = [this](const char* control, const char* word) {
    connect(Control<QRadioButton>(control), &QRadioButton::clicked, this, [this, word] { SpamAction_Action(word); });
  };
  spamAction("DeliverSpam", "Deliver");
  spamAction("MarkAndDeliver", "Mark");
  spamAction("DeliverAttachment", "Attach");
  setBool("SpamReportToAdmin", "Spam_Admin_Report");
  setBool("ReportSpam", "Spam_Report");
  setBool("LearnSpamTraps", "Spamtraps_ReportToDBs");
  setBool("BounceSpam", "Bounce_Canned_Spam");
  connect(Control<QCheckBox>("UseBayes"), &QCheckBox::toggled, this, &PreferencesWindow::UseBayes_Action);
  connect(Control<QCheckBox>("BayesAutoLearn"), &QCheckBox::toggled, this,
          [this](bool checked) { ScoringSwitch_Action("Bayes_Auto_Learn", checked); });
  connect(Control<QCheckBox>("UseAutoWhitelist"), &QCheckBox::toggled, this,
          [this](bool checked) { ScoringSwitch_Action("Use_Auto_Whitelist", checked); });

  // Logging/Archiving
  connect(Control<QComboBox>("LogLevelMenu"), &QComboBox::currentIndexChanged, this,
          &PreferencesWindow::LogLevelMenu_Change);
  connect(Control<QCheckBox>("EmailLogs"), &QCheckBox::toggled, this, &PreferencesWindow::EmailLogs_Action);
  connect(Control<QCheckBox>("LineEndings"), &QCheckBox::toggled, this, &PreferencesWindow::LineEndings_Action);

  // Winnow
  connect(Control<QLineEdit>("WinnowURL"), &QLineEdit::textChanged, this, &PreferencesWindow::WinnowURL_TextChange);
  connect(Control<QComboBox>("WinnowFrequency"), &QComboBox::currentIndexChanged, this,
          &PreferencesWindow::WinnowFrequency_Change);
  connect(Control<QCheckBox>("WinnowEnabled"), &QCheckBox::toggled, this, &PreferencesWindow::WinnowEnabled_Action);
  setBool("NotifyWinnowUpdates", "Winnow_Notify_Updates");
  setBool("NotifyWinnowErrors", "Winnow_Notify_Errors");
  connect(Control<QPushButton>("UpdateWinnowButton"), &QPushButton::clicked, this,
          &PreferencesWindow::UpdateWinnowButton_Action);
}

void PreferencesWindow::RunOpenHandlers() {
  // Setting a control from code raises its change signals in Qt; blocked
  // here, so loading stores nothing back and sets no flag.
  std::vector<QSignalBlocker> blockers;
  const QList<QWidget*> controls = findChildren<QWidget*>();
  blockers.reserve(static_cast<size_t>(controls.size()));
  for (QWidget* control : controls) blockers.emplace_back(control);

  // General
  AdminInfoBox_Open();
  VirusScanOn_Open();
  SpamScanOn_Open();
  ScannerLimitsGroup_Open();
  MaxSizeValue_Open();
  TimeOutValue_Open();
  SkipAuthRelays_Open();
  // Virus
  DATGroup_Open();
  InfectedBox_Open();
  SuspiciousBox_Open();
  NotificationBox_Open();
  // Spam
  SpamThresholdText_Open();
  CanSpamText_Open();
  GroupBox2_Open();
  LoadBoolBox("SpamReportToAdmin", "Spam_Admin_Report");
  ReportSpam_Open();
  LoadBoolBox("LearnSpamTraps", "Spamtraps_ReportToDBs");
  // Logging/Archiving
  LogLevelMenu_Open();
  EmailLogs_Open();
  LineEndings_Open();
  // Spam
  LoadBoolBox("BounceSpam", "Bounce_Canned_Spam");
  ScoringSwitch_Open("UseBayes", "Use_Bayes");
  BayesAutoLearn_Open();
  ScoringSwitch_Open("UseAutoWhitelist", "Use_Auto_Whitelist");
  // Winnow
  GroupBox1_Open();
  WinnowFrequency_Open();
  LoadBoolBox("NotifyWinnowUpdates", "Winnow_Notify_Updates");
  LoadBoolBox("NotifyWinnowErrors", "Winnow_Notify_Errors");
}

void PreferencesWindow::Event_Open() { UpdateWinnowInfo(); }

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

void PreferencesWindow::LoadBoolBox(const char* control, const char* key) {
  Control<QCheckBox>(control)->setChecked(Vars::Prefs().GetBool(key));
}

void PreferencesWindow::LoadRadioGroup(const char* key,
                                       std::initializer_list<std::pair<const char*, const char*>> buttons) {
  const std::string value = Vars::Prefs().GetText(key);
  for (const auto& [control, word] : buttons) {
    if (platform::EqualsIgnoreCase(value, word)) Control<QRadioButton>(control)->setChecked(true);
  }
}
