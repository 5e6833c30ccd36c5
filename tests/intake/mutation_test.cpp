// Mutation runs over the readers of outside data: the fork file (AppleDouble,
// then the resource map, then the envelope's strings), the header block and
// the list files. Valid inputs are mutated at random (bytes flipped, inserted,
// removed, repeated, cut) with a fixed seed; every reader must return without
// reading past its input (the sanitizer build checks) and keep its promises.
// QV_MUTATION_ROUNDS raises the number of rounds for a longer run by hand.
#include <cstdlib>
#include <fstream>
#include <random>

#include "intake/message_module.h"
#include "intake_fixture.h"
#include "platform/apple_double.h"
#include "platform/resource_file.h"

namespace intaketest {
namespace {

int Rounds() {
  const char* rounds = std::getenv("QV_MUTATION_ROUNDS");
  return rounds != nullptr ? std::max(1, std::atoi(rounds)) : 5000;
}

constexpr char kInterestingBytes[] = {'\r', '\n', '\xFF', '\0', '\t'};

/// A few random edits of the bytes.
std::string Mutate(std::string bytes, std::mt19937& random) {
  const int edits = std::uniform_int_distribution<int>(1, 8)(random);
  for (int e = 0; e < edits; ++e) {
    const size_t at = bytes.empty() ? 0 : std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(random);
    const auto byte = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
      case 0: if (!bytes.empty()) bytes[at] = byte; break;
      case 1: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), byte); break;
      case 2: if (!bytes.empty()) bytes.erase(at, 1); break;
      case 3: bytes.resize(at); break;
      case 4: bytes.insert(at, bytes.substr(at, 64)); break;
      default:  // an interesting byte: a line end, a length of 255, a zero
        if (!bytes.empty()) bytes[at] = kInterestingBytes[static_cast<unsigned char>(byte) % sizeof kInterestingBytes];
    }
  }
  return bytes;
}

TEST(Mutation, ForkFileReaders) {
  platform::ResourceFile envelope;
  envelope.Add({std::string(platform::kSenderType), platform::kEnvelopeId, "", 0, *platform::EncodePString("a@b.example")});
  envelope.Add({std::string(platform::kRecipientsType), platform::kEnvelopeId, "", 0,
                *platform::EncodeStringList({"one@x.example", "two@y.example"})});
  envelope.Add({std::string(platform::kFlagsType), platform::kEnvelopeId, "", 0, std::string("\x01\x00", 2)});
  platform::AppleDouble header;
  header.finderInfo = platform::AppleDouble::MakeFinderInfo("TEXT", "????");
  header.resourceFork = envelope.Serialize();
  const std::string seed = header.Serialize();

  std::mt19937 random(12);
  for (int round = 0; round < Rounds(); ++round) {
    const std::string bytes = Mutate(seed, random);
    const auto parsed = platform::AppleDouble::Parse(bytes);
    if (!parsed || !parsed->resourceFork) continue;
    ASSERT_LE(parsed->resourceFork->size(), bytes.size());
    const auto resources = platform::ResourceFile::Parse(*parsed->resourceFork);
    if (!resources) continue;
    for (const platform::Resource& resource : resources->Resources()) {
      ASSERT_LE(resource.data.size(), parsed->resourceFork->size());
      Message message;
      MessageModule::DecodeResources(resource.data, resource.data, message);
      for (const std::string& recipient : message.Recipients) ASSERT_LE(recipient.size(), 255u);
    }
  }
}

TEST_F(IntakeTest, MutationOfHeaderBlocksAndListFiles) {
  const std::string message = std::string(kPlainMessage) + "X-Folded: one\r\n\ttwo\r\n";
  const std::string list = "# comment\nabuse@*\tSPAM\n*@spam.example\n192.168.1.*\tVIRUS\n(a|b)+@x\tALL\n";
  const fs::path file = Folders::QVTempFolder() / "mutated";
  Vars::Prefs().Set("Logging_Level", int32_t{1});  // the walks' search lines are not the subject
  std::mt19937 random(34);
  const int rounds = Rounds() / 5;  // each round writes a file
  for (int round = 0; round < rounds; ++round) {
    const std::string bytes = Mutate(message, random);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << bytes;
      ASSERT_TRUE(out.flush());
    }
    const std::string block = MessageModule::ReadHeaderBlock(file);
    ASSERT_LE(block.size(), bytes.size() + 2 * (bytes.size() + 1));
    ASSERT_TRUE(block.empty() || block.ends_with("\r\n"));
    Message record;
    record.Headers = block;
    MessageModule::GetIPSubject(record);

    const auto entries = ListModule::ParseListText(Mutate(list, random), false);
    ListDictionary dictionary;
    dictionary.Assign(entries);
    Message listed;
    MessageModule::CheckExemptions(dictionary, "abuse@x.example", "Whitelist-Recipients", listed);
  }
}

}  // namespace
}  // namespace intaketest
