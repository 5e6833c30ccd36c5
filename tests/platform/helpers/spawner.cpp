// spawner - a program that starts a child through the process runner from a
// thread that then ends: for the tests of the parent-death signal, and of
// what a child of a program with a controlling terminal gets.
//   spawner PROGRAM [UID] [ARG...]           run PROGRAM ARG... (as UID when not
//                                            "-"), print the child's pid and a
//                                            newline, and wait to be killed
//   spawner --output PROGRAM [UID] [ARG...]  the same, but wait for the child's
//                                            end (at most a minute) and print its
//                                            output; exit 1 when it did not run
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

int main(int argc, char** argv) {
  const bool output = argc > 1 && std::string(argv[1]) == "--output";
  if (output) --argc, ++argv;
  if (argc < 2) return 2;
  std::vector<std::string> command = {argv[1]};
  for (int i = 3; i < argc; ++i) command.emplace_back(argv[i]);
  platform::ProcessOptions options;
  if (argc > 2 && std::string(argv[2]) != "-") options.uid = static_cast<uid_t>(std::atol(argv[2]));
  platform::AsyncProcess child;
  std::thread([&] { child.Start(command, options); }).join();
  if (child.Pid() <= 0) return 1;
  if (output) {
    if (!child.Wait(std::chrono::minutes(1))) return 1;
    std::fputs(child.Output().c_str(), stdout);
    return 0;
  }
  std::printf("%d\n", static_cast<int>(child.Pid()));
  std::fflush(stdout);
  for (;;) pause();
}
