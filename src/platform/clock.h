// clock.h - local date and time, the 60 Hz tick count and interruptible sleeps.
//
// Everything that reads the time or waits goes through a Clock, so tests can
// swap in a ManualClock and run without real waiting. The process-wide clock is
// reached with platform::GetClock(); tests replace it with SetClock().
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

/// A broken-down local date and time (no time zone kept: always local time).
struct LocalDateTime {
  int year = 1904;
  int month = 1;   ///< 1..12
  int day = 1;     ///< 1..31
  int hour = 0;    ///< 0..23
  int minute = 0;  ///< 0..59
  int second = 0;  ///< 0..59
  int dayOfYear = 1;  ///< 1..366

  /// "YYYY-MM-DD HH:MM:SS"
  std::string SQLDateTime() const;
  /// "YYYY-MM-DD"
  std::string SQLDate() const;
  /// Seconds since 1904-01-01 00:00:00 local time (the Mac date clock).
  double TotalSeconds() const;
  /// The local date and time for seconds since 1904-01-01 00:00:00 local time
  /// (fractions cut to the second below; held to the years 1 to 9999).
  static LocalDateTime FromTotalSeconds(double totalSeconds);
};

/// The source of time and of waiting for the whole process.
class Clock {
 public:
  virtual ~Clock() = default;
  /// The current local date and time.
  virtual LocalDateTime Now() const = 0;
  /// Sixtieths of a second of a monotonic clock, as a 32-bit number (wraps).
  virtual uint32_t Ticks() const = 0;
  /// Waits for `duration`; returns false at once, or as soon as it is asked
  /// meanwhile, when the calling thread's work is asked to stop
  /// (platform/stop.h).
  virtual bool Sleep(std::chrono::milliseconds duration) = 0;
};

/// The real clock: local time from the system, ticks from steady_clock.
class SystemClock final : public Clock { /* defined in clock.cpp */
 public:
  SystemClock();
  ~SystemClock() override;
  SystemClock(const SystemClock&) = delete;
  SystemClock& operator=(const SystemClock&) = delete;
  LocalDateTime Now() const override;
  uint32_t Ticks() const override;
  bool Sleep(std::chrono::milliseconds duration) override;

 private:
  struct State;
  State* state_;
};

/// A clock for tests: time stands still until advanced; Sleep advances the
/// clock by the duration and returns at once.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(LocalDateTime start = LocalDateTime{2026, 12, 14, 9, 0, 0, 348});
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  LocalDateTime Now() const override;
  uint32_t Ticks() const override;
  bool Sleep(std::chrono::milliseconds duration) override;
  /// Moves the clock forward.
  void Advance(std::chrono::milliseconds duration);
  /// Sets the local date and time (ticks keep counting from where they are).
  void Set(const LocalDateTime& now);

 private:
  struct State;
  State* state_;
};

/// The process-wide clock (a SystemClock unless replaced).
Clock& GetClock();
/// Replaces the process-wide clock; nullptr restores the system clock. The
/// caller keeps ownership and must keep it alive while it is installed.
void SetClock(Clock* clock);

/// The end of a bounded wait, in the process clock's time: what the steps of
/// the wait took counts, not only their sleeps. Ticks are read wrap-safe, so a
/// wait may span the 32-bit tick count's wrap.
class Deadline {
 public:
  /// Ends `limit` from now on `clock`.
  explicit Deadline(std::chrono::milliseconds limit, Clock& clock = GetClock());
  /// The time left, zero once the end has passed.
  std::chrono::milliseconds Left() const;
  bool Passed() const { return Left().count() == 0; }
  /// `cap` cut down to the time left: the bound of one step inside the wait.
  std::chrono::milliseconds Cap(std::chrono::milliseconds cap) const;
  /// Sleeps `step`, or what is left when that is shorter; false when the
  /// thread's work is asked to stop meanwhile.
  bool Sleep(std::chrono::milliseconds step) const;

 private:
  Clock& clock_;
  uint32_t start_;
  std::chrono::milliseconds limit_;
};


}  // namespace platform
