// quorvane_bench - the mail pipeline end to end, measured.
//
// Lays out a private data tree and mail-server folder, starts the pipeline in a
// runner process of its own (this program with --runner: the real clamd and
// spamd, the intake thread and both dispatchers, as the program runs them),
// and prints:
//   - the runner's CPU time while idle with an empty folder;
//   - for a generated batch dropped by the mail-server stand-in: the
//     throughput from the first drop to the last message settled, and the
//     latency of each delivered message from its drop to its arrival in
//     "Incoming Mail" (median, 95th percentile);
//   - where the time of a message goes, from the folder events (inotify) and
//     the console rows of the virus verdicts;
//   - the CPU time of the program, its scanner clients and the two daemons
//     during the batch, and the program's peak resident memory;
//   - the raw scanners on the same messages against the same daemons:
//     clamdscan with 6 in parallel, spamc with 9 in parallel;
//   - what the administrator's lists cost: five lists of --list-entries
//     entries (10,000 when not given) loaded and matched in process, per
//     message; with --list-entries the batch also runs with lists of that size.
// Figures are printed, never judged. See the README for how to run it.
//
// A virus scan is dated by the scanner's own opening of the message file in
// "Temp" (clamdscan opens it to pass its descriptor to clamd; without
// --fdpass, clamd opens it by its path) and by the program's verdict row in
// the console: both name the message, so no run is paired by guesswork, and
// other ClamAV clients on the machine change nothing.
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>

#include "bench.h"
#include "core/state.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/text.h"
#include "spam/spamd.h"
#include "virus/clamd.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

struct Options {
  Mix mix;
  int idleSeconds = 10;
  std::string clamavDatabase;  // "" : the benchmark's one-line signature file
  bool keep = false;
  size_t listEntries = 0;  // lines in each list file of the batch's run (0: the default lists)
  bool listsOnly = false;  // only the in-process list measurement
  int killClamd = 0;  // SIGKILLs of the program's clamd spread over the batch
  int killSpamd = 0;  // the same for spamd (with its children)
};

/// List size of the in-process measurement when --list-entries is not given.
constexpr size_t kDefaultListEntries = 10000;
/// Messages matched in the in-process list measurement.
constexpr int kListMessages = 200;

constexpr const char* kUsage =
    "usage: quorvane_bench [--messages N] [--spam SHARE] [--infected SHARE] [--attachments SHARE]\n"
    "                      [--seed N] [--idle-seconds S] [--clamav-db FOLDER] [--keep]\n"
    "                      [--list-entries N] [--lists-only]\n"
    "                      [--kill-clamd N] [--kill-spamd N]\n"
    "  --messages N          messages in the batch (200)\n"
    "  --spam SHARE          share marked as spam, 0..1 (0.2)\n"
    "  --infected SHARE      share carrying the test virus marker in an attachment (0.02)\n"
    "  --attachments SHARE   share of the others with a base64 attachment (0.3)\n"
    "  --seed N              seed of the generated batch (1)\n"
    "  --idle-seconds S      length of the idle measurement (10)\n"
    "  --clamav-db FOLDER    ClamAV signature folder to load (default: a one-line test database)\n"
    "  --keep                keep the sandbox folder and print its path\n"
    "  --list-entries N      each of the five list files holds N entries (none match the batch)\n"
    "  --lists-only          only load lists of --list-entries (10000) entries and time their matching\n"
    "  --kill-clamd N        kill the program's clamd N times, spread over the batch (0)\n"
    "  --kill-spamd N        kill the program's spamd N times, spread over the batch (0)\n";

/// The clamdscan and spamc pools of the raw measurement.
constexpr int kVirusWorkers = 6;
constexpr int kSpamWorkers = 9;
/// The spamc size limit of the program's fresh preferences (`MaxScanSize`).
constexpr const char* kSpamcSizeLimit = "5242880";

std::atomic<pid_t> g_runnerPid{0};
std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) {
  g_interrupted = true;
  const pid_t pid = g_runnerPid.load();
  if (pid > 0) ::kill(pid, SIGTERM);
}

std::optional<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    auto share = [&](double& into) {
      auto text = value();
      if (!text) return false;
      into = platform::Val(*text);
      return into >= 0 && into <= 1;
    };
    bool ok = true;
    if (arg == "--messages") {
      auto text = value();
      ok = text && (options.mix.messages = platform::ValInt(*text)) > 0;
    } else if (arg == "--spam") {
      ok = share(options.mix.spamShare);
    } else if (arg == "--infected") {
      ok = share(options.mix.infectedShare);
    } else if (arg == "--attachments") {
      ok = share(options.mix.attachmentShare);
    } else if (arg == "--seed") {
      auto text = value();
      ok = text.has_value();
      if (ok) options.mix.seed = static_cast<uint32_t>(platform::ValInt(*text));
    } else if (arg == "--idle-seconds") {
      auto text = value();
      ok = text && (options.idleSeconds = platform::ValInt(*text)) > 0;
    } else if (arg == "--clamav-db") {
      auto text = value();
      ok = text.has_value();
      if (ok) options.clamavDatabase = *text;
    } else if (arg == "--kill-clamd" || arg == "--kill-spamd") {
      auto text = value();
      int& into = arg == "--kill-clamd" ? options.killClamd : options.killSpamd;
      ok = text && (into = platform::ValInt(*text)) >= 0;
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--list-entries") {
      auto text = value();
      ok = text && platform::ValInt(*text) >= 0;
      if (ok) options.listEntries = static_cast<size_t>(platform::ValInt(*text));
    } else if (arg == "--lists-only") {
      options.listsOnly = true;
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  if (options.mix.spamShare + options.mix.infectedShare > 1) return std::nullopt;
  return options;
}

/// Sleeps in small steps; false when interrupted.
bool Pause(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    if (g_interrupted) return false;
    std::this_thread::sleep_for(50ms);
  }
  return !g_interrupted;
}

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

/// The runner's spamd, a child of the runner rather than of this process:
/// the process its pid file names, when its command line names that pid file.
pid_t SpamdPid() {
  const platform::RegularRead read = platform::ReadRegularFile(spamd::PidFilePath(), spamd::kMaxPidFileBytes);
  const pid_t pid = read.bytes ? static_cast<pid_t>(platform::ValInt(*read.bytes)) : 0;
  if (pid <= 0) return 0;
  const std::vector<std::string> arguments = platform::ProcessArguments(pid);
  return std::find(arguments.begin(), arguments.end(), spamd::PidFileArgument()) != arguments.end() ? pid : 0;
}

/// CPU seconds of spamd: the daemon with the children it reaped, and its
/// living children.
double SpamdSeconds() {
  const pid_t pid = SpamdPid();
  if (pid == 0) return 0;
  double seconds = 0;
  if (auto times = ReadCpuTimes(pid)) seconds += times->own + times->children;
  for (pid_t child : spamd::DaemonChildren(pid)) {
    if (auto times = ReadCpuTimes(child)) seconds += times->own;
  }
  return seconds;
}

long SpamdResidentKb() {
  const pid_t pid = SpamdPid();
  if (pid == 0) return 0;
  long kb = ReadStatusKb(pid, "VmRSS").value_or(0);
  for (pid_t child : spamd::DaemonChildren(pid)) kb += ReadStatusKb(child, "VmRSS").value_or(0);
  return kb;
}

/// CPU seconds of the program and of what it drives, at one moment.
struct CpuSnapshot {
  double program = 0;  ///< the runner's own threads
  double clients = 0;  ///< its reaped children: clamdscan and spamc runs
  double clamd = 0;
  double spamd = 0;
};

CpuSnapshot TakeCpuSnapshot(pid_t runner, pid_t clamdPid) {
  CpuSnapshot snapshot;
  if (auto times = ReadCpuTimes(runner)) {
    snapshot.program = times->own;
    snapshot.clients = times->children;
  }
  if (auto times = ReadCpuTimes(clamdPid)) snapshot.clamd = times->own;
  snapshot.spamd = SpamdSeconds();
  return snapshot;
}

/// Runs `command(file)` for every file with `workers` in parallel; returns
/// the wall time in seconds and each run's seconds.
struct RawRun {
  double wall = 0;
  std::vector<double> each;
  int failed = 0;
};

RawRun RunInParallel(const std::vector<GeneratedMessage>& messages, int workers,
                     const std::function<platform::ProcessResult(const fs::path&)>& command) {
  RawRun run;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  const int64_t start = NowNs();
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < messages.size() && !g_interrupted; i = next++) {
        const int64_t begun = NowNs();
        const platform::ProcessResult result = command(messages[i].file);
        const double seconds = static_cast<double>(NowNs() - begun) / 1e9;
        std::lock_guard lock(mutex);
        run.each.push_back(seconds);
        if (!result.started || result.timedOut || result.exitStatus < 0) ++run.failed;
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  run.wall = static_cast<double>(NowNs() - start) / 1e9;
  return run;
}

/// The message file name a console row speaks of: the text after "(Message "
/// up to the next ")".
std::string MessageNameOf(const std::string& row) {
  const size_t at = row.find("(Message ");
  if (at == std::string::npos) return "";
  const size_t start = at + 9;
  return row.substr(start, row.find(')', start) - start);
}

/// The moments of one message on its road (ns; 0 when not seen).
struct Road {
  int64_t drop = 0, taken = 0, headerRead = 0, virusStart = 0, virusEnd = 0;
  int64_t spamStart = 0, spamEnd = 0, delivered = 0, settled = 0;
  std::string end;  // the folder it ended in
};

void PrintStage(const char* name, const std::vector<double>& values, double totalMean) {
  const double mean = Mean(values);
  std::printf("  %-28s %9.1f %9.1f %9.1f %7.1f%%\n", name, mean, Percentile(values, 0.5), Percentile(values, 0.95),
              totalMean > 0 ? 100.0 * mean / totalMean : 0.0);
}

int Run(const Options& options, const std::string& self) {
  // ---- The lists, in process -----------------------------------------------------
  MeasureLists(options.listEntries > 0 ? options.listEntries : kDefaultListEntries, kListMessages);
  if (options.listsOnly) return 0;

  // ---- The sandbox -------------------------------------------------------------
  char pattern[] = "/tmp/qv-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path home = pattern;
  chmod(home.c_str(), 0755);  // SpamAssassin's user reads the rules folder in here
  setenv(Folders::kHomeVariable, home.c_str(), 1);
  if (!Setup::InitializeFolderTree().empty()) {
    std::fprintf(stderr, "cannot lay out the data tree in %s\n", home.c_str());
    return 1;
  }
  const fs::path server = home / "server";
  const fs::path application = server / "EIMS Server X";
  if (platform::RunProcess({QV_STANDIN, "init", server.string()}).exitStatus != 0 ||
      !Folders::SetMailServer(application)) {
    std::fprintf(stderr, "cannot lay out the mail-server folder in %s\n", server.c_str());
    return 1;
  }
  std::string database = options.clamavDatabase;
  if (database.empty()) {
    database = (home / "signatures").string();
    fs::create_directories(database);
    platform::WriteFileAtomic(fs::path(database) / "bench.ndb", SignatureLine());
  }
  setenv(clamd::kDatabaseVariable, database.c_str(), 1);
  platform::WriteFileAtomic(Folders::RulesFolder() / "zz_bench.cf", RulesText());
  if (options.listEntries > 0) WriteListFiles(Folders::ListsFolder(), options.listEntries);
  spamd::find_spamassassin();

  const std::vector<GeneratedMessage> messages = GenerateMessages(options.mix, home / "sources");
  std::vector<double> sizes;
  int attachments = 0, spam = 0, infected = 0;
  for (const GeneratedMessage& m : messages) {
    sizes.push_back(static_cast<double>(m.size) / 1024.0);
    attachments += m.attachment;
    spam += m.kind == GeneratedMessage::Kind::Spam;
    infected += m.kind == GeneratedMessage::Kind::Infected;
  }
  std::printf("Quorvane end-to-end benchmark\n");
  std::printf("  batch: %d messages (%d spam, %d infected, %d with an attachment), seed %u\n",
              options.mix.messages, spam, infected, attachments, options.mix.seed);
  std::printf("  sizes: %.1f KB smallest, %.1f KB median, %.1f KB largest, %.1f KB mean\n",
              Percentile(sizes, 0), Percentile(sizes, 0.5), Percentile(sizes, 1), Mean(sizes));
  std::printf("  ClamAV signatures: %s\n  sandbox: %s\n", database.c_str(), home.c_str());
  std::printf("  lists: %s\n\n", options.listEntries > 0
                                     ? (std::to_string(options.listEntries) + " entries in each of the five").c_str()
                                     : "the default list files");
  std::fflush(stdout);

  // ---- The runner ---------------------------------------------------------------
  const fs::path rowsFile = home / "console-rows.txt";
  platform::AsyncProcess runner;
  if (!runner.Start({self, "--runner", application.string(), rowsFile.string()})) {
    std::fprintf(stderr, "cannot start the runner: %s\n", std::strerror(runner.Result().error));
    return 1;
  }
  g_runnerPid = runner.Pid();
  const pid_t runnerPid = runner.Pid();
  pid_t clamdPid = 0;
  const int64_t launched = NowNs();
  for (;;) {
    const std::string output = runner.Output();
    if (const size_t at = output.find("READY "); at != std::string::npos && output.find('\n', at) != std::string::npos) {
      clamdPid = static_cast<pid_t>(platform::ValInt(output.substr(at + 6)));
      break;
    }
    if (output.find("FAILED") != std::string::npos || !runner.IsRunning() || g_interrupted ||
        NowNs() - launched > 600'000'000'000) {
      std::fprintf(stderr, "the pipeline did not start:\n%s\n", output.c_str());
      runner.Close();
      if (spamd::spamd_IsRunning() != 0) spamd::spamd_stop();
      return 1;
    }
    std::this_thread::sleep_for(50ms);
  }
  std::printf("Start-up: %.1f s to a running pipeline (daemons included)\n\n", Ms(NowNs() - launched) / 1000.0);

  // ---- Idle --------------------------------------------------------------------
  bool ok = Pause(2s);
  const auto idleBefore = ReadCpuTimes(runnerPid);
  ok = ok && Pause(std::chrono::seconds(options.idleSeconds));
  const auto idleAfter = ReadCpuTimes(runnerPid);
  if (ok && idleBefore && idleAfter) {
    const double seconds = idleAfter->own - idleBefore->own;
    std::printf("Idle, empty folder, %d s: program CPU %.3f s (%.2f%% of one core), %ld threads\n\n",
                options.idleSeconds, seconds, 100.0 * seconds / options.idleSeconds, idleAfter->threads);
  }

  // ---- The batch ---------------------------------------------------------------
  FolderWatch watch;
  watch.Add(Folders::QVIncomingFolder(), "Received", IN_MOVED_TO | IN_MOVED_FROM);
  watch.Add(Folders::QVTempFolder(), "Temp", IN_OPEN | IN_CLOSE_NOWRITE);
  watch.Add(Folders::WorkingFolder(), "Working", IN_CREATE | IN_CLOSE_WRITE);
  watch.Add(Folders::IncomingMailFolder(), "Incoming", IN_MOVED_TO);
  watch.Add(Folders::QuarantinedFolder(), "Quarantined", IN_MOVED_TO);
  watch.Add(Folders::LearnSpamFolder(), "LearnSpam", IN_MOVED_TO);
  watch.Add(Folders::LearnHamFolder(), "LearnHam", IN_MOVED_TO);
  watch.Add(Folders::CorruptedMailFolder(), "Corrupted", IN_MOVED_TO);
  watch.Start();

  const CpuSnapshot before = TakeCpuSnapshot(runnerPid, clamdPid);
  std::map<std::string, size_t> indexOf;  // message file name -> generated message
  const int64_t dropsBegun = NowNs();
  for (size_t i = 0; i < messages.size() && ok && !g_interrupted; ++i) {
    const GeneratedMessage& m = messages[i];
    const platform::ProcessResult dropped = platform::RunProcess(
        {QV_STANDIN, "drop", server.string(), m.file.string(), "--from", m.sender, "--to", m.recipient});
    if (dropped.exitStatus != 0) {
      std::fprintf(stderr, "drop failed: %s\n", dropped.output.c_str());
      ok = false;
      break;
    }
    indexOf[platform::Trim(dropped.output)] = i;
  }
  const int64_t dropsEnded = NowNs();

  // Settled: the file has reached the folder where its road ends.
  const std::set<std::string> ends = {"Incoming", "Quarantined", "LearnSpam", "LearnHam", "Corrupted"};
  auto settledCount = [&] {
    std::set<std::string> settled;
    for (const FolderEvent& event : watch.Events()) {
      if (!ends.count(event.folder)) continue;
      std::string name = event.name;
      if (name.ends_with("_Deliver")) name.resize(name.size() - 8);
      if (indexOf.count(name)) settled.insert(name);
    }
    return settled.size();
  };
  const int64_t limit = static_cast<int64_t>(std::max(600, 10 * options.mix.messages)) * 1'000'000'000;
  // Faults: the daemons are killed as the batch goes, the k-th of N kills
  // once k/(N+1) of the messages have settled.
  int clamdKills = 0, spamdKills = 0;
  auto killDaemons = [&](size_t settledNow) {
    const size_t total = indexOf.size();
    if (clamdKills < options.killClamd && settledNow * (options.killClamd + 1) >= total * (clamdKills + 1)) {
      const auto text = platform::ReadWholeFile(clamd::PidFilePath());
      const pid_t pid = text ? static_cast<pid_t>(platform::ValInt(*text)) : 0;
      if (pid > 0 && platform::ProcessName(pid) == "clamd" && ::kill(pid, SIGKILL) == 0) ++clamdKills;
    }
    if (spamdKills < options.killSpamd && settledNow * (options.killSpamd + 1) >= total * (spamdKills + 1)) {
      const pid_t pid = SpamdPid();
      if (pid > 0) {
        const std::vector<pid_t> children = spamd::DaemonChildren(pid);
        if (::kill(pid, SIGKILL) == 0) ++spamdKills;
        for (const pid_t child : children) ::kill(child, SIGKILL);
      }
    }
  };
  // The program's anonymous memory as the batch settles: at each tenth of the
  // batch settled, with the messages then in flight (their files in "Temp").
  struct MemoryPoint {
    size_t settled = 0;
    size_t inFlight = 0;
    long anonKb = 0;
  };
  std::vector<MemoryPoint> memoryTrace;
  auto traceMemory = [&](size_t settledNow) {
    while (memoryTrace.size() < 10 && settledNow * 10 >= indexOf.size() * (memoryTrace.size() + 1)) {
      memoryTrace.push_back({settledNow, platform::CountItems(Folders::QVTempFolder()),
                             ReadStatusKb(runnerPid, "RssAnon").value_or(0)});
    }
  };
  for (size_t settledNow = 0; ok && (settledNow = settledCount()) < indexOf.size() && NowNs() - dropsBegun < limit &&
                              Pause(100ms);) {
    traceMemory(settledNow);
    killDaemons(settledNow);
  }
  traceMemory(settledCount());
  const CpuSnapshot after = TakeCpuSnapshot(runnerPid, clamdPid);
  const long peakKb = ReadStatusKb(runnerPid, "VmHWM").value_or(0);
  const long clamdKb = ReadStatusKb(clamdPid, "VmRSS").value_or(0);
  const long spamdKb = SpamdResidentKb();
  watch.Stop();

  // ---- The raw scanners on the same messages ---------------------------------------
  RawRun virusRaw, spamRaw;
  if (ok && !g_interrupted) {
    const std::string clamdscan = clamd::ClamdscanProgram().value_or("clamdscan").string();
    const std::string config = "--config-file=" + clamd::ConfigPath().string();
    virusRaw = RunInParallel(messages, kVirusWorkers, [&](const fs::path& file) {
      return platform::RunProcess({clamdscan, config, "--no-summary", file.string()});
    });
    const std::string spamc = Vars::SpamAssassinPath.Get() + "spamc";
    const std::string socket = spamd::SocketPath().string();
    spamRaw = RunInParallel(messages, kSpamWorkers, [&](const fs::path& file) {
      platform::ProcessOptions input;
      input.stdinFile = file;
      input.mergeStderr = false;
      return platform::RunProcess({spamc, "-s", kSpamcSizeLimit, "-U", socket}, input);
    });
  }

  // The program has been idle with empty queues since the batch settled.
  const long idleAnonKb = ReadStatusKb(runnerPid, "RssAnon").value_or(0);

  // ---- Stop the runner -------------------------------------------------------------
  ::kill(runnerPid, SIGTERM);
  if (!runner.Wait(180s)) std::fprintf(stderr, "the runner did not stop in time; it is killed\n");
  g_runnerPid = 0;
  runner.Close();
  if (spamd::spamd_IsRunning() != 0) spamd::spamd_stop();
  if (!ok || g_interrupted) {
    std::fprintf(stderr, "interrupted; sandbox %s\n", home.c_str());
    return 1;
  }

  // ---- The road of each message -----------------------------------------------------
  std::map<std::string, Road> roads;
  for (const auto& [name, index] : indexOf) roads[name];
  for (const FolderEvent& event : watch.Events()) {
    std::string name = event.name;
    const bool copy = name.ends_with("_Deliver");
    if (copy) name.resize(name.size() - 8);
    auto found = roads.find(name);
    if (found == roads.end()) continue;
    Road& road = found->second;
    if (event.folder == "Received") {
      if ((event.mask & IN_MOVED_TO) && road.drop == 0) road.drop = event.ns;
      if ((event.mask & IN_MOVED_FROM) && road.taken == 0) road.taken = event.ns;
    } else if (event.folder == "Temp" && road.taken != 0) {
      if ((event.mask & IN_CLOSE_NOWRITE) && road.headerRead == 0) road.headerRead = event.ns;
      if ((event.mask & IN_OPEN) && road.headerRead != 0 && road.virusStart == 0) road.virusStart = event.ns;
    } else if (event.folder == "Working" && copy) {
      if ((event.mask & IN_CREATE) && road.spamStart == 0) road.spamStart = event.ns;
      if (event.mask & IN_CLOSE_WRITE) road.spamEnd = event.ns;
    } else if (ends.count(event.folder) && road.settled == 0) {
      road.settled = event.ns;
      road.end = event.folder;
      if (event.folder == "Incoming") road.delivered = event.ns;
    }
  }
  for (const std::string& line : platform::Split(platform::ReadWholeFile(rowsFile).value_or(""), "\n")) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string row = line.substr(tab + 1);
    if (row.find("\tVIRUS OK: ") == std::string::npos && row.find("\tINFECTED: ") == std::string::npos) continue;
    auto found = roads.find(MessageNameOf(row));
    if (found != roads.end() && found->second.virusEnd == 0) {
      found->second.virusEnd = std::stoll(line.substr(0, tab));
    }
  }

  int64_t firstDrop = 0, lastSettled = 0, firstTaken = 0, lastTaken = 0;
  std::vector<double> latency;
  std::vector<double> intakeWait, intake, virusQueue, virusScan, spamQueue, spamScan, delivery;
  std::map<std::string, int> endCounts;
  for (const auto& [name, road] : roads) {
    if (road.drop != 0 && (firstDrop == 0 || road.drop < firstDrop)) firstDrop = road.drop;
    if (road.taken != 0 && (firstTaken == 0 || road.taken < firstTaken)) firstTaken = road.taken;
    lastTaken = std::max(lastTaken, road.taken);
    lastSettled = std::max(lastSettled, road.settled);
    ++endCounts[road.end.empty() ? "not settled" : road.end];
    if (road.delivered == 0 || road.drop == 0) continue;
    latency.push_back(Ms(road.delivered - road.drop));
    const bool complete = road.taken && road.headerRead && road.virusStart && road.virusEnd &&
                          road.spamStart && road.spamEnd && road.headerRead <= road.virusStart &&
                          road.virusStart <= road.virusEnd && road.virusEnd <= road.spamStart &&
                          road.spamEnd <= road.delivered;
    if (!complete) continue;
    intakeWait.push_back(Ms(road.taken - road.drop));
    intake.push_back(Ms(road.headerRead - road.taken));
    virusQueue.push_back(Ms(road.virusStart - road.headerRead));
    virusScan.push_back(Ms(road.virusEnd - road.virusStart));
    spamQueue.push_back(Ms(road.spamStart - road.virusEnd));
    spamScan.push_back(Ms(road.spamEnd - road.spamStart));
    delivery.push_back(Ms(road.delivered - road.spamEnd));
  }
  const int settled = static_cast<int>(roads.size()) - endCounts["not settled"];
  const double span = static_cast<double>(lastSettled - firstDrop) / 1e9;
  const double throughput = span > 0 ? settled / span : 0;
  const double intakeRate =
      lastTaken > firstTaken ? (static_cast<double>(roads.size()) - 1) / (static_cast<double>(lastTaken - firstTaken) / 1e9) : 0;

  std::printf("Batch: %zu dropped in %.1f s; %d settled", roads.size(), Ms(dropsEnded - dropsBegun) / 1000.0, settled);
  for (const auto& [end, count] : endCounts) std::printf(", %d %s", count, end.c_str());
  std::printf("\n  end-to-end throughput: %.2f messages/s (first drop to last message settled, %.1f s)\n", throughput,
              span);
  std::printf("  intake pace: %.2f messages/s taken from \"Received Mail\"\n", intakeRate);
  {
    int infectedSent = 0, quarantined = 0, passed = 0;
    for (const auto& [name, index] : indexOf) {
      if (messages[index].kind != GeneratedMessage::Kind::Infected) continue;
      ++infectedSent;
      const std::string& end = roads[name].end;
      quarantined += end == "Quarantined";
      passed += end == "Incoming";
    }
    std::printf("  faults: clamd killed %d times, spamd killed %d times; of %d infected messages %d quarantined, "
                "%d reached \"Incoming Mail\"\n",
                clamdKills, spamdKills, infectedSent, quarantined, passed);
  }
  std::printf("  latency, drop to \"Incoming Mail\" (%zu delivered): median %.0f ms, 95th percentile %.0f ms, "
              "largest %.0f ms\n\n",
              latency.size(), Percentile(latency, 0.5), Percentile(latency, 0.95), Percentile(latency, 1));

  std::vector<double> totals;
  for (size_t i = 0; i < intakeWait.size(); ++i) {
    totals.push_back(intakeWait[i] + intake[i] + virusQueue[i] + virusScan[i] + spamQueue[i] + spamScan[i] +
                     delivery[i]);
  }
  const double totalMean = Mean(totals);
  std::printf("Where the time of a delivered message goes (%zu messages with every step seen), ms:\n",
              totals.size());
  std::printf("  %-28s %9s %9s %9s %8s\n", "step", "mean", "median", "p95", "share");
  PrintStage("waiting for intake", intakeWait, totalMean);
  PrintStage("intake (to header read)", intake, totalMean);
  PrintStage("waiting in the virus queue", virusQueue, totalMean);
  PrintStage("virus scan (open to verdict)", virusScan, totalMean);
  PrintStage("waiting in the spam queue", spamQueue, totalMean);
  PrintStage("spam scan (spamc)", spamScan, totalMean);
  PrintStage("delivery", delivery, totalMean);
  PrintStage("total", totals, totalMean);
  if (watch.Overflowed()) std::printf("  (the folder watch lost events: the kernel's queue overflowed)\n");
  std::printf("\n");

  const double n = static_cast<double>(settled > 0 ? settled : 1);
  std::printf("CPU time during the batch (s, and ms per message):\n");
  std::printf("  program threads        %8.2f s %8.1f ms\n", after.program - before.program,
              1000 * (after.program - before.program) / n);
  std::printf("  clamdscan/spamc runs   %8.2f s %8.1f ms\n", after.clients - before.clients,
              1000 * (after.clients - before.clients) / n);
  std::printf("  clamd                  %8.2f s %8.1f ms\n", after.clamd - before.clamd,
              1000 * (after.clamd - before.clamd) / n);
  std::printf("  spamd (with children)  %8.2f s %8.1f ms\n\n", after.spamd - before.spamd,
              1000 * (after.spamd - before.spamd) / n);
  std::printf("Memory: program peak resident %.1f MB; after the batch clamd %.1f MB, spamd with children %.1f MB\n",
              peakKb / 1024.0, clamdKb / 1024.0, spamdKb / 1024.0);
  std::printf("  program anonymous memory at each tenth of the batch settled, KB (settled/in flight):");
  for (const MemoryPoint& point : memoryTrace) {
    std::printf(" %ld (%zu/%zu)", point.anonKb, point.settled, point.inFlight);
  }
  std::printf("\n  program anonymous memory once idle after the batch, queues empty: %ld KB\n", idleAnonKb);
  if (clamdKills + spamdKills > 0) {
    std::printf("  (daemons were killed: their CPU and memory figures cover the first daemons only)\n");
  }
  std::printf("\n");

  const double virusRate = virusRaw.wall > 0 ? messages.size() / virusRaw.wall : 0;
  const double spamRate = spamRaw.wall > 0 ? messages.size() / spamRaw.wall : 0;
  std::printf("Raw scanners on the same %zu messages, same daemons:\n", messages.size());
  std::printf("  clamdscan x%d: %.2f messages/s (%.1f s); one run median %.0f ms, p95 %.0f ms%s\n", kVirusWorkers,
              virusRate, virusRaw.wall, 1000 * Percentile(virusRaw.each, 0.5), 1000 * Percentile(virusRaw.each, 0.95),
              virusRaw.failed ? (", " + std::to_string(virusRaw.failed) + " failed").c_str() : "");
  std::printf("  spamc x%d:     %.2f messages/s (%.1f s); one run median %.0f ms, p95 %.0f ms%s\n", kSpamWorkers,
              spamRate, spamRaw.wall, 1000 * Percentile(spamRaw.each, 0.5), 1000 * Percentile(spamRaw.each, 0.95),
              spamRaw.failed ? (", " + std::to_string(spamRaw.failed) + " failed").c_str() : "");
  std::printf("  pipeline / clamdscan: %.2f   pipeline / spamc: %.2f   pipeline / intake pace: %.2f\n", 
              virusRate > 0 ? throughput / virusRate : 0, spamRate > 0 ? throughput / spamRate : 0,
              intakeRate > 0 ? throughput / intakeRate : 0);
  const std::vector<std::pair<double, const char*>> limits = {
      {intakeRate, "the intake pace"}, {virusRate, "clamdscan"}, {spamRate, "spamc"}};
  const auto slowest = std::min_element(limits.begin(), limits.end(), [](const auto& a, const auto& b) {
    return a.first > 0 && (b.first <= 0 || a.first < b.first);
  });
  std::printf("  slowest of the three: %s (%.2f messages/s)\n", slowest->second, slowest->first);

  if (options.keep) {
    std::printf("\nsandbox kept: %s\n", home.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--runner") return bench::RunRunner({args.begin() + 1, args.end()});
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << bench::kUsage;
    return 0;
  }
  const auto options = bench::ParseOptions(args);
  if (!options) {
    std::cerr << bench::kUsage;
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = bench::OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  return bench::Run(*options, self.empty() ? argv[0] : self);
}
