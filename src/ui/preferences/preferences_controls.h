// preferences_controls.h - the records from which the preferences window
// builds its controls.
//
// One record per control, in build order: the order of drawing (later over
// earlier). Tab follows the reading order of the places (TabOrder). Places
// are window coordinates; the window converts them into its parent's.
#pragma once

#include <Qt>
#include <vector>

#include "core/preferences.h"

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
  /// Caption or initial text; "" for none. A caption marks with "&" the
  /// letter that, with Alt, takes the keyboard to the control (or the one
  /// the label is for) and presses a button.
  const char* caption;
  int pointSize;
  bool bold;
  Qt::Alignment alignment;
};

/// Every control of the window, in build order.
const std::vector<ControlRecord>& ControlRecords();

/// A label with a letter, and the control its letter takes the keyboard to.
struct LabelFor {
  const char* label;
  const char* control;
};
/// Every label with a letter.
const std::vector<LabelFor>& LabelsFor();

/// The controls that take the keyboard focus, in the order Tab reaches them:
/// tab 1's first, each tab's as they read. A group box's controls (those that
/// lie inside its frame, whatever their parent) read together, as one block;
/// blocks and the controls in a block read in rows from top to bottom, each
/// row from left to right, where a row holds every block whose top lies above
/// the middle of the row's first (topmost) block.
std::vector<const char*> TabOrder();

/// How a bound control shows its key and stores a change.
enum class Binding {
  CheckBox,     ///< checked when the key reads as `on`; a toggle stores `on` or `off`
  RadioButton,  ///< selected when the key's text is `on` (any case); a click stores `on`
  PopupIndex,   ///< shows item (key - `on`), none when out of range; a choice stores `on` + index
};
/// Whether a store keeps the key's place in the file or moves it to the end.
enum class StoreMode { Set, Replace };

/// A control bound to one key: loaded from it when the window is built (with
/// its signals blocked) and stored into it on every change, by one generic
/// path. Controls with logic of their own (arrows, the administrator's
/// address, the Winnow address and schedule) are not bound here.
struct ControlBinding {
  const char* control;
  Pref key;
  Binding binding;
  StoreMode store;
  PrefValue on;   ///< check box: value when checked; radio: its word; popup: value of item 0
  PrefValue off;  ///< check box: value when unchecked
  bool restartsSpamd = false;  ///< a changed value needs SpamAssassin reloaded
};

/// Every bound control.
const std::vector<ControlBinding>& ControlBindings();
/// Whether the stored value of the key, read as the kind of `on`, is `on`
/// (text compared without regard to case; a missing key reads as empty).
bool ReadsAs(Pref key, const PrefValue& on);

/// The tab captions, tab 1 first, each with its letter marked by "&". A
/// window's letters are its menu bar's titles', its tabs' and those of the
/// shown tab's controls: unique among these.
inline constexpr const char* kTabCaptions[] = {"&General", "V&irus", "Spa&m", "Wi&nnow", "Logging/Ar&chiving"};
/// The items of `LogLevelMenu`, index 0 first.
inline constexpr const char* kLogLevels[] = {"Off", "Basic", "Verbose", "Debug"};

}  // namespace preferences
