// bayes_magic.h - the counts of the Bayes database in the data tree, as
// "sa-learn --dump magic" shows them.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "core/state.h"
#include "platform/process.h"
#include "platform/text.h"
#include "spam/spamd.h"

namespace testsupport {

/// The "non-token data" lines of the dump: name ("nspam", "nham",
/// "ntokens", ...) -> value; empty when the dump failed.
inline std::map<std::string, long> BayesMagic() {
  platform::ProcessOptions options = spamd::SpamAssassinUserOptions();
  options.timeout = std::chrono::seconds(120);
  options.mergeStderr = false;
  const platform::ProcessResult dump =
      platform::RunProcess({Vars::SpamAssassinPath.Get() + "sa-learn", "--dump", "magic",
                            "--siteconfigpath=" + Folders::RulesFolder().string()},
                           options);
  std::map<std::string, long> counts;
  for (const std::string& line : platform::Split(dump.output, "\n")) {
    // "0.000          0          3          0  non-token data: nspam"
    const size_t at = line.find("non-token data: ");
    if (at == std::string::npos) continue;
    const auto fields = platform::Split(platform::Trim(line.substr(0, at)), " ");
    std::vector<std::string> numbers;
    for (const std::string& field : fields) {
      if (!field.empty()) numbers.push_back(field);
    }
    if (numbers.size() >= 3) counts[line.substr(at + 16)] = std::stol(numbers[2]);
  }
  return counts;
}

}  // namespace testsupport
