// RC4 against published test vectors.
#include "platform/rc4.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(RC4Test, ClassicVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "45A01F645FC35B383552544B9BF5"},
  };
  for (const auto& c : cases) {
    const std::string cipher = RC4(c.key).Crypt(c.plain);
    EXPECT_EQ(Hex(cipher), c.cipher) << "key " << c.key;
    EXPECT_EQ(RC4(c.key).Crypt(cipher), c.plain) << "key " << c.key;
  }
}

TEST(RC4Test, Rfc6229KeyStreamAcrossCalls) {
  // Key 0x0102030405: key stream bytes at offsets 0 and 16, fetched in pieces
  // of uneven length to check that Crypt continues the stream.
  RC4 rc4(std::string("\x01\x02\x03\x04\x05", 5));
  std::string stream = rc4.Crypt(std::string(7, '\0'));
  stream += rc4.Crypt(std::string(25, '\0'));
  EXPECT_EQ(Hex(stream.substr(0, 16)), "B2396305F03DC027CCC3524A0A1118A8");
  EXPECT_EQ(Hex(stream.substr(16, 16)), "6982944F18FC82D589C403A47A0D0919");
}

TEST(RC4Test, KeyEdgeCases) {
  // An empty key acts as the one byte 0; keys beyond 256 bytes use the first 256.
  EXPECT_EQ(RC4("").Crypt("abc"), RC4(std::string(1, '\0')).Crypt("abc"));
  const std::string longKey(256, 'k');
  EXPECT_EQ(RC4(longKey + "extra").Crypt("abc"), RC4(longKey).Crypt("abc"));
  EXPECT_EQ(RC4("k").Crypt(""), "");
}

}  // namespace
}  // namespace platform
