// spawner - a program that starts a child through the process runner from a
// thread that then ends, prints the child's pid and a newline, and waits to be
// killed: for the tests of the parent-death signal.
//   spawner PROGRAM [UID] [ARG...]   run PROGRAM ARG... (as UID when not "-")
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> command = {argv[1]};
  for (int i = 3; i < argc; ++i) command.emplace_back(argv[i]);
  platform::ProcessOptions options;
  if (argc > 2 && std::string(argv[2]) != "-") options.uid = static_cast<uid_t>(std::atol(argv[2]));
  platform::AsyncProcess child;
  std::thread([&] { child.Start(command, options); }).join();
  if (child.Pid() <= 0) return 1;
  std::printf("%d\n", static_cast<int>(child.Pid()));
  std::fflush(stdout);
  for (;;) pause();
}
