// rc4.h - the RC4 stream cipher (enciphering and deciphering are one operation).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

/// One RC4 key stream. Crypt() continues the stream; a fresh RC4 starts anew.
class RC4 {
 public:
  /// Keys the cipher; the key must be 1 to 256 bytes (longer keys use their
  /// first 256 bytes, an empty key is treated as the single byte 0).
  explicit RC4(std::string_view key);
  /// XORs the bytes with the next bytes of the key stream.
  std::string Crypt(std::string_view bytes);

 private:
  std::array<uint8_t, 256> s_{};
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

}  // namespace platform
