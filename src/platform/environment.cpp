// environment.cpp - the allow-listed environment of a child.
#include "platform/environment.h"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace platform {

namespace {

// Searches kLocaleVariables one entry at a time; there are only fifteen names, so a linear scan is
// enough.
bool IsLocaleVariable(std::string_view name) { return std::ranges::find(kLocaleVariables, name) != kLocaleVariables.end(); }

}  // namespace

bool IsOwnSetting(std::string_view name) { return name.starts_with("QUORVANE_"); }

Environment AllowListedEnvironment(const std::filesystem::path& home, const std::filesystem::path& tmpdir,
                                   std::span<const std::string_view> names) {
  Environment result;
  // PATH always comes first and is always the fixed system list; the program's own PATH is never
  // copied, because the loop below skips it.
  result.emplace_back("PATH", kSystemPath);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const size_t equals = text.find('=');
    // An entry without '=' has no name to match, so it is skipped.
    if (equals == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, equals);
    const bool wanted = IsLocaleVariable(name) || std::ranges::find(names, name) != names.end();
    // A QUORVANE_* name is dropped even when the caller lists it. PATH, HOME and TMPDIR are
    // dropped so that only the values set here reach the child.
    if (wanted && !IsOwnSetting(name) && name != "PATH" && name != "HOME" && name != "TMPDIR") {
      result.emplace_back(std::string(name), std::string(text.substr(equals + 1)));
    }
  }
  // An empty path leaves the variable out altogether rather than setting it to an empty value.
  if (!home.empty()) result.emplace_back("HOME", home.string());
  if (!tmpdir.empty()) result.emplace_back("TMPDIR", tmpdir.string());
  return result;
}

}  // namespace platform
