// desktop_opener.cpp - the desktop's opener as a child of the program.
#include "ui/desktop_opener.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <QWidget>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/users.h"
#include "ui/placement.h"

namespace ui {

namespace {

/// How often the openers are looked at while one may still fail, and after.
constexpr std::chrono::milliseconds kVerdictPoll{50};
constexpr std::chrono::milliseconds kReapPoll{1000};

/// The session's settings that are the user's own and come from the user's
/// session, never from the program's environment, when the opener runs for
/// a desktop user.
constexpr std::array<std::string_view, 4> kPerUserVariables = {"XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                                               "XDG_DATA_HOME", "XDG_CONFIG_HOME"};

/// The user's home: HOME, else the account's.
std::string UserHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  const std::optional<platform::UserEntry> account = platform::LookUpUser(platform::EffectiveUid());
  return account ? account->home : std::string();
}

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder == '/' ? folder : "";
}

/// A user id written as a decimal number, nothing else.
std::optional<uid_t> ParseUid(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  unsigned long value = 0;
  const auto [stop, error] = std::from_chars(text, end, value);
  if (error != std::errc() || stop != end || value > static_cast<unsigned long>(static_cast<uid_t>(-1) - 1)) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

/// Whether the item is a `kind` of the user's, not through a link.
bool OwnedBy(const std::filesystem::path& path, platform::ItemKind kind, uid_t uid) {
  const platform::ItemInfo item = platform::InspectItem(path);
  return item.kind == kind && item.owner == uid;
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

/// How a program ended: its exit status or its signal.
QString Ending(const QString& program, const platform::ProcessResult& result) {
  if (result.timedOut) return QStringLiteral("%1 did not end in time").arg(program);
  if (result.termSignal != 0) return QStringLiteral("%1 was ended by signal %2").arg(program).arg(result.termSignal);
  return QStringLiteral("%1 ended with exit status %2").arg(program).arg(result.exitStatus);
}

/// Why the ended opener did not open the address; none when it did.
std::optional<QString> Failure(const platform::ProcessResult& result) {
  const QString program = QString::fromLatin1(DesktopOpener::kProgram);
  if (result.termSignal == 0 && result.exitStatus == 0) return std::nullopt;
  return Ending(program, result) + (result.termSignal == 0 ? ExitMeaning(result.exitStatus) : QString());
}

/// The first file of that name in the program's PATH, whether or not it can
/// be run; empty when there is none.
QString FirstInPath(const QString& name) {
  const QStringList folders = QString::fromLocal8Bit(qgetenv("PATH")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
  for (const QString& folder : folders) {
    const QFileInfo file(QDir(folder).filePath(name));
    if (file.isFile()) return file.filePath();
  }
  return {};
}

}  // namespace

std::optional<DesktopUser> SessionUser(uid_t euid, const std::function<const char*(const char*)>& variable) {
  if (euid != 0) return std::nullopt;
  std::optional<DesktopUser> user;
  if (const char* pkexec = variable("PKEXEC_UID"); pkexec != nullptr) {
    if (const auto uid = ParseUid(pkexec)) user = platform::LookUpUser(*uid);
  } else if (const char* sudo = variable("SUDO_UID"); sudo != nullptr) {
    if (const auto uid = ParseUid(sudo)) user = platform::LookUpUser(*uid);
  } else if (const char* name = variable("SUDO_USER"); name != nullptr && *name != '\0') {
    user = platform::LookUpUser(std::string(name));
  }
  if (!user || user->uid == 0) return std::nullopt;
  return user;
}

platform::Environment UserSessionEnvironment(const DesktopUser& user, const std::filesystem::path& runtimeRoot) {
  std::vector<std::string_view> display;
  for (std::string_view name : kSessionVariables) {
    if (std::find(kPerUserVariables.begin(), kPerUserVariables.end(), name) == kPerUserVariables.end()) {
      display.push_back(name);
    }
  }
  platform::Environment environment = platform::AllowListedEnvironment(user.home, {}, display);
  environment.emplace_back("USER", user.name);
  environment.emplace_back("LOGNAME", user.name);
  const std::filesystem::path runtime = runtimeRoot / std::to_string(user.uid);
  if (OwnedBy(runtime, platform::ItemKind::Folder, user.uid)) {
    environment.emplace_back("XDG_RUNTIME_DIR", runtime.string());
    if (OwnedBy(runtime / "bus", platform::ItemKind::Socket, user.uid)) {
      environment.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "bus").string());
    }
  }
  return environment;
}

void ReportFailure(QWidget* over, const QString& text) {
  LogModule::WriteLog(1, "ERROR: " + text.toStdString());
  ShowMessage(over, QMessageBox::Warning, QStringLiteral("OpenFailed"), text);
}

/// An opener to start: the program, its arguments and options, and for whom.
struct OpenerStart {
  QString program;
  std::vector<std::string> argv;
  platform::ProcessOptions options;
  std::optional<DesktopUser> user;
};

/// One opener started: the process, what it opens, the window to report
/// over and the end of the time in which its end is judged. While `then` is
/// set, the process is the look at the folder that the desktop's user must
/// pass before the opener in `then` starts.
struct DesktopOpener::Started {
  Started(const QString& what, QWidget* over) : what(what), over(over) { Judge(); }
  /// From now on, the process's end is judged for kVerdictLimit.
  void Judge() { verdict.emplace(std::chrono::duration_cast<std::chrono::milliseconds>(kVerdictLimit)); }
  platform::AsyncProcess process;
  QString what;
  QPointer<QWidget> over;
  std::optional<platform::Deadline> verdict;
  std::optional<OpenerStart> then;
};

namespace {

/// Starts the opener; why it could not be, when it could not.
std::optional<QString> StartOpener(platform::AsyncProcess& process, const OpenerStart& start) {
  if (process.Start(start.argv, start.options)) return std::nullopt;
  const QString as = start.user ? QStringLiteral(" as the desktop's user %1").arg(QString::fromStdString(start.user->name))
                                : QString();
  return QStringLiteral("%1, the desktop's opener, was found at %2 but could not be run%3: %4.")
      .arg(QLatin1String(DesktopOpener::kProgram), start.program, as,
           QString::fromLocal8Bit(std::strerror(process.Result().error)));
}

/// Why the desktop's user is not handed the folder after the look at it;
/// none when the user may read it.
std::optional<QString> CheckFailure(const platform::ProcessResult& result, const DesktopUser& user) {
  const QString name = QString::fromStdString(user.name);
  if (result.started && result.termSignal == 0 && !result.timedOut) {
    if (result.exitStatus == 0) return std::nullopt;
    if (result.exitStatus == 1) {
      return QStringLiteral("it is opened as the desktop's user %1, who may not read it.").arg(name);
    }
  }
  const QString why = result.started ? Ending(QStringLiteral("test"), result)
                                     : QString::fromLocal8Bit(std::strerror(result.error));
  return QStringLiteral("it is opened as the desktop's user %1, and whether %1 may read it could not be told (%2).")
      .arg(name, why);
}

}  // namespace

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
  const QString name = QString::fromLatin1(kProgram);
  OpenerStart start;
  start.program = QStandardPaths::findExecutable(name);
  if (start.program.isEmpty()) {
    const QString present = FirstInPath(name);
    if (present.isEmpty()) {
      ReportFailure(over, cannot + QStringLiteral("%1, the desktop's opener, was not found.").arg(name));
    } else {
      const unsigned mode = platform::InspectTarget(QFile::encodeName(present).toStdString()).permissions;
      ReportFailure(over, cannot + QStringLiteral("%1, the desktop's opener, was found at %2 but cannot be run: it "
                                                  "is not executable (mode %3).")
                                       .arg(name, present, QStringLiteral("%1").arg(mode, 4, 8, QLatin1Char('0'))));
    }
    return;
  }
  const QString argument = address.isLocalFile() ? address.toLocalFile() : address.toString(QUrl::FullyEncoded);
  start.argv = {start.program.toStdString(), argument.toStdString()};
  start.options.inheritEnvironment = false;
  start.options.discardOutput = true;
  start.user = SessionUser(platform::EffectiveUid());
  if (start.user) {
    start.options.uid = start.user->uid;
    start.options.gid = start.user->gid;
    start.options.environment = UserSessionEnvironment(*start.user);
  } else {
    start.options.environment = platform::AllowListedEnvironment(UserHome(), TemporaryFolder(), kSessionVariables);
  }

  auto started = std::make_unique<Started>(what, over);
  if (start.user && address.isLocalFile()) {
    // The user's look at the folder comes first; Poll starts the opener.
    platform::ProcessOptions look = start.options;
    look.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kVerdictLimit);
    const std::string path = argument.toStdString();
    const std::vector<std::string> test = QFileInfo(argument).isDir()
                                              ? std::vector<std::string>{"test", "-r", path, "-a", "-x", path}
                                              : std::vector<std::string>{"test", "-r", path};
    started->process.Start(test, look);
    started->then = std::move(start);
  } else if (const auto failure = StartOpener(started->process, start)) {
    ReportFailure(over, cannot + *failure);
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
  std::vector<std::pair<QPointer<QWidget>, QString>> failures;
  bool pending = false;
  for (auto it = running_.begin(); it != running_.end();) {
    Started& opener = **it;
    if (opener.process.IsRunning()) {
      pending = pending || !opener.verdict->Passed() || opener.then;
      ++it;
      continue;
    }
    const QString cannot = opener.what + QStringLiteral(" could not be opened: ");
    if (opener.then) {
      // The desktop's user looked at the folder: handed over when it may read it.
      OpenerStart start = std::move(*opener.then);
      opener.then.reset();
      std::optional<QString> failure = CheckFailure(opener.process.Result(), *start.user);
      if (!failure) failure = StartOpener(opener.process, start);
      if (!failure) {
        opener.Judge();
        pending = true;
        ++it;
        continue;
      }
      failures.emplace_back(opener.over, cannot + *failure);
    } else if (!opener.verdict->Passed()) {
      // An end seen after the limit is not judged: the opener ran the program
      // it chose, and that one has ended.
      if (const auto failure = Failure(opener.process.Result())) {
        failures.emplace_back(opener.over, cannot + *failure + '.');
      }
    }
    it = running_.erase(it);
  }
  if (running_.empty()) {
    poll_.stop();
  } else {
    poll_.setInterval(pending ? kVerdictPoll : kReapPoll);
  }
  for (const auto& [over, text] : failures) ReportFailure(over, text);
}

}  // namespace ui
