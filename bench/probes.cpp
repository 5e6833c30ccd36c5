// probes.cpp - the folder watch (inotify) and the readers of /proc.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "bench.h"
#include "platform/files.h"
#include "platform/text.h"

namespace bench {

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are scaled to nanoseconds and the fraction is added. The monotonic clock is not moved
  // by changes to the wall clock, so differences between two calls are true elapsed times.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::optional<CpuTimes> ReadCpuTimes(pid_t pid) {
  const auto text = platform::ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The fields after the command name, which ends at the last ')'.
  const size_t close = text->rfind(')');
  // Without a closing parenthesis the line cannot be split safely into fields, so no times are
  // reported.
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string> fields = platform::Split(platform::Trim(text->substr(close + 1)), " ");
  // fields[0] is the state (field 3); utime is field 14, num_threads field 20.
  if (fields.size() < 18) return std::nullopt;
  // Ticks per second turn tick counts into seconds. For example, 250 ticks at 100 per second is
  // 2.5 s.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Field number n is at index n - 3 because fields[0] is field 3. The highest one read, field 20,
  // is index 17, which is why at least 18 fields are required.
  auto field = [&](int number) { return std::stod(fields[static_cast<size_t>(number - 3)]); };
  CpuTimes times;
  // Fields 14 and 15 are the process's user and system ticks. Fields 16 and 17 are the same for
  // children it has waited for.
  times.own = (field(14) + field(15)) / tick;
  times.children = (field(16) + field(17)) / tick;
  times.threads = static_cast<long>(field(20));
  return times;
}

std::optional<long> ReadStatusKb(pid_t pid, const std::string& field) {
  const auto text = platform::ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return std::nullopt;
  for (const std::string& line : platform::Split(*text, "\n")) {
    // The colon is part of the match, so a field name that is only the start of a longer one does
    // not match. The trimmed text after the colon, such as "1234 kB", is handed to
    // platform::ValInt.
    if (line.starts_with(field + ":")) return platform::ValInt(platform::Trim(line.substr(field.size() + 1)));
  }
  // A field that is absent from the status file gives nullopt, the same as a file that cannot be
  // read.
  return std::nullopt;
}

// ---- FolderWatch ---------------------------------------------------------------

FolderWatch::FolderWatch() {
  // A failure leaves fd_ negative, and then Add and Start refuse. Non-blocking means a read after
  // poll never hangs.
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The pipe only wakes Read's poll for a stop. If it cannot be made, both ends are -1 and Start
  // never launches the thread.
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) stopPipe_[0] = stopPipe_[1] = -1;
}

FolderWatch::~FolderWatch() {
  Stop();
  // Only descriptors that were actually opened are closed. The thread has already been joined, so
  // none is still being polled.
  for (int fd : {fd_, stopPipe_[0], stopPipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool FolderWatch::Add(const fs::path& folder, const std::string& label, uint32_t mask) {
  if (fd_ < 0) return false;
  // inotify returns the same descriptor for a folder already watched, so the new label replaces
  // the old one.
  const int wd = inotify_add_watch(fd_, folder.c_str(), mask);
  if (wd < 0) return false;
  // Read looks labels up on its own thread, so watches may be added while it runs.
  std::lock_guard lock(mutex_);
  labels_[wd] = label;
  return true;
}

void FolderWatch::Start() {
  // The thread starts at most once, and only when both descriptors exist.
  if (fd_ >= 0 && stopPipe_[0] >= 0 && !thread_.joinable()) thread_ = std::thread([this] { Read(); });
}

void FolderWatch::Stop() {
  if (!thread_.joinable()) return;
  const char byte = 0;
  // One byte makes poll report the pipe, and Read then returns. The write's result is deliberately
  // ignored.
  [[maybe_unused]] ssize_t written = write(stopPipe_[1], &byte, 1);
  thread_.join();
}

std::vector<FolderEvent> FolderWatch::Events() const {
  std::lock_guard lock(mutex_);
  // The caller gets a copy, so the thread can keep appending while the copy is used.
  return events_;
}

bool FolderWatch::Overflowed() const {
  std::lock_guard lock(mutex_);
  return overflowed_;
}

void FolderWatch::Read() {
  // The alignment lets records in the buffer be read in place as inotify_event.
  alignas(inotify_event) char buffer[64 * 1024];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  for (;;) {
    // With no timeout, poll waits for either descriptor. An interrupted poll is simply retried.
    if (poll(fds, 2, -1) < 0) continue;
    // The stop is checked before reading, so events still queued when a stop arrives are dropped.
    if (fds[1].revents != 0) return;
    const ssize_t got = read(fd_, buffer, sizeof buffer);
    if (got <= 0) continue;
    // Each event in one read gets the same time, the moment that batch was taken.
    const int64_t ns = NowNs();
    std::lock_guard lock(mutex_);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Each record is a header followed by len bytes of padded name. For example, len 16 advances
      // sizeof(inotify_event) + 16.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // An overflow event has watch descriptor -1, which no label matches, so it only sets the
      // flag.
      if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
      const auto label = labels_.find(event->wd);
      if (label == labels_.end()) continue;
      // A watched file's own events carry no name.
      events_.push_back({ns, label->second, event->mask, event->len != 0 ? std::string(event->name) : std::string()});
    }
  }
}

// ---- Figures -------------------------------------------------------------------

double Percentile(std::vector<double> values, double fraction) {
  // An empty set gives 0.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // This is the nearest rank. With 10 values and fraction 0.95, ceil(9.5) = 10 gives index 9.
  // Fraction 0 gives index 0, and fractions above 1 are clamped to the last value.
  const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double Mean(const std::vector<double>& values) {
  // An empty set gives 0 rather than dividing by zero.
  return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

}  // namespace bench
