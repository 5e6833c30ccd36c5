// preferences_controls.cpp - the preferences window's control records.
#include "ui/preferences/preferences_controls.h"

#include <algorithm>

#include "platform/text.h"

namespace preferences {

// Built once, on the first call, as a function-local static and kept for the program's life, so
// the returned reference stays valid. Each row gives a control's name, kind, tab (0 for the panel
// itself, 1 to 5 for the tabs under the section comments), parent name, then left, top, width and
// height. The coordinates of every row share one space, since Encloses compares a control's
// directly with a box's: AdminEmail at 48,85 lies within AdminInfoBox at 34,51. A caption's "&"
// marks its letter. The rows need not be in reading order, because TabOrder sorts them.
const std::vector<ControlRecord>& ControlRecords() {
  using K = ControlKind;
  // Short names keep each row on one line. R is used where text must end right against what stands
  // to its right: MaxSizeText starts at 293 and is 57 wide, so it ends at 350, and its arrows
  // start at 352.
  constexpr Qt::Alignment L = Qt::AlignLeft | Qt::AlignVCenter;
  constexpr Qt::Alignment R = Qt::AlignRight | Qt::AlignVCenter;
  static const std::vector<ControlRecord> records = {
      {"PreferencesPanel", K::TabPanel, 0, "", 20, 14, 460, 257, "", 11, true, L},
      // General
      {"AdminInfoBox", K::GroupBox, 1, kPanel, 34, 51, 242, 98, "Admin Information", 11, true, L},
      {"AdminEmail", K::TextField, 1, "AdminInfoBox", 48, 85, 216, 19, "", 10, false, L},
      {"StaticText1", K::Label, 1, "AdminInfoBox", 48, 67, 100, 20, "&Admin Email:", 11, false, L},
      {"ScannersBox", K::GroupBox, 1, kPanel, 288, 51, 179, 98, "Scanners", 11, true, L},
      {"VirusScanOn", K::CheckBox, 1, "ScannersBox", 303, 81, 100, 20, "Vir&us Scan On", 11, false, L},
      {"SpamScanOn", K::CheckBox, 1, "ScannersBox", 303, 113, 100, 20, "Spam Scan &On", 11, false, L},
      {"ScannerLimitsGroup", K::GroupBox, 1, kPanel, 288, 159, 179, 98, "Scanner Limits", 11, true, L},
      {"MaxSizeText", K::Label, 1, "ScannerLimitsGroup", 293, 191, 57, 20, "Ma&x Size:", 11, false, R},
      {"TimeoutText", K::Label, 1, "ScannerLimitsGroup", 293, 219, 57, 20, "&Timeout:", 11, false, R},
      {"MaxSizeArrows", K::Arrows, 1, "ScannerLimitsGroup", 352, 190, 13, 23, "", 11, false, L},
      {"TimeOutArrows", K::Arrows, 1, "ScannerLimitsGroup", 352, 218, 13, 23, "", 11, false, L},
      {"MaxSizeValue", K::Label, 1, "ScannerLimitsGroup", 370, 191, 83, 20, "Unlimited", 11, false, L},
      {"TimeOutValue", K::Label, 1, "ScannerLimitsGroup", 370, 219, 83, 20, "None", 11, false, L},
      {"SkipAuthRelays", K::GroupBox, 1, kPanel, 34, 159, 241, 98, "SMTP Auth/Relays", 11, true, L},
      {"Skip_SMTPAuth", K::CheckBox, 1, "SkipAuthRelays", 48, 189, 216, 20, "&Don't scan SMTP Auth Mail", 11, false, L},
      {"Skip_Relays", K::CheckBox, 1, "SkipAuthRelays", 48, 218, 216, 20, "Don't scan EIMS Autho&rized Relays", 11, false, L},
      // Virus
      {"DATGroup", K::GroupBox, 2, kPanel, 288, 51, 179, 66, "Auto Database Updates", 11, true, L},
      {"AutoUpdateOn", K::RadioButton, 2, kPanel, 303, 81, 41, 20, "&On", 11, false, L},
      {"AutoUpdateOff", K::RadioButton, 2, kPanel, 375, 81, 43, 20, "Off", 11, false, L},
      {"InfectedBox", K::GroupBox, 2, kPanel, 34, 51, 242, 90, "Infected Email", 11, true, L},
      {"DeleteInfected", K::RadioButton, 2, "InfectedBox", 48, 78, 80, 20, "&Delete", 11, false, L},
      {"QuarantineInfected", K::RadioButton, 2, "InfectedBox", 48, 107, 188, 20, "Move to &Quarantine Folder", 11, false, L},
      {"SuspiciousBox", K::GroupBox, 2, kPanel, 34, 153, 242, 103, "Suspicious Email", 11, true, L},
      {"DeleteSuspicious", K::RadioButton, 2, "SuspiciousBox", 48, 175, 80, 20, "De&lete", 11, false, L},
      {"QuarantineSuspicious", K::RadioButton, 2, "SuspiciousBox", 48, 201, 188, 20, "Move &to Suspicious Folder", 11, false, L},
      {"DeliverSuspicious", K::RadioButton, 2, "SuspiciousBox", 48, 226, 213, 20, "Mar&k and Deliver to Recipient", 11, false, L},
      {"NotificationBox", K::GroupBox, 2, kPanel, 288, 129, 179, 127, "Notify Admin On", 11, true, L},
      {"NotifyVirusErrors", K::CheckBox, 2, kPanel, 304, 178, 130, 20, "Scanne&r Errors", 11, false, L},
      {"NotifyVirusUpdates", K::CheckBox, 2, kPanel, 304, 154, 136, 20, "Data&base Updates", 11, false, L},
      {"NotifyInfected", K::CheckBox, 2, kPanel, 304, 202, 115, 20, "Infected Em&ail", 11, false, L},
      {"NotifySuspicious", K::CheckBox, 2, kPanel, 304, 226, 115, 20, "S&uspicious Email", 11, false, L},
      // Spam
      {"ThresholdsBox", K::GroupBox, 3, kPanel, 34, 51, 179, 98, "Spam Thresholds", 11, true, L},
      {"StaticText3", K::Label, 3, "ThresholdsBox", 48, 74, 71, 20, "Spam Score:", 11, false, R},
      {"StaticText4", K::Label, 3, "ThresholdsBox", 48, 99, 71, 20, "Can Spam:", 11, false, R},
      {"SpamScoreUpDown", K::Arrows, 3, "ThresholdsBox", 121, 76, 12, 15, "", 11, false, L},
      {"CanSpamUpDown", K::Arrows, 3, "ThresholdsBox", 121, 101, 12, 15, "", 11, false, L},
      {"SpamThresholdText", K::Label, 3, "ThresholdsBox", 139, 75, 57, 20, "5", 11, false, L},
      {"CanSpamText", K::Label, 3, "ThresholdsBox", 139, 99, 57, 20, "Never", 11, false, L},
      {"GroupBox2", K::GroupBox, 3, kPanel, 225, 51, 242, 206, "Reporting Options", 11, true, L},
      {"DeliverSpam", K::RadioButton, 3, kPanel, 235, 79, 220, 20, "&Deliver (Spam Headers Added)", 11, false, L},
      {"MarkAndDeliver", K::RadioButton, 3, kPanel, 235, 108, 220, 20, "Mar&k and Deliver (Subject Rewritten)", 11, false, L},
      {"DeliverAttachment", K::RadioButton, 3, kPanel, 235, 136, 220, 20, "Deliver &as Attachment w/Report", 11, false, L},
      {"SpamReportToAdmin", K::CheckBox, 3, kPanel, 235, 175, 220, 20, "Send Spam Repor&t to Admin", 11, false, L},
      {"Separator1", K::Separator, 3, kPanel, 245, 162, 200, 4, "", 11, false, L},
      {"GroupBox3", K::GroupBox, 3, kPanel, 34, 152, 179, 105, "Scoring Options", 11, true, L},
      {"ReportSpam", K::CheckBox, 3, kPanel, 235, 201, 220, 20, "&Report Canned Spam to Databases", 11, false, L},
      {"LearnSpamTraps", K::CheckBox, 3, kPanel, 235, 226, 220, 20, "Rep&ort SpamTraps to Databases", 11, false, L},
      // Logging/Archiving
      {"LogOptionsBox", K::GroupBox, 5, kPanel, 34, 51, 432, 59, "Logging Options", 11, true, L},
      {"LogLevelMenu", K::PopupMenu, 5, "LogOptionsBox", 83, 79, 97, 20, "", 11, false, L},
      {"LogLevelText", K::Label, 5, "LogOptionsBox", 46, 78, 35, 20, "&Level:", 11, false, L},
      {"EmailLogs", K::CheckBox, 5, "LogOptionsBox", 337, 78, 117, 20, "Em&ail Log Nightly", 11, false, L},
      {"LineEndings", K::CheckBox, 5, "LogOptionsBox", 203, 78, 129, 20, "&Unix Line Endings", 11, false, L},
      // Spam
      {"BounceSpam", K::CheckBox, 3, kPanel, 59, 120, 127, 20, "&Bounce Canned Spam", 10, false, L},
      {"UseBayes", K::CheckBox, 3, kPanel, 48, 175, 148, 20, "Use Ba&yes Database", 11, false, L},
      {"BayesAutoLearn", K::CheckBox, 3, kPanel, 48, 201, 148, 20, "Bayes Auto &Learn", 11, false, L},
      {"UseAutoWhitelist", K::CheckBox, 3, kPanel, 48, 226, 148, 20, "&Use Auto Whitelist", 11, false, L},
      // Winnow
      {"GroupBox1", K::GroupBox, 4, kPanel, 34, 51, 433, 128, "Winnow Settings", 11, true, L},
      {"WinnowURL", K::TextField, 4, kPanel, 120, 108, 329, 22, "", 10, false, L},
      {"WinnowURLText", K::Label, 4, kPanel, 65, 110, 42, 20, "UR&L:", 11, true, R},
      {"WinnowURLText1", K::Label, 4, kPanel, 45, 144, 63, 20, "F&requency:", 11, true, R},
      {"WinnowFrequency", K::PopupMenu, 4, kPanel, 194, 144, 51, 20, "", 11, false, L},
      {"WinnowEnabled", K::CheckBox, 4, kPanel, 120, 76, 222, 20, "&Auto Winnow Downloads Enabled", 11, false, L},
      {"StaticText5", K::Label, 4, kPanel, 119, 144, 77, 20, "Update every ", 11, false, L},
      {"StaticText6", K::Label, 4, kPanel, 252, 144, 100, 20, "hours.", 11, false, L},
      {"GroupBox4", K::GroupBox, 4, kPanel, 34, 182, 179, 75, "Notify Admin On", 11, true, L},
      {"NotifyWinnowUpdates", K::CheckBox, 4, "GroupBox4", 48, 205, 122, 20, "Winnow Up&dates", 11, false, L},
      {"NotifyWinnowErrors", K::CheckBox, 4, "GroupBox4", 48, 228, 122, 20, "Winn&ow Errors", 11, false, L},
      {"LastWinnowLabel", K::Label, 4, kPanel, 239, 187, 73, 20, "Last Update:", 11, false, R},
      {"NextWinnowLabel", K::Label, 4, kPanel, 239, 205, 73, 20, "Next Update:", 11, false, R},
      {"UpdateWinnowButton", K::PushButton, 4, kPanel, 269, 234, 147, 20, "&Update Winnow Now", 10, false, L},
      {"LastWinnowText", K::Label, 4, kPanel, 316, 187, 129, 20, "", 10, false, L},
      {"NextWinnowText", K::Label, 4, kPanel, 316, 205, 129, 20, "", 10, false, L},
      // Logging/Archiving
      {"ArchivingGroup", K::GroupBox, 5, kPanel, 34, 122, 432, 135, "Archiving Options", 10, true, L},
  };
  return records;
}

namespace {

// The kinds a keyboard user can stop on. Labels, group boxes, separators and the tab panel stay
// out of TabOrder, though group boxes still gather the controls inside them.
bool TakesFocus(ControlKind kind) {
  switch (kind) {
    case ControlKind::TextField:
    case ControlKind::CheckBox:
    case ControlKind::RadioButton:
    case ControlKind::Arrows:
    case ControlKind::PopupMenu:
    case ControlKind::PushButton:
      return true;
    default:
      return false;
  }
}

// Inclusive on every edge, with both rectangles in the table's one coordinate space. AdminEmail
// (48,85, 216 by 19) ends at 264 and 104, within AdminInfoBox's right 276 and bottom 149, so it is
// enclosed.
bool Encloses(const ControlRecord& box, const ControlRecord& control) {
  return control.left >= box.left && control.top >= box.top && control.left + control.width <= box.left + box.width &&
         control.top + control.height <= box.top + box.height;
}

/// A group box's frame with the controls inside it, or one control alone.
struct Block {
  // The group box's record, or for a control in no box the control's own record, which is then
  // also its only member; blocks are sorted by this record's place.
  const ControlRecord* frame;
  // Filled by TabOrder with the focusable controls the box encloses; a box that encloses none
  // stays empty and adds nothing to the order.
  std::vector<const ControlRecord*> controls;
};

/// Sorts the items, each with a record `RecordOf(item)`, as they read.
template <typename T, typename RecordOf>
void SortAsRead(std::vector<T>& items, RecordOf recordOf) {
  // First pass: top to bottom, then left to right at equal tops; the sort is stable, so items at
  // equal places keep their incoming order.
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    const ControlRecord& ra = recordOf(a);
    const ControlRecord& rb = recordOf(b);
    return ra.top != rb.top ? ra.top < rb.top : ra.left < rb.left;
  });
  // Second pass: a row is the run of items whose top lies above the middle of the row's first
  // item, so items a few pixels apart in height still read left to right. Had MaxSizeArrows (top
  // 190, height 23) led a row, its middle would be 201: items at top 191 would join it and one at
  // 219 would start the next.
  for (auto row = items.begin(); row != items.end();) {
    const ControlRecord& first = recordOf(*row);
    const int middle = first.top + first.height / 2;
    auto end = std::find_if(row, items.end(), [&](const T& item) { return recordOf(item).top >= middle; });
    // An item 0 or 1 pixel high has its middle at its own top, which find_if would match at once;
    // stepping one keeps every row non-empty and the loop moving.
    if (end == row) ++end;
    std::stable_sort(row, end, [&](const T& a, const T& b) { return recordOf(a).left < recordOf(b).left; });
    row = end;
  }
}

}  // namespace

// Each label paired with the control it names. All six mark a letter with "&" in the table and
// name a focusable control, such as "Ma&x Size:" with MaxSizeArrows; labels with no letter, such
// as StaticText3, are not listed.
const std::vector<LabelFor>& LabelsFor() {
  static const std::vector<LabelFor> labels = {
      {"StaticText1", "AdminEmail"},      {"MaxSizeText", "MaxSizeArrows"}, {"TimeoutText", "TimeOutArrows"},
      {"WinnowURLText", "WinnowURL"},     {"WinnowURLText1", "WinnowFrequency"},
      {"LogLevelText", "LogLevelMenu"},
  };
  return labels;
}

// The focus order as names, tab 1 through tab 5 in turn; tab 0, the panel, is never visited.
// Within a tab each focusable control goes to the smallest group box that encloses it by geometry,
// whatever its parent field says: AutoUpdateOn, parented to the panel, still lands in DATGroup. A
// control in no box, such as UpdateWinnowButton, forms a block of its own. All of one block's
// controls come before the next block's.
std::vector<const char*> TabOrder() {
  std::vector<const char*> order;
  for (int tab = 1; tab <= 5; ++tab) {
    std::vector<Block> blocks;
    for (const ControlRecord& record : ControlRecords()) {
      // Group boxes are collected first, so every box exists before any control is placed.
      if (record.tab == tab && record.kind == ControlKind::GroupBox) blocks.push_back({&record, {}});
    }
    for (const ControlRecord& record : ControlRecords()) {
      if (record.tab != tab || !TakesFocus(record.kind)) continue;
      Block* inside = nullptr;
      for (Block& block : blocks) {
        // Lone controls are also appended to blocks during this loop; the kind check passes them
        // by, since a lone control's record is not a box.
        if (block.frame->kind != ControlKind::GroupBox || !Encloses(*block.frame, record)) continue;
        // The smallest area wins, so a control in nested boxes goes to the innermost. At equal
        // areas the box earlier in table order keeps it, because the comparison is strict.
        if (inside == nullptr || block.frame->width * block.frame->height < inside->frame->width * inside->frame->height) {
          inside = &block;
        }
      }
      if (inside != nullptr) {
        inside->controls.push_back(&record);
      } else {
        blocks.push_back({&record, {&record}});
      }
    }
    // Blocks are read by their frame's place. On the Spam tab, ThresholdsBox (top 51, height 98,
    // middle 100) and GroupBox2 (top 51) share a row and go left to right, 34 before 225;
    // GroupBox3 at top 152 starts the next row.
    SortAsRead(blocks, [](const Block& block) -> const ControlRecord& { return *block.frame; });
    for (Block& block : blocks) {
      // Each block's controls are then read the same way within their frame.
      SortAsRead(block.controls, [](const ControlRecord* record) -> const ControlRecord& { return *record; });
      for (const ControlRecord* record : block.controls) order.push_back(record->name);
    }
  }
  return order;
}

const std::vector<ControlBinding>& ControlBindings() {
  using B = Binding;
  using S = StoreMode;
  static const std::vector<ControlBinding> bindings = {
      // General
      {"VirusScanOn", Pref::Virus_Scanning, B::CheckBox, S::Set, "On", "Off"},
      {"SpamScanOn", Pref::Spam_Scanning, B::CheckBox, S::Set, "On", "Off"},
      {"Skip_SMTPAuth", Pref::Skip_SMTPAuth, B::CheckBox, S::Replace, true, false},
      {"Skip_Relays", Pref::Skip_Relays, B::CheckBox, S::Replace, true, false},
      // Virus
      {"AutoUpdateOn", Pref::AutoUpdate, B::RadioButton, S::Replace, "On", {}},
      {"AutoUpdateOff", Pref::AutoUpdate, B::RadioButton, S::Replace, "Off", {}},
      {"DeleteInfected", Pref::Infected_Action, B::RadioButton, S::Replace, "Delete", {}},
      {"QuarantineInfected", Pref::Infected_Action, B::RadioButton, S::Replace, "Quarantine", {}},
      {"DeleteSuspicious", Pref::Suspicious_Action, B::RadioButton, S::Replace, "Delete", {}},
      {"QuarantineSuspicious", Pref::Suspicious_Action, B::RadioButton, S::Replace, "Quarantine", {}},
      {"DeliverSuspicious", Pref::Suspicious_Action, B::RadioButton, S::Replace, "Deliver", {}},
      {"NotifyVirusErrors", Pref::notify_virus_errors, B::CheckBox, S::Replace, true, false},
      {"NotifyVirusUpdates", Pref::notify_virus_updates, B::CheckBox, S::Replace, true, false},
      {"NotifyInfected", Pref::notify_infected, B::CheckBox, S::Replace, true, false},
      {"NotifySuspicious", Pref::notify_suspicious, B::CheckBox, S::Replace, true, false},
      // Spam
      {"DeliverSpam", Pref::Spam_Action, B::RadioButton, S::Replace, "Deliver", {}, true},
      {"MarkAndDeliver", Pref::Spam_Action, B::RadioButton, S::Replace, "Mark", {}, true},
      {"DeliverAttachment", Pref::Spam_Action, B::RadioButton, S::Replace, "Attach", {}, true},
      {"SpamReportToAdmin", Pref::Spam_Admin_Report, B::CheckBox, S::Set, true, false},
      {"ReportSpam", Pref::Spam_Report, B::CheckBox, S::Set, true, false},
      {"LearnSpamTraps", Pref::Spamtraps_ReportToDBs, B::CheckBox, S::Set, true, false},
      {"BounceSpam", Pref::Bounce_Canned_Spam, B::CheckBox, S::Set, true, false},
      {"UseBayes", Pref::Use_Bayes, B::CheckBox, S::Set, int32_t{1}, int32_t{0}, true},
      {"BayesAutoLearn", Pref::Bayes_Auto_Learn, B::CheckBox, S::Set, int32_t{1}, int32_t{0}, true},
      {"UseAutoWhitelist", Pref::Use_Auto_Whitelist, B::CheckBox, S::Set, int32_t{1}, int32_t{0}, true},
      // Winnow
      {"NotifyWinnowUpdates", Pref::Winnow_Notify_Updates, B::CheckBox, S::Set, true, false},
      {"NotifyWinnowErrors", Pref::Winnow_Notify_Errors, B::CheckBox, S::Set, true, false},
      // Logging/Archiving
      {"LogLevelMenu", Pref::Logging_Level, B::PopupIndex, S::Set, int32_t{0}, {}},
      {"EmailLogs", Pref::email_logs, B::CheckBox, S::Replace, true, false},
      {"LineEndings", Pref::Log_Line_Endings, B::CheckBox, S::Set, int32_t{10}, int32_t{13}},
  };
  return bindings;
}

// Whether the stored value of `key` reads as `on`, with the store read back in `on`'s own kind.
// Booleans, integers and numbers compare by equality (numbers exactly), and texts ignore case.
// With AutoUpdate stored as "off", AutoUpdateOff reads as on and AutoUpdateOn does not.
bool ReadsAs(Pref key, const PrefValue& on) {
  const Preferences& prefs = Vars::Prefs();
  switch (on.kind()) {
    case PrefValue::Kind::Boolean:
      return prefs.GetBool(key) == on.ToBool();
    case PrefValue::Kind::Integer:
      return prefs.GetInt(key) == on.ToInt();
    case PrefValue::Kind::Number:
      return prefs.GetNumber(key) == on.ToNumber();
    case PrefValue::Kind::Text:
      return platform::EqualsIgnoreCase(prefs.GetText(key), on.ToText());
  }
  // Reached only for a kind outside the four handled above.
  return false;
}

}  // namespace preferences
