// fail_syscall - runs a program with one of its system calls made to fail,
// or made to end it:
//
//   qv_fail_syscall <call> <errno|kill> <program> [argument...]
//
// <call> is the system call's number, or "<number>:<index>=<value>" for only
// the calls whose argument at that index has that value. Exit status 126
// when no filter could be installed (the test skips), 127 when the program
// could not be run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "failing_syscall.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <call> <errno|kill> <program> [argument...]\n", argv[0]);
    return 127;
  }
  testsupport::SyscallMatch match{atol(argv[1])};
  if (const char* colon = strchr(argv[1], ':')) {
    match.argument = atoi(colon + 1);
    const char* equals = strchr(colon, '=');
    match.value = equals ? static_cast<uint32_t>(strtoul(equals + 1, nullptr, 0)) : 0;
  }
  const bool installed = strcmp(argv[2], "kill") == 0
                             ? testsupport::EndProcessAtSyscall(match)
                             : testsupport::FilterSyscallOnThisThread(
                                   match, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(atoi(argv[2])) & SECCOMP_RET_DATA));
  if (!installed) {
    perror("seccomp");
    return 126;
  }
  execv(argv[3], argv + 3);
  perror(argv[3]);
  return 127;
}
