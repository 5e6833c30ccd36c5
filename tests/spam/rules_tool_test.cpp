// rules_tool_test.cpp - quorvane-rules run directly: an install says what it
// did, also when the rules it replaced could not be moved aside, and a
// put-back finds them where the install left them.
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../platform/sandbox.h"
#include "platform/files.h"
#include "platform/process.h"
#include "spam/rules_tool/rules_tool.h"

namespace {

namespace fs = std::filesystem;

/// The rules files in a folder, by name, with their content.
std::vector<std::string> RulesIn(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    found.push_back(entry.path().filename().string() + ": " + platform::ReadWholeFile(entry.path()).value_or("?"));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The exchange puts the new rules in place; the replaced ones then move to
// ".rules.old". When that last move fails (here every rename fails as across
// file systems, so the staging folder is copied in and the exchange alone
// works), the new rules are still in use: the install says so with its own
// status and where the old ones were left, and a put-back finds them there.
TEST(RulesTool, AnInstallSaysWhereTheReplacedRulesWaitAndAPutBackTakesThemFromThere) {
  struct Case {
    const char* name;
    bool renamesFail;
    int status;
    const char* previous;  // where the replaced rules wait
  };
  for (const Case& c : {Case{"moved aside", false, rules_tool::kToolDone, "old"},
                        Case{"left behind", true, rules_tool::kInstalledPreviousLeft, "new"}}) {
    SCOPED_TRACE(c.name);
    platform_test::Sandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    const fs::path target = sandbox.Folder("rules");
    const fs::path staging = sandbox.Folder("staging");
    platform_test::WriteBytes(target / "old.cf", "old rules\n");
    platform_test::WriteBytes(staging / "new.cf", "new rules\n");

    std::vector<std::string> install = {QV_TEST_RULES_TOOL, "install", staging.string(), target.string()};
    if (c.renamesFail) {
#ifdef SYS_rename
      const long rename = SYS_rename;
#else
      const long rename = SYS_renameat;
#endif
      install.insert(install.begin(), {QV_FAIL_SYSCALL, std::to_string(rename), std::to_string(EXDEV)});
    }
    const platform::ProcessResult installed = platform::RunProcess(install);
    if (installed.exitStatus == 126) GTEST_SKIP() << "no seccomp filter can make a rename fail here";
    const fs::path previous = sandbox / (std::string(".rules.") + c.previous);
    EXPECT_EQ(installed.exitStatus, c.status) << installed.output;
    EXPECT_EQ(RulesIn(target), std::vector<std::string>{"new.cf: new rules\n"}) << "the new rules are in use";
    EXPECT_EQ(RulesIn(previous), std::vector<std::string>{"old.cf: old rules\n"});
    if (c.renamesFail) {
      EXPECT_EQ(installed.output, "the rules replaced in " + target.string() + " could not be moved to " +
                                      (sandbox / ".rules.old").string() + " (" + std::strerror(EXDEV) +
                                      "); they were left in " + previous.string() + "\n");
      EXPECT_FALSE(fs::exists(sandbox / ".rules.old"));
    }

    const platform::ProcessResult putBack =
        platform::RunProcess({QV_TEST_RULES_TOOL, "put-back", target.string(), c.previous});
    EXPECT_EQ(putBack.exitStatus, rules_tool::kToolDone) << putBack.output;
    EXPECT_EQ(RulesIn(target), std::vector<std::string>{"old.cf: old rules\n"});
    for (const char* left : {".rules.old", ".rules.new", ".rules.failed"}) {
      EXPECT_FALSE(fs::exists(sandbox / left)) << left;
    }
  }
}

}  // namespace
