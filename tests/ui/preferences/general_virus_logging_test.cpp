// Tests of the General, Virus and Logging/Archiving tabs' handlers.
#include <QClipboard>

#include "preferences_fixture.h"

namespace prefstest {
namespace {

// The size arrows step by 256k (262144 bytes) from the stored value, not to a multiple of the
// step: 1000000 bytes is 976 whole kilobytes, plus 256 gives 1232k. The top, 104857600 (102400k),
// is applied only on Up, so 200000000 stepped down is 195312k minus 256, 195056k. The timeout
// arrows step by 10 seconds up to 600, and a stored 900 stepped down lands on that cap.
TEST_F(PreferencesWindowTest, LimitArrowsStepWithinTheirBounds) {
  struct Case {
    const char* arrows;
    std::optional<PrefValue> stored;  // nullopt: key missing
    bool up;
    // The value expected under the key afterwards, in bytes or seconds; a missing key stepped up
    // still stores 0.
    int32_t want;
    // The label text the step writes, for example "256k" or "40 secs".
    const char* shown;
  } cases[] = {
      {"MaxSizeArrows", std::nullopt, true, 0, "Unlimited"},
      {"MaxSizeArrows", int32_t{0}, true, 262144, "256k"},
      {"MaxSizeArrows", int32_t{262144}, false, 0, "Unlimited"},
      {"MaxSizeArrows", int32_t{0}, false, 0, "Unlimited"},
      {"MaxSizeArrows", int32_t{104857600}, true, 104857600, "102400k"},
      {"MaxSizeArrows", int32_t{1000000}, true, 1232 * 1024, "1232k"},  // 976 whole kilobytes + 256
      {"MaxSizeArrows", int32_t{1024000}, true, 1256 * 1024, "1256k"},  // the offset is kept
      {"MaxSizeArrows", PrefValue("5242880"), false, 4864 * 1024, "4864k"},
      {"MaxSizeArrows", int32_t{200000000}, true, 104857600, "102400k"},  // Up applies the top
      {"MaxSizeArrows", int32_t{200000000}, false, 195056 * 1024, "195056k"},  // Down does not
      {"TimeOutArrows", std::nullopt, true, 0, "None"},
      {"TimeOutArrows", int32_t{0}, true, 10, "10 secs"},
      {"TimeOutArrows", int32_t{30}, true, 40, "40 secs"},
      {"TimeOutArrows", int32_t{600}, true, 600, "600 secs"},
      {"TimeOutArrows", int32_t{10}, false, 0, "None"},
      {"TimeOutArrows", int32_t{0}, false, 0, "None"},
      {"TimeOutArrows", PrefValue("900"), false, 600, "600 secs"},
      {"TimeOutArrows", PrefValue("25"), true, 35, "35 secs"},
  };
  Shown();
  for (const Case& c : cases) {
    const bool size = std::string(c.arrows) == "MaxSizeArrows";
    const char* key = size ? "MaxScanSize" : "VirusTimeout";
    SCOPED_TRACE(std::string(c.arrows) + (c.up ? " up from " : " down from ") + (c.stored ? c.stored->ToText() : "missing"));
    // The key is removed and set again under a lowercase spelling, so lookup under the key's own
    // spelling must ignore letter case.
    Vars::Prefs().Remove(key);
    if (c.stored) Vars::Prefs().Set(size ? "maxscansize" : "virustimeout", *c.stored);  // another spelling
    Arrow(c.arrows, c.up);
    // The expected value is built from an int32_t, so a value stored as text such as "5242880"
    // must come back as an integer after a step.
    EXPECT_EQ(Vars::Prefs().Get(key), PrefValue(c.want));
    EXPECT_EQ(Text(size ? "MaxSizeValue" : "TimeOutValue"), c.shown);
    // A replacement: saved under the key's own spelling.
    EXPECT_EQ(Vars::Prefs().Snapshot().back().first, key);
  }
  // Stepping the virus limits never asks for the SpamAssassin daemon to be reloaded.
  EXPECT_FALSE(PreferencesWindow::Get()->spamd_needs_restart);
}

TEST_F(PreferencesWindowTest, LimitsShownAsLoaded) {
  struct Case {
    PrefValue size, timeout;
    const char *sizeText, *timeoutText;
  } cases[] = {
      {int32_t{5242880}, int32_t{30}, "5120k", "30 sec"},  // a fresh start
      {int32_t{2097152}, int32_t{60}, "2048k", "60 sec"},  // an older file's fill-ins
      {PrefValue("0"), PrefValue("0"), "Unlimited", "None"},
      {PrefValue("104857600"), PrefValue("900"), "102400k", "900 sec"},
  };
  // Each case builds a fresh window from the stored pair and deletes it. A stored 900 is shown as
  // it is, because loading applies no 600-second cap. Text values load the same as integers.
  for (const Case& c : cases) {
    Vars::Prefs().Set("MaxScanSize", c.size);
    Vars::Prefs().Set("VirusTimeout", c.timeout);
    // Get alone builds and loads the window without showing it.
    PreferencesWindow::Get();
    EXPECT_EQ(Text("MaxSizeValue"), c.sizeText);
    EXPECT_EQ(Text("TimeOutValue"), c.timeoutText);
    // Deleting the window makes the next Get build a new one, which reads the keys again.
    delete PreferencesWindow::Get();
  }
  // Missing keys get the window's own defaults.
  Vars::Prefs().Remove("MaxScanSize");
  // With these keys missing, loading writes the defaults into the dictionary as typed values
  // (int32_t sizes, text scanner name), not only into the labels.
  Vars::Prefs().Remove("VirusTimeout");
  Vars::Prefs().Remove("VirusScanner");
  PreferencesWindow::Get();
  EXPECT_EQ(Vars::Prefs().Get("MaxScanSize"), PrefValue(int32_t{5242880}));
  EXPECT_EQ(Vars::Prefs().Get("VirusTimeout"), PrefValue(int32_t{30}));
  EXPECT_EQ(Vars::Prefs().Get("VirusScanner"), PrefValue("ClamAV"));
  EXPECT_EQ(Text("TimeOutValue"), "30 sec");
}

// A paste is inserted first and the line ends are dropped afterwards. The cursor offset from the
// insertion is kept and clamped to the shorter text. For example, inserting 25 characters into ""
// puts the cursor at 25, and the 23 characters left put it at 23.
TEST_F(PreferencesWindowTest, AddressFieldLosesItsLineEndsAndKeepsTheInsertionPoint) {
  struct Case {
    const char* before;
    int cursor;
    const char* pasted;
    const char* want;
    int wantCursor;
  } cases[] = {
      {"", 0, "first@example.org\r\nsecond", "first@example.orgsecond", 23},
      {"abcd", 1, "X\nY", "aXYbcd", 4},  // the offset from before the rewrite, unadjusted
      {"abcd", 4, "\r", "abcd", 4},
      {"ab", 2, "x\ry\n", "abxy", 4},
      {"a\tb", 3, " c", "a\tb c", 5},  // only line ends go
  };
  Shown();
  auto* field = Find<QLineEdit>("AdminEmail");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasted);
    // setText and setCursorPosition run before the clipboard is set, so each case starts from its
    // own text and insertion point.
    field->setText(c.before);
    field->setCursorPosition(c.cursor);
    QApplication::clipboard()->setText(c.pasted);
    field->paste();
    EXPECT_EQ(field->text(), c.want);
    // Each paste is stored at once, already stripped, under admin_email.
    EXPECT_EQ(Vars::Prefs().GetText("admin_email"), c.want);
    EXPECT_EQ(field->cursorPosition(), c.wantCursor);
  }
  // Typing stores every keystroke; the key keeps its table spelling.
  Vars::Prefs().Remove("admin_email");
  // The file's spelling differs from the table's spelling, so the replacement must be spelt as the
  // table spells it.
  Vars::Prefs().Set("Admin_Email", "old");
  field->clear();
  QTest::keyClicks(field, "me@x");
  EXPECT_EQ(Vars::Prefs().GetText("admin_email"), "me@x");
  // A replaced entry ends up last in the snapshot, under the table's spelling "admin_email".
  EXPECT_EQ(Vars::Prefs().Snapshot().back().first, "admin_email");
}

// A scanner switch stores "Off" or "On" as text, not as a Boolean. The status captions are
// rewritten later, so the test waits up to a minute for each suffix.
TEST_F(PreferencesWindowTest, ScannerSwitchesStoreAndRewriteTheCaptions) {
  Shown();
  Click("VirusScanOn");
  EXPECT_EQ(Vars::Prefs().Get("Virus_Scanning"), PrefValue("Off"));
  Click("SpamScanOn");
  EXPECT_EQ(Vars::Prefs().Get("Spam_Scanning"), PrefValue("Off"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return QString::fromStdString(status->Caption(StatusCaption::VirusBox)).endsWith(" (Off)"); }, 60000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return QString::fromStdString(status->Caption(StatusCaption::SpamBox)).endsWith(" (Off)"); }, 60000));
  // Switching spam scanning off keeps the caption's "SpamAssassin " prefix and changes only its
  // suffix.
  EXPECT_TRUE(status->Caption(StatusCaption::SpamBox).starts_with("SpamAssassin "));
  Click("VirusScanOn");
  EXPECT_EQ(Vars::Prefs().Get("Virus_Scanning"), PrefValue("On"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return QString::fromStdString(status->Caption(StatusCaption::VirusBox)).endsWith(" (On)"); }, 60000));
}

// The box names differ from the key spellings. Log_Line_Endings stores 10 when ticked and 13 when
// clear, as integers.
TEST_F(PreferencesWindowTest, SwitchesStoreTheirFormUnderTheirOwnSpelling) {
  struct Case {
    const char* box;
    const char* key;
    PrefValue on, off;
  } cases[] = {
      {"Skip_SMTPAuth", "Skip_SMTPAuth", true, false},
      {"Skip_Relays", "Skip_Relays", true, false},
      {"NotifyVirusErrors", "notify_virus_errors", true, false},
      {"NotifyVirusUpdates", "notify_virus_updates", true, false},
      {"NotifyInfected", "notify_infected", true, false},
      {"NotifySuspicious", "notify_suspicious", true, false},
      {"EmailLogs", "email_logs", true, false},
      {"LineEndings", "Log_Line_Endings", int32_t{10}, int32_t{13}},
  };
  Shown();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    auto* box = Find<QCheckBox>(c.box);
    // The expected value comes from the box's state before the click, so each case holds whatever
    // the loaded default was. Two clicks bring the key back to where it started.
    const bool wasChecked = box->isChecked();
    Click(box);
    EXPECT_EQ(Vars::Prefs().Get(c.key), wasChecked ? c.off : c.on);
    Click(box);
    EXPECT_EQ(Vars::Prefs().Get(c.key), wasChecked ? c.on : c.off);
  }
  // Replacements are saved under the table's spelling, whatever the file held.
  Vars::Prefs().Remove("notify_infected");
  Vars::Prefs().Set("NOTIFY_INFECTED", "False");
  // Deleting and showing again loads the uppercase spelling, so the click replaces that entry.
  delete PreferencesWindow::Get();
  Shown();
  Click("NotifyInfected");
  bool found = false;
  // The snapshot is searched for the exact spelling, since the snapshot keeps keys as written.
  for (const auto& [key, value] : Vars::Prefs().Snapshot()) found |= key == "notify_infected";
  EXPECT_TRUE(found);
}

// Each click must check its own button and store its word as text under the group's key.
TEST_F(PreferencesWindowTest, RadioGroupsStoreTheirWordsAndStayApart) {
  Shown();
  struct Case {
    const char* button;
    const char* key;
    const char* word;
  } cases[] = {
      {"AutoUpdateOff", "AutoUpdate", "Off"},           {"AutoUpdateOn", "AutoUpdate", "On"},
      {"DeleteInfected", "Infected_Action", "Delete"},  {"QuarantineInfected", "Infected_Action", "Quarantine"},
      {"DeleteSuspicious", "Suspicious_Action", "Delete"}, {"DeliverSuspicious", "Suspicious_Action", "Deliver"},
      {"QuarantineSuspicious", "Suspicious_Action", "Quarantine"}, {"MarkAndDeliver", "Spam_Action", "Mark"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    Click(c.button);
    EXPECT_TRUE(Find<QRadioButton>(c.button)->isChecked());
    EXPECT_EQ(Vars::Prefs().Get(c.key), PrefValue(c.word));
  }
  // Each group keeps its own selection: the two groups on tab pages too.
  for (const char* selected : {"AutoUpdateOn", "QuarantineInfected", "QuarantineSuspicious", "MarkAndDeliver"}) {
    EXPECT_TRUE(Find<QRadioButton>(selected)->isChecked()) << selected;
  }
  // DeliverSpam was never clicked. It is clear only because MarkAndDeliver, in its group, was
  // chosen; the other groups' clicks must not touch it.
  for (const char* clear : {"AutoUpdateOff", "DeleteInfected", "DeleteSuspicious", "DeliverSuspicious", "DeliverSpam"}) {
    EXPECT_FALSE(Find<QRadioButton>(clear)->isChecked()) << clear;
  }
}

// Stored words match buttons regardless of case. A word that matches no button in its group, such
// as "Sometimes", leaves every button of that group clear. Loading writes none of them back.
TEST_F(PreferencesWindowTest, RadioGroupsLoadIgnoringCaseAndLeaveOtherWordsAlone) {
  Vars::Prefs().Set("Infected_Action", "quarantine");
  Vars::Prefs().Set("Suspicious_Action", "Deliver");
  Vars::Prefs().Set("AutoUpdate", "Sometimes");
  Vars::Prefs().Set("Spam_Action", "mark");
  PreferencesWindow::Get();
  EXPECT_TRUE(Find<QRadioButton>("QuarantineInfected")->isChecked());
  EXPECT_TRUE(Find<QRadioButton>("DeliverSuspicious")->isChecked());
  EXPECT_FALSE(Find<QRadioButton>("AutoUpdateOn")->isChecked());
  EXPECT_FALSE(Find<QRadioButton>("AutoUpdateOff")->isChecked());
  EXPECT_TRUE(Find<QRadioButton>("MarkAndDeliver")->isChecked());
  EXPECT_EQ(Vars::Prefs().Get("Infected_Action"), PrefValue("quarantine"));  // as stored
  EXPECT_EQ(Vars::Prefs().Get("AutoUpdate"), PrefValue("Sometimes"));
  EXPECT_EQ(Vars::Prefs().Get("Spam_Action"), PrefValue("mark"));

  // Choosing the selected button stores its word in the table's spelling.
  Shown();
  // Clicking a button that is already checked still stores its word, and so replaces the lowercase
  // "quarantine".
  Click("QuarantineInfected");
  EXPECT_EQ(Vars::Prefs().Get("Infected_Action"), PrefValue("Quarantine"));
  Click("MarkAndDeliver");
  EXPECT_EQ(Vars::Prefs().Get("Spam_Action"), PrefValue("Mark"));
  // Changing these actions asks for no SpamAssassin reload.
  EXPECT_FALSE(PreferencesWindow::Get()->spamd_needs_restart);

  // "Deliver" belongs to the suspicious group only, so under Infected_Action it checks neither
  // infected button and stays as stored.
  Vars::Prefs().Set("Infected_Action", "Deliver");
  delete PreferencesWindow::Get();
  PreferencesWindow::Get();
  EXPECT_FALSE(Find<QRadioButton>("QuarantineInfected")->isChecked());
  EXPECT_FALSE(Find<QRadioButton>("DeleteInfected")->isChecked());
  EXPECT_EQ(Vars::Prefs().Get("Infected_Action"), PrefValue("Deliver"));
}

TEST_F(PreferencesWindowTest, LogLevelLoadsFromTextAndStoresTheIndex) {
  // The text "2" selects index 2, which shows "Verbose".
  Vars::Prefs().Set("Logging_Level", "2");  // as read back from the file
  Shown();
  auto* menu = Find<QComboBox>("LogLevelMenu");
  EXPECT_EQ(menu->currentText(), "Verbose");
  EXPECT_EQ(Vars::Prefs().Get("Logging_Level"), PrefValue("2"));  // loading stored nothing
  for (int index : {0, 3, 1}) {
    menu->setCurrentIndex(index);
    // A choice from the menu stores the index as an int32_t, replacing the text form.
    EXPECT_EQ(Vars::Prefs().Get("Logging_Level"), PrefValue(int32_t{index}));
  }
  Vars::Prefs().Set("Logging_Level", int32_t{7});  // only an edited file holds one
  delete PreferencesWindow::Get();
  // An index outside the menu's items selects nothing, which is index -1.
  EXPECT_EQ(Find<QComboBox>("LogLevelMenu")->currentIndex(), -1);

  // A fresh start: Basic, CR line ends, no nightly mail; an older file that
  // lacks the mail switch shows it ticked.
  delete PreferencesWindow::Get();
  Vars::Prefs().Set("Logging_Level", int32_t{1});
  Vars::Prefs().Set("Log_Line_Endings", "13");
  PreferencesWindow::Get();
  // The text "13" is the cleared form of Log_Line_Endings, so the box loads unticked.
  EXPECT_FALSE(Find<QCheckBox>("LineEndings")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("EmailLogs")->isChecked());
  delete PreferencesWindow::Get();
  // The text forms "True" and "10" load as ticked, matching the typed values that the boxes store.
  Vars::Prefs().Set("email_logs", "True");
  Vars::Prefs().Set("Log_Line_Endings", "10");
  EXPECT_TRUE(Find<QCheckBox>("EmailLogs")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("LineEndings")->isChecked());
}

}  // namespace
}  // namespace prefstest
