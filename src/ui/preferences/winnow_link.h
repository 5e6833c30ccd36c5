// winnow_link.h - what the Winnow tab needs of the Winnow downloads.
#pragma once

#include <string>

namespace preferences {

/// Whether the text holds the rules service's download address.
bool WinnowURLIsValid(const std::string& url);
/// Starts one download of the rules from `Winnow_URL` into the rules folder.
void StartWinnowDownload();

}  // namespace preferences
