// big_endian.h - reading and writing the big-endian integers of the Mac file
// formats (resource files, AppleDouble, 'STR#' lists).
//
// Readers take an offset that the caller has already checked against the
// size: they never check bounds themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::be {

inline uint8_t Byte(std::string_view bytes, size_t at) { return static_cast<uint8_t>(bytes[at]); }

inline uint16_t U16(std::string_view bytes, size_t at) {
  return static_cast<uint16_t>(Byte(bytes, at) << 8 | Byte(bytes, at + 1));
}

/// Three bytes, as the data offsets of a resource reference.
inline uint32_t U24(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(Byte(bytes, at)) << 16 | static_cast<uint32_t>(Byte(bytes, at + 1)) << 8 |
         Byte(bytes, at + 2);
}

inline uint32_t U32(std::string_view bytes, size_t at) {
  return static_cast<uint32_t>(Byte(bytes, at)) << 24 | U24(bytes, at + 1);
}

inline void PutU8(std::string& out, uint32_t value) { out.push_back(static_cast<char>(value & 0xFF)); }

inline void PutU16(std::string& out, uint32_t value) {
  PutU8(out, value >> 8);
  PutU8(out, value);
}

inline void PutU24(std::string& out, uint32_t value) {
  PutU8(out, value >> 16);
  PutU16(out, value);
}

inline void PutU32(std::string& out, uint32_t value) {
  PutU16(out, value >> 16);
  PutU16(out, value);
}

}  // namespace platform::be
