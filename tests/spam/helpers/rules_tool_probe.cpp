// rules_tool_probe - a program that asks where the rule update finds
// quorvane-rules for it, and prints the tool's path, else "missing: " and the
// reason. The rules tool test copies it into folders of its own.
#include <cstdio>
#include <string>

#include "spam/spamd.h"

int main() {
  std::string problem;
  const auto tool = spamd::RulesToolFor(platform::ProcessOptions{}, problem);
  std::printf("%s\n", tool ? tool->c_str() : ("missing: " + problem).c_str());
  return 0;
}
