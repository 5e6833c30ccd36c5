// failing_syscall.h - one system call made to fail, or to end the process,
// for tests of what the code does on an error that a healthy file system
// hardly ever gives (a folder that cannot be read to its end, a rename
// refused after an exchange) or when the process ends at that very call.
//
// A seccomp filter on the calling thread answers every later call of the
// system call (or only those whose argument has a given value) with the
// error, or ends the process there; the thread's other calls, and other
// threads, are untouched. The filter cannot be taken off: install it on a
// thread of the test's own (it ends with the thread), in a child process, or
// in a process that then runs the program under test
// (tests/support/fail_syscall.cpp).
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace testsupport {

/// Which calls a filter takes: every call of `number`, or only those whose
/// argument at `argument` (0 to 5) has `value` in its low 32 bits.
struct SyscallMatch {
  long number;
  int argument = -1;
  uint32_t value = 0;
};

/// Answers the matching calls on the calling thread (and in the processes it
/// starts) with the seccomp `action`. False when the kernel or the
/// architecture offers no such filter; the test then skips.
inline bool FilterSyscallOnThisThread(SyscallMatch match, uint32_t action) {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  (void)match;
  (void)action;
  return false;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  // Both architectures are little-endian: an argument's low half comes first.
  const unsigned argument = static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * (match.argument < 0 ? 0 : match.argument));
  const unsigned char anyArgument = match.argument < 0 ? 2 : 0;  // jumps over the argument's test
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(match.number), anyArgument, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, match.value, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
#endif
}

/// Makes every later call of the system call `number` on the calling thread
/// (and in the processes it starts) fail with `error`.
inline bool FailSyscallOnThisThread(long number, int error) {
  return FilterSyscallOnThisThread({number}, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA));
}

/// Runs `work` on a thread of its own on which every call of each of the
/// system calls `numbers` fails with `error`. False, with `work` not run, when
/// no such filter can be installed here.
inline bool RunWithSyscallsFailing(const std::vector<long>& numbers, int error, const std::function<void()>& work) {
  bool installed = true;
  std::thread([&] {
    for (const long number : numbers) installed = installed && FailSyscallOnThisThread(number, error);
    if (installed) work();
  }).join();
  return installed;
}

/// Ends the process (by SIGSYS) at the first matching call on the calling
/// thread or in a process it starts, before the call does anything.
inline bool EndProcessAtSyscall(SyscallMatch match) { return FilterSyscallOnThisThread(match, SECCOMP_RET_KILL_PROCESS); }

}  // namespace testsupport
