// bench.h - the pieces of the end-to-end benchmark: the generated workload,
// the runner that holds the pipeline in a process of its own, and the probes
// that watch the folders and read the processes' times and memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// ---- Workload ----------------------------------------------------------------

/// The mix of the generated batch.
struct Mix {
  int messages = 200;
  double spamShare = 0.2;        ///< subject marker that the benchmark's rule scores 8
  double infectedShare = 0.02;   ///< attachment with the benchmark's signature marker
  double attachmentShare = 0.3;  ///< of the others: a base64 attachment
  uint32_t seed = 1;
};

/// Smallest and largest generated message.
inline constexpr size_t kMinSize = 2 * 1024;
inline constexpr size_t kMaxSize = 200 * 1024;

/// The marker string of the benchmark's one-line signature database, and the
/// subject marker of its SpamAssassin rule.
inline constexpr const char* kVirusMarker = "QUORVANE-BENCH-VIRUS-MARKER";
inline constexpr const char* kSpamMarker = "QV-BENCH-SPAM-MARKER";

/// One generated message file and how it was made.
struct GeneratedMessage {
  enum class Kind { Ham, Spam, Infected };
  Kind kind = Kind::Ham;
  bool attachment = false;
  fs::path file;
  size_t size = 0;
  std::string sender;
  std::string recipient;
};

/// Writes `mix.messages` message files into the folder.
std::vector<GeneratedMessage> GenerateMessages(const Mix& mix, const fs::path& folder);
/// The signature database line (.ndb) that finds kVirusMarker.
std::string SignatureLine();
/// The SpamAssassin rules file: no network tests, kSpamMarker scores 8.
std::string RulesText();

// ---- The runner ----------------------------------------------------------------

/// The runner's main: starts the pipeline for the mail server application
/// `argv[0]`, writes every console row with its monotonic time in nanoseconds
/// into the file `argv[1]`, prints "READY <clamd pid>" and waits for SIGTERM or
/// SIGINT; then stops the pipeline, prints "STOPPED" and returns 0. A failed
/// start prints "FAILED <why>" and returns 1.
int RunRunner(const std::vector<std::string>& args);

// ---- Probes --------------------------------------------------------------------

/// CLOCK_MONOTONIC in nanoseconds: the same clock in every process.
int64_t NowNs();

/// CPU seconds of a process from /proc/<pid>/stat.
struct CpuTimes {
  double own = 0;       ///< utime + stime: its own threads
  double children = 0;  ///< cutime + cstime: children it has reaped
  long threads = 0;
};
std::optional<CpuTimes> ReadCpuTimes(pid_t pid);
/// A "Vm..." field of /proc/<pid>/status in kB.
std::optional<long> ReadStatusKb(pid_t pid, const std::string& field);

/// One file event in a watched folder.
struct FolderEvent {
  int64_t ns = 0;
  std::string folder;  ///< the label the folder was watched under
  uint32_t mask = 0;   ///< the inotify event bits
  std::string name;  ///< the file's name in the folder; "" for a watched file
};

/// Watches folders with inotify on a thread of its own and keeps every event
/// with the time it was read.
class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  /// Watches the folder (or a single file) for the events in `mask`; false
  /// when it cannot.
  bool Add(const fs::path& folder, const std::string& label, uint32_t mask);
  /// Starts reading events.
  void Start();
  /// Stops reading; the events stay.
  void Stop();
  std::vector<FolderEvent> Events() const;
  /// Events lost because the kernel's queue overflowed.
  bool Overflowed() const;

 private:
  void Read();

  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::map<int, std::string> labels_;
  mutable std::mutex mutex_;
  std::vector<FolderEvent> events_;
  bool overflowed_ = false;
  std::thread thread_;
};

// ---- Figures -------------------------------------------------------------------

/// The value at the given fraction (0..1) of the sorted values, nearest rank; 0
/// for none.
double Percentile(std::vector<double> values, double fraction);
double Mean(const std::vector<double>& values);

// ---- Lists ---------------------------------------------------------------------

/// A list file of `entries` generated lines that match none of the batch's
/// senders, recipients and IP addresses; with actions SPAM and HAM for the
/// training addresses, ALL for the others.
std::string ListFileText(size_t entries, bool withActions);
/// Writes the five list files with `entries` lines each into the folder.
void WriteListFiles(const fs::path& listsFolder, size_t entries);
/// Loads five lists of `entries` entries in process and matches `messages`
/// generated messages against them; prints the load time and the cost per
/// message.
void MeasureLists(size_t entries, int messages);

}  // namespace bench
