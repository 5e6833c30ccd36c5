// preferences_window.h - PreferencesWindow: the tabbed editor of every setting.
//
// One fixed-size window with the program's menu bar over a content area of
// kWidth x kHeight ("PreferencesContent") that holds a tab panel of five tabs (General, Virus, Spam,
// Winnow, Logging/Archiving). Each tab and each control whose caption leaves
// a letter free has one, underlined: Alt and it bring the tab, or take the
// keyboard to the control (a label's to the control it is for) and press a
// button. Each editing control is bound to one key of
// Vars::Prefs() and stores it the moment the administrator changes the
// control; there is no OK or Cancel. Closing the window (its close box or
// Escape) saves the preferences file and starts a SpamAssassinRestartThread,
// which rewrites local.cf and reloads the daemon when a spam setting that
// needs it has changed.
//
// The window has one instance, built hidden by Get() on first use and
// discarded when it closes; the next Get() builds a fresh one, loaded again
// from the dictionary. Loading a control never stores a value back nor sets
// the restart flag: every control's signals are blocked while it is loaded.
//
// Every member runs on the GUI thread, except the two Post functions.
#pragma once

#include <QPointer>
#include <QWidget>

#include <string>

#include "ui/preferences/preferences_controls.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class UpDownArrows;

class PreferencesWindow : public QWidget {
  Q_OBJECT
 public:
  /// The window's title.
  static constexpr const char* kTitle = "Quorvane Preferences";
  /// The fixed size of the window's content, below its menu bar.
  static constexpr int kWidth = 500;
  static constexpr int kHeight = 291;
  /// The name of the content area the controls are placed in.
  static constexpr const char* kContentName = "PreferencesContent";

  /// The single instance; builds it hidden when there is none.
  static PreferencesWindow* Get();
  /// The instance when one exists, else nullptr (builds nothing).
  static PreferencesWindow* Existing();

  /// Rewrites the Winnow tab's two time labels from the preferences and sets
  /// the enabled state of its download button.
  void UpdateWinnowInfo();

  /// For a Winnow download thread, from any thread: posted to the GUI thread,
  /// where the window is fetched (built hidden when there is none) and, only
  /// while it is visible, its download button is switched or UpdateWinnowInfo
  /// runs.
  static void PostWinnowButtonEnabled(bool enabled);
  static void PostUpdateWinnowInfo();

  /// Whether a change made in this instance needs the SpamAssassin daemon
  /// reloaded when the window closes.
  bool spamd_needs_restart = false;

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  PreferencesWindow();

  // Building, in this order.
  void Layout();
  void CreateControls();
  /// Tab reaches the row of tabs, then the shown tab's controls as they read
  /// (preferences::TabOrder); the row of tabs has the focus when the window
  /// first shows.
  void SetTabOrder();
  /// The window's own keys: Escape closes it as its close box does; Ctrl+Tab
  /// and Ctrl+Shift+Tab bring the next and the previous page.
  void AddWindowKeys();
  void AddMenuHandlers();
  void InstallHandlers();
  void RunOpenHandlers();
  /// Connects every bound control (preferences::ControlBindings) to Store.
  void BindControls();
  /// Shows every bound control's key.
  void LoadBoundControls();
  /// Stores a bound control's new value, and marks SpamAssassin for a reload
  /// when the binding asks for it and the value changes.
  void Store(const preferences::ControlBinding& binding, const PrefValue& value);
  void Event_Open();
  void Event_Close();

  /// The control registered under the name (asserts that it exists).
  template <typename T>
  T* Control(const char* name) const {
    T* control = findChild<T*>(QString::fromLatin1(name));
    Q_ASSERT_X(control != nullptr, "PreferencesWindow::Control", name);
    return control;
  }
  /// Redraws the whole window.
  void Redraw();

  // General tab.
  void AdminInfoBox_Open();
  void AdminEmail_TextChange();
  void ScannerLimitsGroup_Open();
  void MaxSizeValue_Open();
  void TimeOutValue_Open();
  void StepMaxSize(bool up);
  void StepTimeOut(bool up);
  /// Rewrites the scanner captions after a scanning switch changed.
  void ConnectScannerCaptions();

  // Spam tab.
  void SpamThresholdText_Open();
  void CanSpamText_Open();
  void StepSpamThreshold(bool up);
  void CanSpamUpDown_Up();
  void CanSpamUpDown_Down();
  void ReportSpam_Open();
  void BayesAutoLearn_Open();
  void UseBayes_Action(bool checked);

  // Winnow tab.
  void GroupBox1_Open();
  void WinnowFrequency_Open();
  void WinnowURL_TextChange(const QString& text);
  void WinnowFrequency_Change(int index);
  void WinnowEnabled_Action(bool checked);
  void UpdateWinnowButton_Action();
  /// Disables the download button for an address that is no rules-service
  /// address; enables it for one while no download runs.
  void SetWinnowButtonFromURL();


  static QPointer<PreferencesWindow>& Instance();
  QWidget* content_ = nullptr;
  bool focusShown_ = false;  ///< the window was active once
};
