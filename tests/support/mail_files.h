// mail_files.h - reading what the system hands to the mail server, for tests:
// the envelope in a message file's fork, and the MIME parts of a mail as
// Python's email package sees them (tests/support/mime_parts.py).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/fork_store.h"
#include "platform/process.h"
#include "platform/text.h"

namespace testsupport {

/// The envelope of a message file, as the intake reads it.
struct Envelope {
  std::string sender;                   ///< 'STR ' decoded
  std::vector<std::string> recipients;  ///< 'STR#' decoded
  std::string senderBytes;              ///< 'STR ' as stored
  std::string recipientBytes;           ///< 'STR#' as stored
  std::string bodyKind;                 ///< 'BODY'
};

/// The envelope of a message file; nullopt without a readable fork or with
/// one of 'STR ', 'STR#', 'BODY' missing.
inline std::optional<Envelope> ReadEnvelope(const std::filesystem::path& file) {
  const platform::ForkRead fork = platform::ReadResourceFork(file);
  if (fork.status != platform::ForkStatus::Ok) return std::nullopt;
  const auto* sender = fork.resources.Find(platform::kSenderType, platform::kEnvelopeId);
  const auto* recipients = fork.resources.Find(platform::kRecipientsType, platform::kEnvelopeId);
  const auto* body = fork.resources.Find(platform::kBodyType, platform::kEnvelopeId);
  if (!sender || !recipients || !body) return std::nullopt;
  Envelope envelope;
  envelope.sender = platform::DecodePString(sender->data).value_or("<bad>");
  envelope.recipients = platform::DecodeStringList(recipients->data).value_or(std::vector<std::string>{"<bad>"});
  envelope.senderBytes = sender->data;
  envelope.recipientBytes = recipients->data;
  envelope.bodyKind = body->data;
  return envelope;
}

/// A leaf or multipart of a parsed mail: content type, file name and
/// boundary ("-" when none) and, for leaves, the decoded payload (the parser
/// gives the lines of a text payload LF ends).
struct MimePart {
  std::string type;
  std::string filename;
  std::string boundary;
  std::string payload;
};

struct ParsedMail {
  std::vector<std::pair<std::string, std::string>> headers;  ///< the mail's own header fields, in order
  std::vector<MimePart> parts;  ///< depth first, the mail itself first
  std::string defects;          ///< "DEFECTS <n> ..." as the parser reports them
};

/// Parses the mail with Python's email package; the decoded payloads pass
/// through `scratch`, a folder that is emptied first.
inline ParsedMail ParseMime(const std::filesystem::path& mail, const std::filesystem::path& scratch) {
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  const platform::ProcessResult run = platform::RunProcess(
      {"python3", std::string(QV_SOURCE_DIR) + "/tests/support/mime_parts.py", mail.string(), scratch.string()});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  ParsedMail parsed;
  for (const std::string& line : platform::Split(run.output, "\n")) {
    const auto fields = platform::Split(line, "\t");
    if (fields.size() == 3 && fields[0] == "HEADER") {
      parsed.headers.emplace_back(fields[1], fields[2]);
    } else if (fields.size() == 5 && fields[0] == "PART") {
      parsed.parts.push_back({fields[2], fields[3], fields[4],
                              platform::ReadWholeFile(scratch / ("part" + fields[1])).value_or("")});
    } else if (line.starts_with("DEFECTS")) {
      parsed.defects = line;
    }
  }
  return parsed;
}

/// Every regular file under the folder (links not followed) whose bytes hold
/// the text.
inline std::vector<std::string> FilesHolding(const std::filesystem::path& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_symlink() || !it->is_regular_file()) continue;
    const auto bytes = platform::ReadRegularFile(it->path(), 64 << 20).bytes;
    if (bytes && bytes->find(text) != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace testsupport
