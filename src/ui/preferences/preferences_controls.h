// preferences_controls.h - the records from which the preferences window
// builds its controls.
//
// One record per control, in build order: the order of drawing (later over
// earlier) and of keyboard focus within each parent. Places are window
// coordinates; the window converts them into its parent's.
#pragma once

#include <Qt>
#include <vector>

namespace preferences {

enum class ControlKind { TabPanel, GroupBox, Label, TextField, CheckBox, RadioButton, Arrows, PopupMenu, PushButton, Separator };

/// The name that stands for the tab panel's page of the record's tab.
inline constexpr const char* kPanel = "PreferencesPanel";

struct ControlRecord {
  const char* name;
  ControlKind kind;
  int tab;             ///< 1 to 5; 0 for the tab panel
  const char* parent;  ///< kPanel or a group box's name ("" for the panel)
  int left, top, width, height;
  const char* caption;  ///< caption or initial text; "" for none
  int pointSize;
  bool bold;
  Qt::Alignment alignment;
};

/// Every control of the window, in build order.
const std::vector<ControlRecord>& ControlRecords();

/// The tab captions, tab 1 first.
inline constexpr const char* kTabCaptions[] = {"General", "Virus", "Spam", "Winnow", "Logging/Archiving"};
/// The items of `LogLevelMenu`, index 0 first.
inline constexpr const char* kLogLevels[] = {"Off", "Basic", "Verbose", "Debug"};

}  // namespace preferences
