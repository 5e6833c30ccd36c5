// crash_alert_test.cpp - an exception that nothing caught: one alert mail to
// the administrator through the mail server, one log line, and the end.
#include <QTimer>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "spam/spamd.h"

namespace uitest {
namespace {

TEST_F(AppTest, AnExceptionNothingCaughtMailsOneCrashAlertToTheAdministratorAndEndsTheProgram) {
  Open();
  ASSERT_TRUE(WaitStarted());
  ASSERT_EQ(app->Outcome(), StartOutcome::Running);
  // No crash-report address is set: the alert goes to the administrator.
  Vars::Prefs().Set("admin_email", "postmaster@example.com");
  QTimer::singleShot(0, app.get(), [] { throw std::runtime_error("a handler's fault"); });
  ASSERT_TRUE(WaitUntil([&] { return app->Finished(); }, 120000));
  EXPECT_EQ(app->ExitStatus(), 1);
  EXPECT_EQ(clamd::clamd_IsRunning(), 0);
  EXPECT_EQ(spamd::spamd_IsRunning(), 0);

  const std::vector<std::string> lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Quorvane Crashed: a handler's fault"), 1);

  const platform::ProcessResult collected = StandIn({"collect", server.string()});
  ASSERT_EQ(collected.exitStatus, 0) << collected.output;
  std::vector<std::string> recipients;
  int alerts = 0;
  int messages = 0;
  for (const std::string& line : platform::Split(collected.output, "\n")) {
    const std::string text = platform::Trim(line);
    if (text.rfind("Recipient:", 0) == 0) recipients.push_back(platform::Trim(text.substr(10)));
    if (text.rfind("Subject:", 0) == 0) {
      ++messages;
      alerts += platform::Trim(text.substr(8)) == "[Quorvane} Crash Alert";
    }
  }
  EXPECT_EQ(messages, 1) << collected.output;
  EXPECT_EQ(alerts, 1) << collected.output;
  EXPECT_EQ(recipients, std::vector<std::string>{"postmaster@example.com"}) << collected.output;
}

}  // namespace
}  // namespace uitest
