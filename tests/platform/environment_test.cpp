// Tests of the allow-listed environment of a child.
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace platform {
namespace {

// Each variable's earlier value is saved and restored at the end. Only EXPECT checks run in
// between, so the restore always runs.
TEST(EnvironmentTest, OnlyTheListedVariablesLeaveTheProgram) {
  struct Variable {
    const char* name;
    const char* value;
  } ours[] = {{"PATH", "/home/admin/bin:/usr/bin"}, {"HOME", "/root"},          {"TMPDIR", "/root/tmp"},
              {"LANG", "de_DE.UTF-8"},                {"LC_TIME", "C"},          {"http_proxy", "http://u:pw@proxy:3128"},
              {"QUORVANE_PREFS_KEY", "secret"},       {"QV_TEST_MARK", "ours"}, {"DISPLAY", ":5"},
              {"LC_ALL", "C.UTF-8"},                  {"LC_QVMARK", "ours"},    {"LC_", "ours"}};
  std::map<std::string, std::optional<std::string>> saved;
  for (const auto& v : ours) {
    const char* before = std::getenv(v.name);
    saved[v.name] = before ? std::optional<std::string>(before) : std::nullopt;
    setenv(v.name, v.value, 1);
  }

  // These names add variables to the allow list; a name that is not set yields no entry.
  const std::array<std::string_view, 3> names = {"http_proxy", "QUORVANE_PREFS_KEY", "NOT_SET_ANYWHERE"};
  // HOME and TMPDIR come from the arguments rather than the environment, and PATH is replaced by
  // kSystemPath.
  const Environment got = AllowListedEnvironment("/data/spamd", "/data/spamd/tmp", names);
  std::map<std::string, std::string> seen;
  // Each name may appear at most once in the result.
  for (const auto& [name, value] : got) EXPECT_TRUE(seen.emplace(name, value).second) << name << " twice";
  const std::map<std::string, std::string> want = {
      {"PATH", kSystemPath},      {"HOME", "/data/spamd"},           {"TMPDIR", "/data/spamd/tmp"},
      {"LANG", "de_DE.UTF-8"},    {"LC_TIME", "C"},                  {"http_proxy", "http://u:pw@proxy:3128"},
      {"LC_ALL", "C.UTF-8"}};
  for (const auto& [name, value] : want) EXPECT_EQ(seen[name], value) << name;
  // The locale's variables are taken by name, not by their prefix.
  for (const char* name : {"QUORVANE_PREFS_KEY", "QV_TEST_MARK", "DISPLAY", "NOT_SET_ANYWHERE", "LC_QVMARK", "LC_"}) {
    EXPECT_EQ(seen.count(name), 0u) << name << " left the program";
  }
  // Without names, no proxy; an empty HOME or TMPDIR is left out.
  seen.clear();
  // Called without extra names and with empty folders.
  for (const auto& [name, value] : AllowListedEnvironment("", "")) seen[name] = value;
  EXPECT_EQ(seen.count("http_proxy"), 0u);
  EXPECT_EQ(seen.count("HOME"), 0u);
  EXPECT_EQ(seen.count("TMPDIR"), 0u);

  for (const auto& [name, before] : saved) {
    if (before) setenv(name.c_str(), before->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

}  // namespace
}  // namespace platform
