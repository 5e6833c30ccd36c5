// Tests of the bound controls: every binding record loads its key and stores a
// change under it, with the key's type, through the one generic path.
#include <set>

#include "platform/text.h"
#include "preferences_fixture.h"
#include "ui/preferences/preferences_controls.h"

namespace prefstest {
namespace {

using preferences::Binding;
using preferences::ControlBinding;

// The value kind a key of this type is stored with.
PrefValue::Kind KindOf(PrefType type) {
  switch (type) {
    case PrefType::Boolean: return PrefValue::Kind::Boolean;
    case PrefType::Integer: return PrefValue::Kind::Integer;
    case PrefType::Number: return PrefValue::Kind::Number;
    case PrefType::Text:
    case PrefType::Switch: return PrefValue::Kind::Text;
  }
  return PrefValue::Kind::Text;
}

// A value of the key that the control does not show as chosen.
PrefValue Other(const ControlBinding& binding) {
  switch (binding.binding) {
    case Binding::CheckBox: return binding.off;
    case Binding::RadioButton: return PrefValue("no such word");
    case Binding::PopupIndex: return PrefValue(int32_t{binding.on.ToInt() + 1});
  }
  return {};
}

TEST_F(PreferencesWindowTest, EveryBoundControlLoadsItsKeyAndStoresAChangeUnderIt) {
  std::set<std::string> controls;
  for (const ControlBinding& binding : preferences::ControlBindings()) {
    const char* key = KeyOf(binding.key).name;
    SCOPED_TRACE(std::string(binding.control) + " <-> " + key);
    EXPECT_TRUE(controls.insert(binding.control).second) << "bound twice";
    EXPECT_EQ(binding.on.kind(), KindOf(KeyOf(binding.key).type)) << "stored with another type than the key's";
    if (binding.binding == Binding::CheckBox) {
      EXPECT_EQ(binding.off.kind(), binding.on.kind());
    }

    // Loading: the value as a file gives it (text, another letter case for
    // words) shows the control chosen; another value does not.
    for (const bool chosen : {true, false}) {
      if (PreferencesWindow* window = PreferencesWindow::Existing()) delete window;
      const PrefValue stored = chosen ? binding.on : Other(binding);
      Vars::Prefs().Set(key, PrefValue(platform::Upper(stored.ToText())));
      if (stored.kind() != PrefValue::Kind::Text) Vars::Prefs().Set(key, PrefValue(stored.ToText()));
      PreferencesWindow* window = Shown();
      switch (binding.binding) {
        case Binding::CheckBox:
        case Binding::RadioButton:
          EXPECT_EQ(Find<QAbstractButton>(binding.control)->isChecked(), chosen) << "loaded " << stored.ToText();
          break;
        case Binding::PopupIndex:
          EXPECT_EQ(Find<QComboBox>(binding.control)->currentIndex(), chosen ? 0 : 1);
          break;
      }
      EXPECT_FALSE(window->spamd_needs_restart);
    }

    // Storing: choosing the control stores its value, of the key's type,
    // under the key; a reload of SpamAssassin is asked for only where the
    // record says so.
    PreferencesWindow* window = PreferencesWindow::Get();
    PrefValue want = binding.on;
    switch (binding.binding) {
      case Binding::CheckBox: {
        auto* box = Find<QCheckBox>(binding.control);
        box->setChecked(true);
        break;
      }
      case Binding::RadioButton:
        Find<QRadioButton>(binding.control)->click();
        break;
      case Binding::PopupIndex:
        Find<QComboBox>(binding.control)->setCurrentIndex(2);
        want = PrefValue(int32_t{binding.on.ToInt() + 2});
        break;
    }
    EXPECT_EQ(Vars::Prefs().Get(binding.key), want);
    EXPECT_EQ(window->spamd_needs_restart, binding.restartsSpamd);
    if (binding.binding == Binding::CheckBox) {
      Find<QCheckBox>(binding.control)->setChecked(false);
      EXPECT_EQ(Vars::Prefs().Get(binding.key), binding.off);
    }
  }
}

}  // namespace
}  // namespace prefstest
