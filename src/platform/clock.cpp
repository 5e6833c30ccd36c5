// clock.cpp - the system clock, the manual clock for tests and the
// process-wide clock slot.
//
// Local dates are kept as wall-clock fields; TotalSeconds() counts wall-clock
// seconds from 1904-01-01 00:00:00 in the same local time, by calendar
// arithmetic, so it needs no time-zone data and converts both ways exactly.
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <stop_token>

#include "platform/stop.h"

namespace platform {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date of a day count from 1970-01-01.
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

const int64_t kDays1904 = DaysFromCivil(1904, 1, 1);

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Whole wall-clock seconds since 1904 of a date (fields may be out of range).
int64_t WallSeconds(const LocalDateTime& t) {
  const int64_t months = static_cast<int64_t>(t.year) * 12 + (t.month - 1);
  const int64_t year = FloorDiv(months, 12);
  const int64_t month = months - year * 12 + 1;
  const int64_t days = DaysFromCivil(year, month, 1) + (t.day - 1) - kDays1904;
  return days * 86400 + static_cast<int64_t>(t.hour) * 3600 + static_cast<int64_t>(t.minute) * 60 + t.second;
}

LocalDateTime FromWallSeconds(int64_t seconds) {
  LocalDateTime t;
  const int64_t days = FloorDiv(seconds, 86400);
  int64_t rest = seconds - days * 86400;
  int64_t year = 0;
  CivilFromDays(days + kDays1904, year, t.month, t.day);
  t.year = static_cast<int>(year);
  t.hour = static_cast<int>(rest / 3600);
  rest %= 3600;
  t.minute = static_cast<int>(rest / 60);
  t.second = static_cast<int>(rest % 60);
  t.dayOfYear = static_cast<int>(days + kDays1904 - DaysFromCivil(year, 1, 1) + 1);
  return t;
}

uint32_t TicksOf(int64_t milliseconds) { return static_cast<uint32_t>(static_cast<uint64_t>(milliseconds) * 60 / 1000); }

}  // namespace

std::string LocalDateTime::SQLDateTime() const {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", year, month, day, hour, minute, second);
  return buffer;
}

std::string LocalDateTime::SQLDate() const {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", year, month, day);
  return buffer;
}

double LocalDateTime::TotalSeconds() const { return static_cast<double>(WallSeconds(*this)); }

LocalDateTime LocalDateTime::FromTotalSeconds(double totalSeconds) {
  // Numbers read from files may be anything: keep to the years 1 to 9999.
  static const double first = static_cast<double>((DaysFromCivil(1, 1, 1) - kDays1904) * 86400);
  static const double last = static_cast<double>((DaysFromCivil(10000, 1, 1) - kDays1904) * 86400 - 1);
  if (std::isnan(totalSeconds)) return LocalDateTime{};
  return FromWallSeconds(static_cast<int64_t>(std::floor(std::clamp(totalSeconds, first, last))));
}

// ---- SystemClock -------------------------------------------------------------

struct SystemClock::State {
  std::mutex mutex;
  std::condition_variable_any cv;  // never notified: a sleep ends on time or on its stop
};

SystemClock::SystemClock() : state_(new State) {}
SystemClock::~SystemClock() { delete state_; }

LocalDateTime SystemClock::Now() const {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  LocalDateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second shows as :59
  t.dayOfYear = tm.tm_yday + 1;
  return t;
}

uint32_t SystemClock::Ticks() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return TicksOf(ms.count());
}

bool SystemClock::Sleep(std::chrono::milliseconds duration) {
  // The calling thread's stop request ends its sleep too.
  const std::stop_token stop = ThisThreadStop();
  std::unique_lock lock(state_->mutex);
  if (duration.count() > 0) state_->cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// ---- ManualClock -------------------------------------------------------------

struct ManualClock::State {
  mutable std::mutex mutex;
  int64_t wallMs = 0;       // local wall clock, milliseconds since 1904
  int64_t monotonicMs = 0;  // drives the ticks
};

ManualClock::ManualClock(LocalDateTime start) : state_(new State) {
  state_->wallMs = WallSeconds(start) * 1000;
}
ManualClock::~ManualClock() { delete state_; }

LocalDateTime ManualClock::Now() const {
  std::lock_guard lock(state_->mutex);
  return FromWallSeconds(FloorDiv(state_->wallMs, 1000));
}

uint32_t ManualClock::Ticks() const {
  std::lock_guard lock(state_->mutex);
  return TicksOf(state_->monotonicMs);
}

bool ManualClock::Sleep(std::chrono::milliseconds duration) {
  std::lock_guard lock(state_->mutex);
  if (ThisThreadStop().stop_requested()) return false;
  if (duration.count() > 0) {
    state_->wallMs += duration.count();
    state_->monotonicMs += duration.count();
  }
  return true;
}

void ManualClock::Advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(state_->mutex);
  state_->wallMs += duration.count();
  state_->monotonicMs += duration.count();
}

void ManualClock::Set(const LocalDateTime& now) {
  std::lock_guard lock(state_->mutex);
  state_->wallMs = WallSeconds(now) * 1000;
}

// ---- The process-wide clock --------------------------------------------------

namespace {
std::atomic<Clock*> installedClock{nullptr};

SystemClock& TheSystemClock() {
  static SystemClock clock;
  return clock;
}
}  // namespace

Clock& GetClock() {
  Clock* clock = installedClock.load(std::memory_order_acquire);
  return clock ? *clock : TheSystemClock();
}

void SetClock(Clock* clock) { installedClock.store(clock, std::memory_order_release); }

// ---- Deadline ------------------------------------------------------------------

Deadline::Deadline(std::chrono::milliseconds limit, Clock& clock)
    : clock_(clock), start_(clock.Ticks()), limit_(std::max(limit, std::chrono::milliseconds(0))) {}

std::chrono::milliseconds Deadline::Left() const {
  // Unsigned difference: right across the tick count's wrap.
  const uint32_t elapsedTicks = clock_.Ticks() - start_;
  const std::chrono::milliseconds elapsed{static_cast<int64_t>(elapsedTicks) * 1000 / 60};
  return elapsed >= limit_ ? std::chrono::milliseconds(0) : limit_ - elapsed;
}

std::chrono::milliseconds Deadline::Cap(std::chrono::milliseconds cap) const { return std::min(cap, Left()); }

bool Deadline::Sleep(std::chrono::milliseconds step) const { return clock_.Sleep(Cap(step)); }

}  // namespace platform
