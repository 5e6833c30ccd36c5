// fail_syscall - runs a program with one of its system calls made to fail:
//
//   qv_fail_syscall <number> <errno> <program> [argument...]
//
// Exit status 126 when no filter could be installed (the test skips), 127
// when the program could not be run.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "failing_syscall.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s <number> <errno> <program> [argument...]\n", argv[0]);
    return 127;
  }
  if (!testsupport::FailSyscallOnThisThread(atol(argv[1]), atoi(argv[2]))) {
    perror("seccomp");
    return 126;
  }
  execv(argv[3], argv + 3);
  perror(argv[3]);
  return 127;
}
