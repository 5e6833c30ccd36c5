// desktop_opener.cpp - the desktop's opener as a child of the program.
#include "ui/desktop_opener.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QWidget>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "ui/placement.h"

namespace ui {

namespace {

/// How often the openers are looked at while one may still fail, and after.
constexpr std::chrono::milliseconds kVerdictPoll{50};
constexpr std::chrono::milliseconds kReapPoll{1000};

/// The user's home: HOME, else the account's.
std::string UserHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder == '/' ? folder : "";
}

/// What xdg-open's exit statuses mean.
QString ExitMeaning(int status) {
  switch (status) {
    case 1: return QStringLiteral(" (it refused the address)");
    case 2: return QStringLiteral(" (it does not exist)");
    case 3: return QStringLiteral(" (no program to open it was found)");
    case 4: return QStringLiteral(" (the program that was to open it failed)");
    default: return {};
  }
}

/// Why the ended opener did not open the address; none when it did.
std::optional<QString> Failure(const platform::ProcessResult& result) {
  const QString program = QString::fromLatin1(DesktopOpener::kProgram);
  if (result.termSignal != 0) return QStringLiteral("%1 was ended by signal %2").arg(program).arg(result.termSignal);
  if (result.exitStatus != 0) {
    return QStringLiteral("%1 ended with exit status %2%3").arg(program).arg(result.exitStatus).arg(
        ExitMeaning(result.exitStatus));
  }
  return std::nullopt;
}

}  // namespace

void ReportFailure(QWidget* over, const QString& text) {
  LogModule::WriteLog(1, "ERROR: " + text.toStdString());
  ShowMessage(over, QMessageBox::Warning, QStringLiteral("OpenFailed"), text);
}

/// One opener started: the process, what it opens, the window to report
/// over and the end of the time in which its end is judged.
struct DesktopOpener::Started {
  Started(const QString& what, QWidget* over)
      : what(what), over(over), verdict(std::chrono::duration_cast<std::chrono::milliseconds>(kVerdictLimit)) {}
  platform::AsyncProcess process;
  QString what;
  QPointer<QWidget> over;
  platform::Deadline verdict;
};

QPointer<DesktopOpener> DesktopOpener::instance_;

DesktopOpener::DesktopOpener() : QObject(QCoreApplication::instance()) {
  setObjectName(QStringLiteral("DesktopOpener"));
  connect(&poll_, &QTimer::timeout, this, &DesktopOpener::Poll);
}

// The processes' own ends kill and reap what still runs.
DesktopOpener::~DesktopOpener() = default;

DesktopOpener* DesktopOpener::Get() {
  if (instance_.isNull()) instance_ = new DesktopOpener();
  return instance_.data();
}

DesktopOpener* DesktopOpener::Existing() { return instance_.data(); }

void DesktopOpener::Open(const QUrl& address, const QString& what, QWidget* over) {
  const QString cannot = what + QStringLiteral(" could not be opened: ");
  const QString program = QStandardPaths::findExecutable(QString::fromLatin1(kProgram));
  if (program.isEmpty()) {
    ReportFailure(over, cannot + QStringLiteral("%1, the desktop's opener, was not found.").arg(QLatin1String(kProgram)));
    return;
  }
  platform::ProcessOptions options;
  options.inheritEnvironment = false;
  options.environment = platform::AllowListedEnvironment(UserHome(), TemporaryFolder(), kSessionVariables);
  options.discardOutput = true;
  const QString argument = address.isLocalFile() ? address.toLocalFile() : address.toString(QUrl::FullyEncoded);
  auto started = std::make_unique<Started>(what, over);
  if (!started->process.Start({program.toStdString(), argument.toStdString()}, options)) {
    ReportFailure(over, cannot + QStringLiteral("%1 could not be started (%2).")
                                     .arg(QLatin1String(kProgram),
                                          QString::fromLocal8Bit(std::strerror(started->process.Result().error))));
    return;
  }
  running_.push_back(std::move(started));
  poll_.start(kVerdictPoll);
}

void DesktopOpener::StopAll() {
  poll_.stop();
  running_.clear();
}

void DesktopOpener::Poll() {
  // The ended ones leave the list before a box is shown: the box's own event
  // loop runs this again.
  std::vector<std::unique_ptr<Started>> judged;
  bool pending = false;
  for (auto it = running_.begin(); it != running_.end();) {
    Started& opener = **it;
    if (opener.process.IsRunning()) {
      pending = pending || !opener.verdict.Passed();
      ++it;
      continue;
    }
    // An end seen after the limit is not judged: the opener ran the program
    // it chose, and that one has ended.
    if (!opener.verdict.Passed()) judged.push_back(std::move(*it));
    it = running_.erase(it);
  }
  if (running_.empty()) {
    poll_.stop();
  } else {
    poll_.setInterval(pending ? kVerdictPoll : kReapPoll);
  }
  for (const auto& opener : judged) {
    if (const auto failure = Failure(opener->process.Result())) {
      ReportFailure(opener->over, opener->what + QStringLiteral(" could not be opened: ") + *failure + '.');
    }
  }
}

}  // namespace ui
