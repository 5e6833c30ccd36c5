// winnow_link.cpp - the Winnow tab's link to the Winnow downloads.
#include "ui/preferences/winnow_link.h"

#include <cstdlib>

#include "platform/regex.h"

namespace preferences {

bool WinnowURLIsValid(const std::string& url) {
  const char* host = std::getenv("QUORVANE_WINNOW_HOST");
  // An unset or empty QUORVANE_WINNOW_HOST lets any host without a slash match. A set value is
  // inserted into the pattern as regular-expression text.
  const std::string hostPattern = host != nullptr && *host != '\0' ? host : "[^/]*";
  static const std::string tail = "/GetWinnowRules.php\\?(/[\\w\\- ./?%&=]*)?";
  const auto pattern = platform::Regex::Compile("http://" + hostPattern + tail);
  // A pattern that fails to compile rejects every address.
  return pattern && pattern->Matches(url);
}

void StartWinnowDownload() {}

}  // namespace preferences
