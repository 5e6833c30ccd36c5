// rc4.cpp - the RC4 key schedule and key stream.
#include "platform/rc4.h"

#include <utility>

namespace platform {

// Keys the cipher. Other keys are used only through the modulo below.
RC4::RC4(std::string_view key) {
  // A one-byte key stands in for an empty one, so `n % key.size()` never divides by zero.
  if (key.empty()) key = std::string_view("\0", 1);
  // The loop below reads at most index 255, so bytes past 256 would never be used anyway.
  if (key.size() > 256) key = key.substr(0, 256);
  for (size_t n = 0; n < 256; ++n) s_[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  for (size_t n = 0; n < 256; ++n) {
    // uint8_t arithmetic wraps modulo 256.
    j = static_cast<uint8_t>(j + s_[n] + static_cast<uint8_t>(key[n % key.size()]));
    std::swap(s_[n], s_[j]);
  }
}

std::string RC4::Crypt(std::string_view bytes) {
  std::string out(bytes);
  for (char& c : out) {
    // i_ and j_ are members, so a second call continues the same key stream.
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    c = static_cast<char>(static_cast<uint8_t>(c) ^ s_[static_cast<uint8_t>(s_[i_] + s_[j_])]);
  }
  return out;
}

}  // namespace platform
